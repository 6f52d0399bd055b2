// Cases for the seconds quotient of common/seconds_quotient, shared by the native and the Win32
// tests: each expected value is the bits of (double)ticks / (double)frequency in IEEE double
// arithmetic (each conversion and the quotient rounded to the nearest double, ties to even).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct QuotientCase {
    const char* name;
    int64_t ticks;
    int64_t frequency;
    uint64_t expected;
};

static const QuotientCase kQuotientCases[] = {
    // 24-bit precision would give 0x3FD5555560000000.
    {"1/3 needs 53-bit precision", 1, 3, 0x3FD5555555555555ULL},
    // Ties: toward zero gives 2^53 + 2 for the first, half away from zero for the second.
    {"2^53 + 3 ticks, a tie, round to even above", 9007199254740995LL, 1, 0x4340000000000002ULL},
    {"2^53 + 1 ticks, a tie, round to even below", 9007199254740993LL, 1, 0x4340000000000000ULL},
    {"-(2^53 + 3) ticks round to nearest", -9007199254740995LL, 1, 0xC340000000000002ULL},
    // Dividing the exact count would give ...556.
    {"ticks rounded to double before dividing", 9007199254740993LL, 3, 0x4325555555555555ULL},
    {"frequency rounded like the ticks", 9007199254740995LL, 9007199254740995LL,
     0x3FF0000000000000ULL},
    {"12.3456789 s at 10 MHz", 123456789, 10000000, 0x4028B0FCD324D5A2ULL},
    // 0.499776 units above ...AB8: 64-bit precision rounds to the midpoint, then to ...AB8.
    {"1563055 ticks at 10 MHz, double rounding", 1563055, 10000000, 0x3FC401D19157ABB9ULL},
    {"700 ns at 10 MHz", 7, 10000000, 0x3EA77CF44765195FULL},
    {"2^62 + 1025 ticks at 3.579545 MHz", 4611686018427388929LL, 3579545, 0x4272BF74C4C600EAULL},
    {"most negative ticks, frequency -1", INT64_MIN, -1, 0x43E0000000000000ULL},
    // Frequencies above 2^32 whose second 32-bit digit starts with a remainder whose top digit
    // equals the divisor's: dividing by the top digit alone would overflow 32 bits.
    {"4294979641 Hz, a digit's estimate at its limit", 4503613645786126LL, 4294979641LL,
     0x4130000040000000ULL},
    {"2^32 + 1 Hz, negative ticks, estimate at its limit", -4503600702160896LL, 4294967297LL,
     0xC130000040000000ULL},
    {"0x5555555555555400 Hz, estimate at its limit", 4503605353993557LL, 0x5555555555555400LL,
     0x3F48000200000000ULL},
    {"zero ticks, negative frequency", 0, -1, 0x8000000000000000ULL},
    // A frequency of 0 takes no division: the quotient it would have had.
    {"frequency 0, positive ticks", 5, 0, 0x7FF0000000000000ULL},
    {"frequency 0, negative ticks", -5, 0, 0xFFF0000000000000ULL},
    {"frequency 0, zero ticks", 0, 0, 0xFFF8000000000000ULL},
};
static const size_t kQuotientCaseCount = sizeof kQuotientCases / sizeof kQuotientCases[0];

// The nearest double to a 64-bit integer.
struct ConversionCase {
    int64_t value;
    uint64_t expected;
};

static const ConversionCase kConversionCases[] = {
    {10000000, 0x416312D000000000ULL},
    {9007199254740995LL, 0x4340000000000002ULL},  // toward zero: ...001
    {-9007199254740995LL, 0xC340000000000002ULL},
    {INT64_MAX, 0x43E0000000000000ULL},
    {INT64_MIN, 0xC3E0000000000000ULL},
};
static const size_t kConversionCaseCount = sizeof kConversionCases / sizeof kConversionCases[0];
