// The shared seconds-text, bounded-format and seconds-quotient cases in the 32-bit Windows build,
// also with the floating-point units set the way a host process might leave them.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "common/seconds_quotient.h"
#include "common/seconds_text.h"
#include "tests/cases/fpu_state.h"
#include "tests/cases/quotient_sweep.h"
#include "tests/cases/seconds_quotient_cases.h"
#include "tests/cases/seconds_text_cases.h"

namespace {

void run_all_cases()
{
    for (size_t i = 0; i < kScientificCaseCount; ++i) {
        const ScientificCase& c = kScientificCases[i];
        EXPECT_EQ("", check_scientific_case(c)) << "case " << i << " (" << c.name << ")";
        EXPECT_EQ("", check_scientific_case_formatted(c)) << "case " << i << " (" << c.name << ")";
    }
    for (size_t i = 0; i < kBoundedCaseCount; ++i) {
        const BoundedCase& c = kBoundedCases[i];
        EXPECT_EQ("", check_bounded_case(c)) << "case " << i << " (" << c.name << ")";
    }
    EXPECT_EQ("", check_bounded_size_sweep());
}

TEST(SecondsTextWin32, Cases)
{
    run_all_cases();
}

uint16_t x87_control_word()
{
    uint16_t word;
    __asm__ __volatile__("fnstcw %0" : "=m"(word));
    return word;
}

void set_x87_control_word(uint16_t word)
{
    __asm__ __volatile__("fldcw %0" ::"m"(word));
}

uint32_t sse_control_status()
{
    uint32_t word;
    __asm__ __volatile__("stmxcsr %0" : "=m"(word));
    return word;
}

void set_sse_control_status(uint32_t word)
{
    __asm__ __volatile__("ldmxcsr %0" ::"m"(word));
}

// a / b on the x87 unit itself, rounded as its control word says.
double x87_divide(double a, double b)
{
    double quotient;
    __asm__ __volatile__("fldl %1\n\tfdivl %2\n\tfstpl %0" : "=m"(quotient) : "m"(a), "m"(b));
    return quotient;
}

uint64_t bits_of(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// x87: 24-bit precision (PC = 00) and rounding toward zero (RC = 11), exceptions masked (bit 6
// is reserved and reads as 1). SSE: rounding toward zero, flush-to-zero, denormals-are-zero.
const uint16_t kX87Hostile = 0x0C7F;
const uint32_t kSseHostile = 0x1F80 | 0x6000 | 0x8000 | 0x0040;

TEST(SecondsTextWin32, DigitsDoNotDependOnTheFloatingPointModes)
{
    const uint16_t saved_x87 = x87_control_word();
    const uint32_t saved_sse = sse_control_status();
    set_x87_control_word(kX87Hostile);
    set_sse_control_status(kSseHostile);

    // The modes are in force: 1/3 comes out as a single-precision value cut toward zero.
    const uint64_t third = bits_of(x87_divide(1.0, 3.0));
    run_all_cases();
    const uint16_t x87_after = x87_control_word();
    const uint32_t sse_after = sse_control_status();

    set_x87_control_word(saved_x87);
    set_sse_control_status(saved_sse);

    EXPECT_EQ(0x3FD5555540000000ull, third) << "x87 1/3 under 24-bit precision, toward zero";
    EXPECT_EQ(kX87Hostile, x87_after) << "the x87 control word changed while the cases ran";
    EXPECT_EQ(kSseHostile, sse_after & 0xFFC0) << "the SSE control word changed while the cases ran";
    EXPECT_EQ(0x3FD5555555555555ull, bits_of(x87_divide(1.0, 3.0)))
        << "x87 1/3 after the modes were restored";
}

// A double's 8 bytes as a cdecl call passes them, moved by integer instructions only: this
// program's own x87 load of a case value would set status flags, or trap on a signalling NaN
// under an unmasked invalid-operation exception, before the code under test ever ran.
struct DoubleWords {
    uint32_t low, high;
};
static_assert(sizeof(DoubleWords) == sizeof(double), "a double's stack slot");

// The case tables under each state a host may leave whose exceptions are masked: the same digits.
TEST(SecondsTextWin32, CasesUnderEveryMaskedHostState)
{
    for (int h = 0; h < kHostStateCount; ++h) {
        const HostFpu& host = kHostStates[h];
        if ((host.state.control & 0x3F) != 0x3F) continue;
        SCOPED_TRACE(host.name);
        fpu_around(host.state, run_all_cases);
    }
}

// Every scientific case, alone and through bounded_format, under every host state, unmasked
// exceptions included: the same texts, and the state given back untouched, status flags and
// condition codes included, since the formatting never touches the floating-point unit.
TEST(SecondsTextWin32, ScientificCasesLeaveEveryHostStateAsFound)
{
    for (int h = 0; h < kHostStateCount; ++h) {
        const HostFpu& host = kHostStates[h];
        std::vector<std::array<char, SCIENTIFIC_TEXT_SIZE + 2>> alone(kScientificCaseCount),
            formatted(kScientificCaseCount);
        const FpuSpan span = fpu_around(host.state, [&] {
            for (size_t i = 0; i < kScientificCaseCount; ++i) {
                const ScientificCase& c = kScientificCases[i];
                format_scientific_bits(alone[i].data(), c.bits, c.decimals);
                const char format[] = {'<', '%', '.', (char)('0' + c.decimals % 10), 'E', '>', 0};
                const char* f = c.decimals < 10 ? format : "<%.16E>";
                DoubleWords words = {(uint32_t)c.bits, (uint32_t)(c.bits >> 32)};
                bounded_format(formatted[i].data(), formatted[i].size(), f, words);
            }
        });
        EXPECT_EQ("", fpu_changed(span)) << host.name;
        for (size_t i = 0; i < kScientificCaseCount; ++i) {
            const ScientificCase& c = kScientificCases[i];
            if (c.decimals >= 10 && c.decimals != 16) continue;
            EXPECT_STREQ(c.expected, alone[i].data()) << host.name << ", case " << i << " (" << c.name << ")";
            EXPECT_EQ(std::string("<") + c.expected + ">", formatted[i].data())
                << host.name << ", case " << i << " (" << c.name << ")";
        }
    }
}

// Every quotient and conversion as in IEEE double arithmetic, under every host state, which the
// integer routine never touches: status flags and condition codes included.
TEST(SecondsQuotientWin32, SameBitsAndStateUnderEveryHostState)
{
    for (int h = 0; h < kHostStateCount; ++h) {
        const HostFpu& host = kHostStates[h];
        for (size_t i = 0; i < kQuotientCaseCount; ++i) {
            const QuotientCase& c = kQuotientCases[i];
            uint64_t got = 0, got_per = 0;
            const FpuSpan span = fpu_around(host.state, [&] {
                got = seconds_bits(c.ticks, c.frequency);
                got_per = seconds_bits_per(c.ticks, double_bits_of_int64(c.frequency));
            });
            EXPECT_EQ(c.expected, got) << host.name << ", case " << i << " (" << c.name << ")";
            EXPECT_EQ(c.expected, got_per) << host.name << ", case " << i << " per double";
            EXPECT_EQ("", fpu_changed(span)) << host.name << ", case " << i;
        }
        for (size_t i = 0; i < kConversionCaseCount; ++i) {
            const ConversionCase& c = kConversionCases[i];
            uint64_t got = 0;
            const FpuSpan span =
                fpu_around(host.state, [&] { got = double_bits_of_int64(c.value); });
            EXPECT_EQ(c.expected, got) << host.name << ", conversion " << i;
            EXPECT_EQ("", fpu_changed(span)) << host.name << ", conversion " << i;
        }
    }
}

// This build's own division (a 32-bit hardware division inside the long division), on the
// native test's sweep against the x87 unit at 53-bit precision, where each step rounds once.
TEST(SecondsQuotientWin32, SweepMatchesTheX87QuotientAt53Bits)
{
    const int kPairs = 1000000;
    QuotientSweep sweep(20261218);
    int mismatches[QUOTIENT_CLASS_COUNT] = {};
    const uint16_t saved = x87_control_word();
    set_x87_control_word(0x027F);
    for (int n = 0; n < kPairs; ++n) {
        const int c = n % QUOTIENT_CLASS_COUNT;
        const QuotientPair p = sweep.draw(c);
        const volatile double ticks = (double)p.ticks, frequency = (double)p.frequency;
        const volatile double quotient = ticks / frequency;
        const uint64_t expected = bits_of(quotient);
        const uint64_t got = seconds_bits(p.ticks, p.frequency);
        if (got == expected && double_bits_of_int64(p.ticks) == bits_of(ticks)) continue;
        if (++mismatches[c] <= 3)
            ADD_FAILURE() << quotient_class_name(c) << ": " << p.ticks << " / " << p.frequency
                          << ": expected " << std::hex << expected << ", got " << got;
    }
    set_x87_control_word(saved);
    for (int c = 0; c < QUOTIENT_CLASS_COUNT; ++c)
        EXPECT_EQ(0, mismatches[c]) << quotient_class_name(c);
}

}  // namespace
