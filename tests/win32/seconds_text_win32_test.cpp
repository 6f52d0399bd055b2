// The shared seconds-text and bounded-format cases in the 32-bit Windows build, also with the
// floating-point units set the way a host process might leave them.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "common/seconds_text.h"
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

}  // namespace
