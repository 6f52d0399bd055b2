// Seconds from counter readings in integer arithmetic: the exact bits IEEE double arithmetic
// gives for (double)ticks / (double)frequency, each of the three steps rounded to nearest, ties
// to even, whatever modes a floating-point unit is in, and without touching one. Portable C++
// for GCC and Clang; on 32-bit x86 one instruction of inline assembly, a 64-by-32-bit division.
#pragma once

#include <stdint.h>
#include <string.h>

// value rounded to the nearest double.
uint64_t double_bits_of_int64(int64_t value);

// (double)ticks / (double)frequency. A frequency of 0 takes no division: +INF for positive
// ticks, -INF for negative ticks, and the NaN an x86 division of 0 by 0 gives (0xFFF8...) for 0.
uint64_t seconds_bits(int64_t ticks, int64_t frequency);

// (double)ticks / f, for f the double with bits frequency_bits: a frequency rounded by
// double_bits_of_int64 (an integer of magnitude 1 to 2^63), or a zero of either sign, which
// gives an infinity of the quotient's sign, or the NaN above for 0 ticks. Other doubles are
// outside what this divides.
uint64_t seconds_bits_per(int64_t ticks, uint64_t frequency_bits);

static inline double double_from_bits(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

static inline uint64_t bits_of_double(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}
