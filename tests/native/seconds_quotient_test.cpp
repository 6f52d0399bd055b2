// Native tests of the seconds quotient: the shared cases, and a fixed-seed sweep against this
// machine's own double arithmetic (each conversion and the division rounded once, to nearest).
#include <gtest/gtest.h>

#include "common/seconds_quotient.h"
#include "tests/cases/quotient_sweep.h"
#include "tests/cases/seconds_quotient_cases.h"

#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "the reference quotient needs doubles rounded once: build the native tests with SSE2 math"
#endif

namespace {

// Each case goes through both forms, the integer frequency and the frequency given as a double's
// bits, and both must produce the same pattern. Comparing bits rather than doubles tells 0.0 from
// -0.0 and lets a NaN match itself.
TEST(SecondsQuotient, Cases)
{
    for (size_t i = 0; i < kQuotientCaseCount; ++i) {
        const QuotientCase& c = kQuotientCases[i];
        EXPECT_EQ(c.expected, seconds_bits(c.ticks, c.frequency))
            << "case " << i << " (" << c.name << ")";
        EXPECT_EQ(c.expected, seconds_bits_per(c.ticks, double_bits_of_int64(c.frequency)))
            << "case " << i << " (" << c.name << "), per double";
    }
    // The per-double check above relies on this conversion, so it also gets cases of its own.
    for (size_t i = 0; i < kConversionCaseCount; ++i) {
        const ConversionCase& c = kConversionCases[i];
        EXPECT_EQ(c.expected, double_bits_of_int64(c.value)) << "conversion " << i;
    }
}

// A zero frequency of either sign takes no division.
TEST(SecondsQuotient, ZeroFrequency)
{
    // An integer frequency has no negative zero, so only the form taking a double's bits can be
    // given one: the sign bit alone.
    const uint64_t zero = 0, negative_zero = 0x8000000000000000ull;
    EXPECT_EQ(0x7FF0000000000000ull, seconds_bits_per(1, zero));
    // The infinity's sign combines both operands' signs: negative ticks over +0 give minus
    // infinity, and -1 over -0 gives plus infinity.
    EXPECT_EQ(0xFFF0000000000000ull, seconds_bits_per(INT64_MIN, zero));
    EXPECT_EQ(0xFFF0000000000000ull, seconds_bits_per(1, negative_zero));
    EXPECT_EQ(0x7FF0000000000000ull, seconds_bits_per(-1, negative_zero));
    // 0 / 0 is expected as the quiet NaN with its sign bit set, the one x86 division itself
    // produces.
    EXPECT_EQ(0xFFF8000000000000ull, seconds_bits_per(0, negative_zero));
}

// 1.8 million pairs, a ninth of them in each class, against the hardware's quotient.
TEST(SecondsQuotient, SweepMatchesTheHardwareQuotient)
{
    const int kPairs = 1800000;
    QuotientSweep sweep(20261218);
    int mismatches[QUOTIENT_CLASS_COUNT] = {};
    for (int n = 0; n < kPairs; ++n) {
        const int c = n % QUOTIENT_CLASS_COUNT;
        const QuotientPair p = sweep.draw(c);
        // Volatile makes the conversions and the division happen at run time on stored doubles.
        // Ticks beyond 2^53 may already round here, before the division rounds again.
        const volatile double ticks = (double)p.ticks, frequency = (double)p.frequency;
        const uint64_t expected = bits_of_double(ticks / frequency);
        const uint64_t got = seconds_bits(p.ticks, p.frequency);
        const uint64_t got_per = seconds_bits_per(p.ticks, bits_of_double(frequency));
        const uint64_t got_ticks = double_bits_of_int64(p.ticks);
        if (got == expected && got_per == expected && got_ticks == bits_of_double(ticks)) continue;
        // Every mismatch is counted, but only the first three of a class are printed.
        if (++mismatches[c] <= 3)
            ADD_FAILURE() << quotient_class_name(c) << ": " << p.ticks << " / " << p.frequency
                          << ": expected " << std::hex << expected << ", got " << got << " and "
                          << got_per << "; ticks " << bits_of_double(ticks) << ", got "
                          << got_ticks;
    }
    for (int c = 0; c < QUOTIENT_CLASS_COUNT; ++c)
        EXPECT_EQ(0, mismatches[c]) << quotient_class_name(c);
}

}  // namespace
