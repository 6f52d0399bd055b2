// Pairs of ticks and frequency for a fixed-seed sweep of the seconds quotient, shared by the
// native and the Win32 tests: random sizes, and the classes where a rounding goes wrong first.
#pragma once

#include <stdint.h>

#include <random>

struct QuotientPair {
    int64_t ticks;
    int64_t frequency;
};

enum QuotientClass {
    RANDOM_SIZES,           // any number of bits, either sign
    TICKS_ABOVE_2_53,       // the ticks' conversion rounds
    TICKS_TIE,              // the ticks lie halfway between two doubles
    FREQUENCY_TIE,          // the frequency lies halfway between two doubles
    QUOTIENT_NEAR_TIE,      // the quotient lies a hair beside halfway between two doubles
    POWERS_OF_TWO,          // exact quotients at every exponent
    EXTREMES,               // INT64_MIN, INT64_MAX, 1 and -1, against anything
    SMALL_FREQUENCY,        // 1 to 1000 ticks per second
    HUGE_FREQUENCY,         // above 2^62 ticks per second
    QUOTIENT_CLASS_COUNT
};

inline const char* quotient_class_name(int c)
{
    static const char* const names[] = {"random sizes", "ticks above 2^53", "ticks tie",
                                        "frequency tie", "quotient near tie", "powers of two",
                                        "extremes", "small frequency", "huge frequency"};
    return c >= 0 && c < QUOTIENT_CLASS_COUNT ? names[c] : "?";
}

class QuotientSweep {
public:
    explicit QuotientSweep(uint64_t seed) : random_(seed) {}

    QuotientPair draw(int c)
    {
        switch (c) {
        case TICKS_ABOVE_2_53: return signed_pair(between(53, 63), any_size());
        case TICKS_TIE: return signed_pair(tie(), any_size());
        case FREQUENCY_TIE: return signed_pair(any_size(), tie());
        case QUOTIENT_NEAR_TIE: return near_tie();
        case POWERS_OF_TWO: return signed_pair(1ull << (random_() % 63), 1ull << (random_() % 63));
        case EXTREMES: return extremes();
        case SMALL_FREQUENCY: return signed_pair(any_size(), 1 + random_() % 1000);
        case HUGE_FREQUENCY: return signed_pair(any_size(), between(62, 63));
        default: return signed_pair(any_size(), any_size());
        }
    }

private:
    std::mt19937_64 random_;

    // A magnitude of 0 to 63 bits.
    uint64_t any_size() { return (random_() >> 1) >> (random_() % 64); }
    // A magnitude in [2^low, 2^high).
    uint64_t between(int low, int high)
    {
        const uint64_t span = (1ull << high) - (1ull << low);
        return (1ull << low) + random_() % span;
    }
    // 53 significant bits, then exactly half a unit of the last: 1 to 10 bits below them.
    uint64_t tie()
    {
        const int below = 1 + (int)(random_() % 10);
        return (between(52, 53) << below) | (1ull << (below - 1));
    }
    QuotientPair signed_pair(uint64_t ticks, uint64_t frequency)
    {
        const uint64_t signs = random_();
        int64_t t = (int64_t)ticks, f = (int64_t)frequency;
        if (signs & 1) t = -t;
        if (signs & 2) f = -f;
        return {t, f == 0 ? 1 : f};
    }
    QuotientPair extremes()
    {
        const int64_t values[] = {INT64_MIN, INT64_MAX, 1, -1, INT64_MIN + 1};
        const int64_t extreme = values[random_() % 5];
        const int64_t other = (int64_t)random_();
        if (random_() & 1) return {extreme, other == 0 ? 1 : other};
        return {other, extreme};
    }

    // x * 2^-k mod m, for x < m and m odd: halving modulo m, k times.
    static uint64_t divide_by_power_of_two_mod(uint64_t x, int k, uint64_t m)
    {
        for (int i = 0; i < k; ++i) x = (x & 1) ? (x + m) / 2 : x / 2;
        return x;
    }

    // Mantissas a and b (53 bits, b odd) with a * 2^k = n * b + r for r of 1, 2, b - 1 or b - 2:
    // the quotient's bits below the rounding bit are all 0 or all 1 up to the last one, the
    // nearest a quotient of two doubles comes to a tie. k = 54 for a < b, 53 for a > b, so that
    // the bit after the 53 kept ones is the last bit of the integer quotient.
    QuotientPair near_tie()
    {
        for (;;) {
            const uint64_t b = between(52, 53) | 1;
            const bool above = random_() & 1;
            const uint64_t residues[] = {1, 2, b - 1, b - 2};
            const uint64_t r = residues[random_() % 4];
            uint64_t a = divide_by_power_of_two_mod(r, above ? 53 : 54, b);
            if (above) a += b;
            if (a < (1ull << 52) || a >= (1ull << 53)) continue;
            return signed_pair(a << (random_() % 11), b << (random_() % 11));
        }
    }
};
