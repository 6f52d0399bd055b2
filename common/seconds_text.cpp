// Seconds text and bounded formatting: the portable layer under both plug-ins. Uses memcpy and
// integer arithmetic only; a double is never operated on, only its bits are read.
#include "common/seconds_text.h"

#include <float.h>
#include <string.h>

// The digits below are decided from the IEEE binary64 layout; any other double is refused here.
static_assert(FLT_RADIX == 2 && DBL_MANT_DIG == 53 && sizeof(double) == sizeof(uint64_t),
              "format_scientific decodes IEEE binary64 doubles only");

namespace {

const uint32_t kLimbBase = 1000000000;  // 10^9: nine decimal digits per limb
const int kLimbDigits = 9;

// Largest factors applied in one step: a limb times either, plus a carry, must stay below 2^61.
const int kTwoStep = 29;             // 2^29
const int kFiveStep = 13;            // 5^13 = 1220703125
const uint32_t kPowersOfFive[kFiveStep + 1] = {
    1u, 5u, 25u, 125u, 625u, 3125u, 15625u, 78125u, 390625u, 1953125u, 9765625u, 48828125u,
    244140625u, 1220703125u};
static_assert((uint64_t)(kLimbBase - 1) * 1220703125u + 2ull * kLimbBase < (1ull << 61) &&
                  (uint64_t)(kLimbBase - 1) * (1u << kTwoStep) + 2ull * kLimbBase < (1ull << 61),
              "a step's product must stay below 2^61 for divide_by_limb_base");

// Every finite double is m * 2^e with m < 2^53 and -1074 <= e <= 971, and both log10(2) and
// log10(5) are below 0.7, so m * 2^e (e >= 0) or m * 5^-e (e < 0) has at most this many digits.
const int kMaxIntegerDigits = (DBL_MANT_DIG + (DBL_MANT_DIG - DBL_MIN_EXP)) * 7 / 10 + 1;
const int kLimbs = (kMaxIntegerDigits + kLimbDigits - 1) / kLimbDigits;
static_assert(DBL_MAX_EXP <= DBL_MANT_DIG + (DBL_MANT_DIG - DBL_MIN_EXP),
              "the largest power of two must not need more limbs than the smallest power of five");

// Digits looked at: 17 kept, and the 18th, which alone decides the first rounding.
const int kKeptDigits = 17;
const int kLookedAtDigits = kKeptDigits + 1;

// A non-negative integer in base 10^9, least significant limb first.
struct BigInteger {
    uint32_t limb[kLimbs];
    int count;
};

// n / 10^9 and n % 10^9 for n < 2^61 with 32-bit multiplies only: compilers for 32-bit x86 turn
// a 64-bit division into a library call (measured under wine: 500 ns for a typical seconds value
// with it, 260 ns with this). The estimate (n / 2^29) * floor(2^61 / 10^9) / 2^32 is at most 2
// below the quotient: the two inner truncations lose less than 1 + 2^29 / 10^9 before the floor.
inline uint32_t divide_by_limb_base(uint64_t n, uint32_t* remainder)
{
    const uint32_t kInverse = 2305843009u;  // floor(2^61 / 10^9)
    uint32_t quotient = (uint32_t)(((uint64_t)(uint32_t)(n >> 29) * kInverse) >> 32);
    uint64_t rest = n - (uint64_t)quotient * kLimbBase;
    while (rest >= kLimbBase) {
        rest -= kLimbBase;
        ++quotient;
    }
    *remainder = (uint32_t)rest;
    return quotient;
}

// n *= factor, factor <= 5^13: a limb times it plus the carry (< 1.23 * 10^9) stays below 2^61.
void big_multiply(BigInteger* n, uint32_t factor)
{
    uint32_t carry = 0;
    for (int i = 0; i < n->count; ++i)
        carry = divide_by_limb_base((uint64_t)n->limb[i] * factor + carry, &n->limb[i]);
    while (carry != 0) {
        n->limb[n->count++] = carry % kLimbBase;
        carry /= kLimbBase;
    }
}

int decimal_length(uint32_t limb)
{
    int length = 1;
    for (uint32_t power = 10; length < kLimbDigits && limb >= power; power *= 10)
        ++length;
    return length;
}

// Writes the `count` low decimal digits of v, with leading zeros, ending just before `end`.
void put_digits(char* end, uint32_t v, int count)
{
    while (count-- > 0) {
        *--end = (char)('0' + v % 10);
        v /= 10;
    }
}

// Rounds digits[0 .. last] up by one unit in digits[last]; a carry out of the first digit
// leaves "1000..." and returns true.
bool round_up(char* digits, int last)
{
    for (int i = last; i >= 0; --i) {
        if (digits[i] != '9') {
            ++digits[i];
            return false;
        }
        digits[i] = '0';
    }
    digits[0] = '1';
    return true;
}

size_t copy_text(char* out, const char* text)
{
    size_t length = strlen(text);
    memcpy(out, text, length + 1);
    return length;
}

}  // namespace

