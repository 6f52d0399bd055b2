// Seconds from counter readings, in integer arithmetic only: two conversions and a division
// rounded as IEEE binary64 rounds them, to nearest with ties to even.
#include "common/seconds_quotient.h"

#include "common/wide_division.h"

namespace {

// The division's steps are inlined into each entry: as calls, with the values passed in memory,
// they cost half as much again as the division (measured under wine: 17 ns a quotient, 12 ns
// inlined; a double division on SSE2 takes 15 ns). The conversion stays one shared call.
#define STEP inline __attribute__((always_inline))

const uint64_t kSignBit = 1ull << 63;
const uint64_t kInfinityBits = 0x7FF0000000000000ull;
// The NaN an x86 division of zero by zero gives (the "real indefinite").
const uint64_t kIndefiniteBits = 0xFFF8000000000000ull;
const int kMantissaBits = 53;
const uint64_t kHiddenBit = 1ull << (kMantissaBits - 1);
const int kExponentBias = 1075;  // biased exponent of m * 2^e, m in [2^52, 2^53), is e + 1075

// A nonzero double as sign, mantissa in [2^52, 2^53) and exponent: value = mantissa * 2^exponent.
struct Unpacked {
    bool negative;
    uint64_t mantissa;
    int exponent;
};

STEP uint64_t pack(bool negative, uint64_t mantissa, int exponent)
{
    return (negative ? kSignBit : 0) | ((uint64_t)(exponent + kExponentBias) << 52) |
           (mantissa & ~kHiddenBit);
}

// Rounds mantissa (in [2^52, 2^53)) up by one when the bits cut off below it are above half a
// unit, or exactly half and the mantissa is odd; a carry out of bit 52 raises the exponent.
STEP void round_to_nearest_even(Unpacked* u, bool half, bool below_half_nonzero)
{
    if (half && (below_half_nonzero || (u->mantissa & 1))) {
        if (++u->mantissa >> kMantissaBits) {
            u->mantissa >>= 1;
            ++u->exponent;
        }
    }
}

// value != 0, rounded to 53 bits.
Unpacked unpack_int64(int64_t value)
{
    Unpacked u;
    u.negative = value < 0;
    // Unsigned negation: INT64_MIN's magnitude, 2^63, fits.
    const uint64_t magnitude = u.negative ? 0 - (uint64_t)value : (uint64_t)value;
    const int length = 64 - __builtin_clzll(magnitude);
    if (length <= kMantissaBits) {
        u.mantissa = magnitude << (kMantissaBits - length);
        u.exponent = length - kMantissaBits;
        return u;
    }
    const int dropped = length - kMantissaBits;  // 1 to 11 bits
    const uint64_t rest = magnitude & ((1ull << dropped) - 1);
    const uint64_t half = 1ull << (dropped - 1);
    u.mantissa = magnitude >> dropped;
    u.exponent = dropped;
    round_to_nearest_even(&u, rest >= half, rest > half);
    return u;
}

// A nonzero double of the domain seconds_bits_per names: normal, so the hidden bit is set.
STEP Unpacked unpack_double(uint64_t bits)
{
    Unpacked u;
    u.negative = (bits >> 63) != 0;
    u.mantissa = (bits & (kHiddenBit - 1)) | kHiddenBit;
    u.exponent = (int)((bits >> 52) & 0x7FF) - kExponentBias;
    return u;
}

// One 32-bit digit of a long division by d (d >= 2^63): the digit floor((r * 2^32 + next) / d),
// for r < d, with r replaced by the remainder. Knuth's algorithm D: the estimate from d's top
// digit is at most 2 above the digit, and exact or too large; exact when d's low digit is 0,
// as it is for every frequency below 2^32.
STEP uint32_t divide_digit(uint64_t* r, uint32_t next, uint64_t d)
{
    const uint32_t d1 = (uint32_t)(d >> 32), d0 = (uint32_t)d;
    const uint32_t r1 = (uint32_t)(*r >> 32);
    uint32_t rest;
    if (d0 == 0) {
        const uint32_t q = divide_64_by_32(*r, d1, &rest);
        *r = ((uint64_t)rest << 32) | next;
        return q;
    }
    uint32_t q = r1 >= d1 ? 0xFFFFFFFFu : divide_64_by_32(*r, d1, &rest);
    // q * d as a 96-bit number: high 64 bits and low 32 bits (q * d1 + a carry stays below 2^64).
    const uint64_t low_product = (uint64_t)q * d0;
    uint64_t high = (uint64_t)q * d1 + (low_product >> 32);
    uint32_t low = (uint32_t)low_product;
    while (high > *r || (high == *r && low > next)) {
        --q;
        const uint32_t borrow = low < d0;
        low -= d0;
        high -= (uint64_t)d1 + borrow;
    }
    // The remainder is below d, so it is exact modulo 2^64.
    *r = ((*r << 32) | next) - ((high << 32) | low);
    return q;
}

// The quotient of zero ticks, or of a zero frequency, without dividing.
uint64_t quotient_by_signs(int64_t ticks, bool zero_frequency, bool negative_frequency)
{
    if (ticks == 0) {
        if (zero_frequency) return kIndefiniteBits;
        return negative_frequency ? kSignBit : 0;
    }
    return (ticks < 0) != negative_frequency ? (kInfinityBits | kSignBit) : kInfinityBits;
}

// a / b, both nonzero doubles of whole numbers below 2^64, rounded to the nearest double.
STEP uint64_t divide(const Unpacked& a, const Unpacked& b)
{
    // Step 2: q = floor(a.mantissa * 2^54 / b.mantissa), in [2^53, 2^55), by two digits of
    // (2 a.mantissa) * 2^64 / (b.mantissa * 2^11), whose divisor has its top bit set.
    const uint64_t divisor = b.mantissa << 11;
    uint64_t rest = a.mantissa << 1;  // below the divisor
    const uint32_t high_digit = divide_digit(&rest, 0, divisor);
    const uint32_t low_digit = divide_digit(&rest, 0, divisor);
    const uint64_t q = ((uint64_t)high_digit << 32) | low_digit;

    // Step 3: 53 bits of q, the next one (half a unit) and whether anything nonzero lies below.
    // Two doubles never divide to exactly half a unit, but the rule is the same.
    Unpacked result;
    result.negative = a.negative != b.negative;
    bool half, below_half_nonzero;
    if (q >> 54) {
        result.mantissa = q >> 2;
        result.exponent = a.exponent - b.exponent - 52;
        half = (q >> 1) & 1;
        below_half_nonzero = (q & 1) || rest != 0;
    } else {
        result.mantissa = q >> 1;
        result.exponent = a.exponent - b.exponent - 53;
        half = q & 1;
        below_half_nonzero = rest != 0;
    }
    round_to_nearest_even(&result, half, below_half_nonzero);
    // Both exponents lie in [-52, 11], so the quotient is a normal double.
    return pack(result.negative, result.mantissa, result.exponent);
}

}  // namespace

uint64_t double_bits_of_int64(int64_t value)
{
    if (value == 0) return 0;
    const Unpacked u = unpack_int64(value);
    return pack(u.negative, u.mantissa, u.exponent);
}

// Step 1 in both: the operands as doubles, the ticks (and a 64-bit frequency) rounded to 53 bits.
uint64_t seconds_bits_per(int64_t ticks, uint64_t frequency_bits)
{
    const bool zero_frequency = (frequency_bits & ~kSignBit) == 0;
    if (ticks == 0 || zero_frequency)
        return quotient_by_signs(ticks, zero_frequency, (frequency_bits & kSignBit) != 0);
    return divide(unpack_int64(ticks), unpack_double(frequency_bits));
}

uint64_t seconds_bits(int64_t ticks, int64_t frequency)
{
    if (ticks == 0 || frequency == 0) return quotient_by_signs(ticks, frequency == 0, frequency < 0);
    return divide(unpack_int64(ticks), unpack_int64(frequency));
}
