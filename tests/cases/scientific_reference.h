// Exact reference for format_scientific, written independently of it: the native tests and the
// fuzzer compare its texts byte for byte. Slow (glibc's full decimal expansion) and native only.
#pragma once

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// The first 18 significant digits of |value| and the decimal exponent of the first, taken from
// glibc's "%.Ne" with N past the length of the exact expansion, so that glibc never rounds.
// A double m * 2^e has at most 17 + 0.7 * -e significant digits for e < 0, and 309 otherwise.
struct LeadingDigits {
    char digits[18];
    int exponent;
};

inline LeadingDigits exact_leading_digits(double value)
{
    LeadingDigits lead;
    if (value == 0 || !isfinite(value)) {
        memset(lead.digits, '0', sizeof lead.digits);
        lead.exponent = 0;
        return lead;
    }
    const int binary_exponent = ilogb(value);
    const int precision = binary_exponent < 0 ? 20 + (52 - binary_exponent) * 7 / 10 : 330;
    static char text[1200];
    snprintf(text, sizeof text, "%.*e", precision, fabs(value));

    const char* p = text;
    int count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.' && count < 18)
            lead.digits[count++] = *p;
    }
    lead.exponent = atoi(p + 1);
    return lead;
}

// Adds one at digits[last] and carries towards digits[0]; returns true if a carry leaves it.
inline bool increment_digits(char* digits, int last)
{
    for (int i = last; i >= 0; --i) {
        if (digits[i] != '9') {
            ++digits[i];
            return false;
        }
        digits[i] = '0';
    }
    return true;
}

// The rule written independently of the implementation: round the 18 digits to 17 half-up on
// the 18th, then the 17 to decimals + 1 half-up on the next one; then lay out the text.
inline std::string reference_text(double value, const LeadingDigits& lead, int decimals)
{
    if (isnan(value))
        return "NAN";
    if (isinf(value))
        return value < 0 ? "-INF" : "INF";

    char digits[18];
    memcpy(digits, lead.digits, sizeof digits);
    int exponent = lead.exponent;
    if (digits[17] >= '5' && increment_digits(digits, 16)) {
        digits[0] = '1';
        ++exponent;
    }
    if (decimals + 1 < 17 && digits[decimals + 1] >= '5' && increment_digits(digits, decimals)) {
        digits[0] = '1';
        ++exponent;
    }

    std::string text = value < 0 ? "-" : "";
    text += digits[0];
    if (decimals > 0)
        text += "." + std::string(digits + 1, decimals);
    char tail[16];
    snprintf(tail, sizeof tail, "E%c%03d", exponent < 0 ? '-' : '+', abs(exponent));
    return text + tail;
}

inline std::string reference_text(double value, int decimals)
{
    return reference_text(value, exact_leading_digits(value), decimals);
}