size_t format_scientific_bits(char* out, uint64_t bits, int decimals)
{
    if (decimals < 0)
        decimals = 0;
    if (decimals > FORMAT_MAX_DECIMALS)
        decimals = FORMAT_MAX_DECIMALS;

    // Step 1: decode the bits into sign, biased exponent and fraction.
    const bool negative = (bits >> 63) != 0;
    const int biased_exponent = (int)((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((1ull << 52) - 1);

    if (biased_exponent == 0x7FF) {
        if (fraction != 0)
            return copy_text(out, "NAN");
        return copy_text(out, negative ? "-INF" : "INF");
    }

    // Step 2: value = m * 2^e exactly, with trailing zero bits of m moved into e, which keeps
    // the big number short for values such as 12.5 or powers of two.
    uint64_t m = fraction;
    int e = -1074;
    if (biased_exponent != 0) {
        m |= 1ull << 52;
        e = biased_exponent - 1075;
    }
    while (m != 0 && (m & 1) == 0) {
        m >>= 1;
        ++e;
    }

    // The first 18 significant digits, and the decimal exponent of the first one.
    char digits[kLimbDigits * 3];  // the top limb and two more always give 18 digits
    int exponent = 0;
    const bool zero = m == 0;
    if (zero) {
        memset(digits, '0', kLookedAtDigits);
    } else {
        // Step 3: the exact integer m * 2^e, or m * 5^-e for e < 0, whose decimal digits are
        // those of the value with the point moved -e places (m * 2^e = m * 5^-e * 10^e).
        BigInteger n;
        n.count = 0;
        while (m != 0) {
            uint32_t low;
            m = divide_by_limb_base(m, &low);
            n.limb[n.count++] = low;
        }
        if (e >= 0) {
            for (int k = e; k > 0; k -= kTwoStep)
                big_multiply(&n, 1u << (k < kTwoStep ? k : kTwoStep));
        } else {
            for (int k = -e; k > 0; k -= kFiveStep)
                big_multiply(&n, kPowersOfFive[k < kFiveStep ? k : kFiveStep]);
        }

        // Step 4: the first 18 significant digits of that integer (zeros where it has fewer).
        const int top_length = decimal_length(n.limb[n.count - 1]);
        const int total_length = (n.count - 1) * kLimbDigits + top_length;
        exponent = total_length - 1 + (e < 0 ? e : 0);

        int length = top_length;
        put_digits(digits + length, n.limb[n.count - 1], top_length);
        for (int i = n.count - 2; i >= 0 && length < kLookedAtDigits; --i) {
            put_digits(digits + length + kLimbDigits, n.limb[i], kLimbDigits);
            length += kLimbDigits;
        }
        while (length < kLookedAtDigits)
            digits[length++] = '0';

        // Step 5: round to 17 digits, half-up on the 18th digit alone.
        if (digits[kKeptDigits] >= '5' && round_up(digits, kKeptDigits - 1))
            ++exponent;
    }

    // Step 6: round those 17 digits half-up to decimals + 1, on the next digit of the 17.
    if (decimals + 1 < kKeptDigits && digits[decimals + 1] >= '5' && round_up(digits, decimals))
        ++exponent;

    // Step 7: the text: sign, first digit, point and decimals, 'E', signed three-digit exponent.
    // Zero has no sign, negative zero included. Without decimals there is no point, as in C.
    char* p = out;
    if (negative && !zero)
        *p++ = '-';
    *p++ = digits[0];
    if (decimals > 0) {
        *p++ = '.';
        for (int i = 0; i < decimals; ++i) p[i] = digits[1 + i];  // a few bytes: see sink_put
        p += decimals;
    }
    *p++ = 'E';
    *p++ = exponent < 0 ? '-' : '+';
    put_digits(p + 3, (uint32_t)(exponent < 0 ? -exponent : exponent), 3);
    p += 3;
    *p = '\0';
    return (size_t)(p - out);
}

namespace {

// Longest piece sink_put copies byte by byte.
const size_t kShortCopy = 32;

// Output of bounded_vformat: bytes beyond `limit` are dropped and mark the text as cut.
struct Sink {
    char* buf;
    size_t limit;
    size_t length;
    bool cut;
};

void sink_put(Sink* sink, const char* bytes, size_t count)
{
    size_t room = sink->limit - sink->length;
    if (count > room) {
        count = room;
        sink->cut = true;
    }
    char* to = sink->buf + sink->length;
    // Most pieces are a few bytes, for which a call of the C runtime's memcpy costs more than
    // the copy (under wine, 5 to 10 ns of a seconds text that takes about 130).
    if (count > kShortCopy) {
        memcpy(to, bytes, count);
    } else {
        for (size_t i = 0; i < count; ++i) to[i] = bytes[i];
    }
    sink->length += count;
}

// Reads "%.NE" at format[0] == '%'; returns the length of the conversion, or 0 if it is none.
size_t parse_scientific(const char* format, int* decimals)
{
    if (format[1] != '.')
        return 0;
    size_t i = 2;
    int n = 0;
    for (; format[i] >= '0' && format[i] <= '9'; ++i) {
        if (n <= FORMAT_MAX_DECIMALS)
            n = n * 10 + (format[i] - '0');
    }
    if (format[i] != 'E')
        return 0;
    *decimals = n;
    return i + 1;
}

}  // namespace

size_t format_scientific(char* out, double value, int decimals)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return format_scientific_bits(out, bits, decimals);
}

uint32_t bounded_format(char* buf, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    uint32_t result = bounded_vformat(buf, size, format, args);
    va_end(args);
    return result;
}

uint32_t bounded_vformat(char* buf, size_t size, const char* format, va_list args)
{
    if (size == 0 || size > FORMAT_MAX_SIZE || buf == nullptr)
        return FORMAT_INVALID_ARGUMENT;
    if (format == nullptr) {
        buf[0] = '\0';
        return FORMAT_INVALID_ARGUMENT;
    }

    Sink sink = {buf, size - 1, 0, false};
    const char* f = format;
    while (*f != '\0' && !sink.cut) {
        // Literal bytes up to the next '%' in one piece.
        const char* literal_end = f;
        while (*literal_end != '\0' && *literal_end != '%')
            ++literal_end;
        if (literal_end != f) {
            sink_put(&sink, f, (size_t)(literal_end - f));
            f = literal_end;
            continue;
        }

        int decimals = 0;
        size_t conversion_length;
        if (f[1] == 's') {
            const char* text = va_arg(args, const char*);
            if (text == nullptr)
                text = "(null)";
            sink_put(&sink, text, strlen(text));
            f += 2;
        } else if (f[1] == '%') {
            sink_put(&sink, "%", 1);
            f += 2;
        } else if ((conversion_length = parse_scientific(f, &decimals)) != 0) {
            // Only the argument's bits are taken, so that no x87 load ever carries it.
            const double value = va_arg(args, double);
            uint64_t bits;
            memcpy(&bits, &value, sizeof bits);
            char text[SCIENTIFIC_TEXT_SIZE];
            size_t length = format_scientific_bits(text, bits, decimals);
            sink_put(&sink, text, length);
            f += conversion_length;
        } else {
            sink_put(&sink, "%", 1);  // not a conversion: the '%' is an ordinary byte
            f += 1;
        }
    }

    buf[sink.length] = '\0';
    return sink.cut ? FORMAT_INSUFFICIENT_BUFFER : FORMAT_OK;
}
