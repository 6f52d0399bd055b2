// Seconds from counter readings under a bracket that gives the host's x87 environment back.
#include "common/x87_quotient.h"

namespace {

// All six exceptions masked, 53-bit precision, round to nearest: what the quotient needs.
const uint16_t kQuotientControl = 0x027F;

const uint64_t kSignBit = 1ull << 63;
const uint64_t kInfinityBits = 0x7FF0000000000000ull;
// The NaN an x86 division of zero by zero gives (the "real indefinite").
const uint64_t kIndefiniteBits = 0xFFF8000000000000ull;

// The quotient of a division by zero, without dividing: the sign is that of ticks, flipped for
// a negative zero.
uint64_t quotient_of_zero_division(int64_t ticks, bool negative_zero)
{
    if (ticks == 0) return kIndefiniteBits;
    const bool negative = (ticks < 0) != negative_zero;
    return negative ? (kInfinityBits | kSignBit) : kInfinityBits;
}

#if defined(__i386__) || defined(__x86_64__)
// fnstenv's 28-byte protected-mode image (also what it stores in 64-bit mode).
struct X87Environment {
    uint32_t words[7];
};
#endif

}  // namespace

#if defined(__i386__) || defined(__x86_64__)

// Steps, each inside one bracket:
// 1. fnstenv saves the host's environment (and masks every exception); fnclex drops any flag
//    the host left pending, so no instruction of ours can take a deferred exception.
// 2. fldcw loads our control word.
// 3. fild loads a 64-bit integer exactly; fstp to a double in memory rounds it to nearest.
// 4. The division of two doubles, rounded to 53 bits, stored as a double.
// 5. fldenv loads the saved environment back, status flags and tags included.

uint64_t x87_double_bits_of_int64(int64_t value)
{
    X87Environment host;
    uint64_t out;
    __asm__ __volatile__(
        "fnstenv %[host]\n\t"
        "fnclex\n\t"
        "fldcw %[control]\n\t"
        "fildll %[value]\n\t"
        "fstpl %[out]\n\t"
        "fldenv %[host]"
        : [host] "=m"(host), [out] "=m"(out)
        : [control] "m"(kQuotientControl), [value] "m"(value)
        : "memory");
    return out;
}

// ticks / the double with these bits, which is neither zero.
static uint64_t divide_bits(int64_t ticks, uint64_t frequency_bits)
{
    X87Environment host;
    uint64_t ticks_double, out;
    __asm__ __volatile__(
        "fnstenv %[host]\n\t"
        "fnclex\n\t"
        "fldcw %[control]\n\t"
        "fildll %[ticks]\n\t"
        "fstpl %[ticks_double]\n\t"
        "fldl %[ticks_double]\n\t"
        "fdivl %[frequency]\n\t"
        "fstpl %[out]\n\t"
        "fldenv %[host]"
        : [host] "=m"(host), [out] "=m"(out), [ticks_double] "=m"(ticks_double)
        : [control] "m"(kQuotientControl), [ticks] "m"(ticks), [frequency] "m"(frequency_bits)
        : "memory");
    return out;
}

#else

// No x87 unit: the platform's own double arithmetic, in its default modes.
uint64_t x87_double_bits_of_int64(int64_t value)
{
    double d = (double)value;
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return bits;
}

static uint64_t divide_bits(int64_t ticks, uint64_t frequency_bits)
{
    double q = (double)ticks / double_from_bits(frequency_bits);
    uint64_t bits;
    memcpy(&bits, &q, sizeof bits);
    return bits;
}

#endif

uint64_t x87_seconds_bits_per(int64_t ticks, const double* frequency)
{
    uint64_t frequency_bits;
    memcpy(&frequency_bits, frequency, sizeof frequency_bits);
    if ((frequency_bits & ~kSignBit) == 0)
        return quotient_of_zero_division(ticks, (frequency_bits & kSignBit) != 0);
    return divide_bits(ticks, frequency_bits);
}

// The frequency rounded to a double first, as the quotient needs it anyway.
uint64_t x87_seconds_bits(int64_t ticks, int64_t frequency)
{
    if (frequency == 0) return quotient_of_zero_division(ticks, false);
    const double rounded = double_from_bits(x87_double_bits_of_int64(frequency));
    return x87_seconds_bits_per(ticks, &rounded);
}
