// Native tests of the seconds text and bounded formatting: the shared case tables, and
// format_scientific against an exact reference over a large fixed-seed set of doubles.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/seconds_text.h"
#include "tests/cases/scientific_reference.h"
#include "tests/cases/seconds_text_cases.h"

namespace {

uint64_t bits_of(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

double from_bits(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(FormatScientific, CaseTable)
{
    for (size_t i = 0; i < kScientificCaseCount; ++i) {
        const ScientificCase& c = kScientificCases[i];
        EXPECT_EQ("", check_scientific_case(c)) << "case " << i << " (" << c.name << ")";
        EXPECT_EQ("", check_scientific_case_formatted(c)) << "case " << i << " (" << c.name << ")";
    }
}

// The reference must agree with the hand-worked table, or the random comparison proves nothing.
TEST(FormatScientific, ReferenceAgreesWithCaseTable)
{
    for (size_t i = 0; i < kScientificCaseCount; ++i) {
        const ScientificCase& c = kScientificCases[i];
        EXPECT_EQ(c.expected, reference_text(from_bits(c.bits), c.decimals))
            << "case " << i << " (" << c.name << ")";
    }
}

TEST(FormatScientific, DecimalsOutsideTheRangeAreClamped)
{
    struct {
        int decimals;
        const char* expected;
    } const cases[] = {{-1, "1E+001"}, {-1000, "1E+001"}, {17, "1.2500000000000000E+001"},
                       {1000, "1.2500000000000000E+001"}};
    for (const auto& c : cases) {
        char out[SCIENTIFIC_TEXT_SIZE];
        format_scientific(out, 12.5, c.decimals);
        EXPECT_STREQ(c.expected, out) << "decimals " << c.decimals;
    }
}

// Random doubles of every kind, each at five and six decimals, every fourth also at a random
// number of decimals.
TEST(FormatScientific, MatchesExactReferenceOnRandomDoubles)
{
    std::mt19937_64 random(20240611);
    std::vector<double> values;

    // 1. Random bit patterns: every magnitude, subnormals, infinities and NaNs included.
    const size_t kPatterns = 150000;
    for (size_t i = 0; i < kPatterns; ++i)
        values.push_back(from_bits(random()));

    // 2. Measured seconds are mostly between 1e-9 and 1e3: binary exponents -30 to 9.
    const size_t kTypical = 700000;
    for (size_t i = 0; i < kTypical; ++i) {
        uint64_t bits = random();
        uint64_t biased = 1023 - 30 + bits % 40;
        values.push_back(from_bits((bits & 0x800FFFFFFFFFFFFFULL) | biased << 52));
    }

    // 3. Doubles within two steps of a decimal tie: at digit 7 or 8 (after 6 or 7 digits), with
    //    and without a run of nines or zeros before it, and at digit 18.
    const size_t kTies = 60000;
    for (size_t i = 0; i < kTies; ++i) {
        static const char* const kFillers[] = {"", "", "4999999999", "49999999999", "0000000000"};
        const int kept = i % 3 == 0 ? 17 : 6 + (int)(random() % 2);
        std::string text;
        for (int d = 0; d < kept; ++d)
            text += (char)('0' + (d == 0 ? 1 + random() % 9 : random() % 10));
        text += kept == 17 ? "5" : std::string(kFillers[random() % 5]) + "5";
        const int exponent = i % 4 == 0 ? (int)(random() % 600) - 300 : (int)(random() % 16) - 12;
        text = text.substr(0, 1) + "." + text.substr(1) + "e" + std::to_string(exponent);
        const uint64_t nearest = bits_of(strtod(text.c_str(), nullptr));
        for (int step = -2; step <= 2; ++step)
            values.push_back(from_bits(nearest + step));
    }

    // 4. Every binary exponent with the smallest, the largest and two random fractions.
    for (uint64_t biased = 0; biased < 2047; ++biased) {
        const uint64_t fractions[] = {0, 1, 0xFFFFFFFFFFFFFULL, random() >> 12, random() >> 12};
        for (uint64_t fraction : fractions)
            values.push_back(from_bits(biased << 52 | fraction));
    }

    const auto start = std::chrono::steady_clock::now();
    size_t failures = 0, checked = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const double value = values[i];
        const LeadingDigits lead = exact_leading_digits(value);
        const int decimal_choices[] = {5, 6, (int)(random() % (FORMAT_MAX_DECIMALS + 1))};
        for (int k = 0; k < (i % 4 == 0 ? 3 : 2); ++k) {
            const int decimals = decimal_choices[k];
            char out[SCIENTIFIC_TEXT_SIZE];
            const size_t length = format_scientific(out, value, decimals);
            const std::string expected = reference_text(value, lead, decimals);
            ++checked;
            if (expected != out || length != expected.size()) {
                if (++failures <= 20)
                    ADD_FAILURE() << "bits 0x" << std::hex << bits_of(value) << std::dec
                                  << " (" << value << "), " << decimals << " decimals: expected "
                                  << expected << ", got " << out << " (length " << length << ")";
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("[ compared ] %zu doubles, %zu texts in %.2f s\n", values.size(), checked, seconds);
    EXPECT_EQ(0u, failures) << "texts that differ from the exact reference";
}

TEST(BoundedFormat, CaseTable)
{
    for (size_t i = 0; i < kBoundedCaseCount; ++i) {
        const BoundedCase& c = kBoundedCases[i];
        EXPECT_EQ("", check_bounded_case(c)) << "case " << i << " (" << c.name << ")";
    }
}

TEST(BoundedFormat, EverySizeAroundTheText)
{
    EXPECT_EQ("", check_bounded_size_sweep());
}

// Nothing is touched for invalid arguments, and a null format leaves an empty text.
TEST(BoundedFormat, NullPointers)
{
    EXPECT_EQ(FORMAT_INVALID_ARGUMENT, bounded_format(nullptr, 16, "abc"));

    char buf[8];
    memset(buf, '-', sizeof buf);
    EXPECT_EQ(FORMAT_INVALID_ARGUMENT, bounded_format(buf, sizeof buf, nullptr));
    EXPECT_EQ(std::string("\0-------", 8), std::string(buf, sizeof buf));
}

// bounded_vformat takes the arguments of a caller's own variadic function.
uint32_t format_through_va_list(char* buf, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    uint32_t result = bounded_vformat(buf, size, format, args);
    va_end(args);
    return result;
}

TEST(BoundedFormat, VaListForm)
{
    char buf[32];
    memset(buf, '-', sizeof buf);
    EXPECT_EQ(FORMAT_OK, format_through_va_list(buf, sizeof buf, "%s|%.5E|%s", "a", 0.5, "b"));
    EXPECT_STREQ("a|5.00000E-001|b", buf);
    EXPECT_EQ(FORMAT_INSUFFICIENT_BUFFER, format_through_va_list(buf, 5, "%s|%.5E", "a", 0.5));
    EXPECT_STREQ("a|5.", buf);
}

}  // namespace
