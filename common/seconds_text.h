// Seconds text and bounded formatting shared by both plug-ins. Portable C++: no platform headers,
// no heap, no C runtime printf. Texts are byte strings (code page 932 on the plug-ins' target).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Results of bounded_format.
enum : uint32_t {
    FORMAT_OK = 0,
    FORMAT_INVALID_ARGUMENT = 0x80070057,
    FORMAT_INSUFFICIENT_BUFFER = 0x8007007A,
};

// Largest buffer size bounded_format accepts.
enum : uint32_t { FORMAT_MAX_SIZE = 0x7FFFFFFF };

// Longest scientific text: '-', 1 digit, '.', up to FORMAT_MAX_DECIMALS digits, 'E', sign,
// 3 exponent digits, terminator.
enum { FORMAT_MAX_DECIMALS = 16, SCIENTIFIC_TEXT_SIZE = 1 + 1 + 1 + FORMAT_MAX_DECIMALS + 1 + 1 + 3 + 1 };

// Writes the formatted text into buf[0 .. size-1], always terminated when size >= 1.
// Conversions: "%s" (bytes copied unchanged; a null pointer prints "(null)"), "%.NE" with
// N <= FORMAT_MAX_DECIMALS (a double argument, printed by format_scientific; a larger N prints
// FORMAT_MAX_DECIMALS decimals), and "%%". Any other byte, a '%' that starts none of these
// included, is copied as it is. Nothing is written after the terminator.
// Returns FORMAT_OK, FORMAT_INVALID_ARGUMENT (size 0 or above FORMAT_MAX_SIZE, or a null buf:
// nothing written; a null format: an empty text) or FORMAT_INSUFFICIENT_BUFFER (text cut by
// bytes to size - 1, which can split a double-byte character).
uint32_t bounded_format(char* buf, size_t size, const char* format, ...);
uint32_t bounded_vformat(char* buf, size_t size, const char* format, va_list args);

// Writes value in scientific notation with `decimals` digits after the point (0 ..
// FORMAT_MAX_DECIMALS, others clamped; 0 prints no point) and a signed three-digit exponent,
// e.g. "1.234568E-003", into out[SCIENTIFIC_TEXT_SIZE], terminated. Returns the length.
// The exact decimal digits are rounded half-up to 17 digits on the 18th digit alone, and those
// 17 half-up to decimals + 1. '-' only for a value that is below zero: zero, negative zero
// included, prints "0.000000E+000". Not-finite values print "INF", "-INF" or "NAN" (NaN of
// either sign). The digits never depend on the floating-point unit's modes.
size_t format_scientific(char* out, double value, int decimals);
// The same for the value's bits. Neither touches the floating-point unit: on the x87 unit a
// load of the value could set a status flag or, for a signalling NaN, raise invalid-operation.
size_t format_scientific_bits(char* out, uint64_t bits, int decimals);

// Tick difference in 64-bit arithmetic, wrapping modulo 2^64.
static inline int64_t tick_difference(int64_t later, int64_t earlier)
{
    return (int64_t)((uint64_t)later - (uint64_t)earlier);
}
