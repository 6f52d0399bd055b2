// Native tests of the seconds quotient: the shared cases, and a fixed-seed sweep against the
// SSE unit's own division (one rounding per step by construction), each under host x87 control
// words, with the x87 state given back exactly. On x86-64 the x87 unit is there as on i686.
#include <gtest/gtest.h>

#include <string.h>

#include <random>

#include "common/x87_quotient.h"
#include "tests/cases/x87_quotient_cases.h"

#if defined(__i386__) || defined(__x86_64__)
#include "tests/cases/fpu_state.h"

namespace {

uint64_t bits_of(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(X87Quotient, CasesUnderEveryHostState)
{
    for (int h = 0; h < kHostStateCount; ++h) {
        const HostFpu& host = kHostStates[h];
        for (size_t i = 0; i < kQuotientCaseCount; ++i) {
            const QuotientCase& c = kQuotientCases[i];
            uint64_t got = 0;
            const FpuSpan span =
                fpu_around(host.state, [&] { got = x87_seconds_bits(c.ticks, c.frequency); });
            EXPECT_EQ(c.expected, got) << host.name << ", case " << i << " (" << c.name << ")";
            EXPECT_EQ("", fpu_changed(span)) << host.name << ", case " << i;
        }
        for (size_t i = 0; i < kConversionCaseCount; ++i) {
            const ConversionCase& c = kConversionCases[i];
            uint64_t got = 0;
            const FpuSpan span =
                fpu_around(host.state, [&] { got = x87_double_bits_of_int64(c.value); });
            EXPECT_EQ(c.expected, got) << host.name << ", conversion " << i;
            EXPECT_EQ("", fpu_changed(span)) << host.name << ", conversion " << i;
        }
    }
}

// Counts of every size, from a few ticks to the full 64 bits, against the SSE quotient.
TEST(X87Quotient, SweepMatchesTheSseQuotient)
{
    std::mt19937_64 random(20240610);
    int mismatches = 0;
    for (int n = 0; n < 200000 && mismatches < 10; ++n) {
        const int64_t ticks = (int64_t)(random() >> (random() % 64));
        int64_t frequency = (int64_t)(random() >> (random() % 64));
        if (n % 2) frequency = -frequency;
        if (frequency == 0) frequency = 1;
        const double frequency_double = (double)frequency;  // SSE: rounded to nearest
        const uint64_t expected = bits_of((double)ticks / frequency_double);
        const HostFpu& host = kHostStates[n % kHostStateCount];
        uint64_t got = 0, got_per = 0, got_conversion = 0;
        const FpuSpan span = fpu_around(host.state, [&] {
            got = x87_seconds_bits(ticks, frequency);
            got_per = x87_seconds_bits_per(ticks, &frequency_double);
            got_conversion = x87_double_bits_of_int64(frequency);
        });
        const bool same = got == expected && got_per == expected &&
                          got_conversion == bits_of(frequency_double) && fpu_changed(span).empty();
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << host.name << ": " << ticks << " / " << frequency << ": expected "
                          << expected << ", got " << got << " and " << got_per << "; "
                          << fpu_changed(span);
        }
    }
}

}  // namespace
#endif

TEST(X87Quotient, ZeroFrequencyTakesNoDivision)
{
    const double zero = 0.0, negative_zero = -0.0;
    EXPECT_EQ(0x7FF0000000000000ull, x87_seconds_bits(1, 0));
    EXPECT_EQ(0xFFF0000000000000ull, x87_seconds_bits(-1, 0));
    EXPECT_EQ(0xFFF8000000000000ull, x87_seconds_bits(0, 0));
    EXPECT_EQ(0x7FF0000000000000ull, x87_seconds_bits_per(1, &zero));
    EXPECT_EQ(0xFFF0000000000000ull, x87_seconds_bits_per(1, &negative_zero));
    EXPECT_EQ(0x7FF0000000000000ull, x87_seconds_bits_per(-1, &negative_zero));
    EXPECT_EQ(0xFFF8000000000000ull, x87_seconds_bits_per(0, &negative_zero));
}
