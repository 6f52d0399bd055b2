// libFuzzer target: format_scientific on any 64-bit pattern, compared byte for byte with the exact
// reference. Input: 8 bytes of the double (little endian, missing bytes zero), then optionally one
// signed byte of extra decimals, which the conversion clamps to 0 .. FORMAT_MAX_DECIMALS.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/seconds_text.h"
#include "fuzz/fuzz_check.h"
#include "tests/cases/scientific_reference.h"

namespace {

// Sentinel around and after the text: every byte past the terminator must keep it.
const unsigned char kPoison = 0xCC;

void check_one(double value, const LeadingDigits& lead, uint64_t bits, int decimals)
{
    const int clamped =
        decimals < 0 ? 0 : decimals > FORMAT_MAX_DECIMALS ? FORMAT_MAX_DECIMALS : decimals;
    const std::string expected = reference_text(value, lead, clamped);

    // Exactly SCIENTIFIC_TEXT_SIZE bytes on the heap, so that AddressSanitizer sees any overrun.
    char* out = (char*)malloc(SCIENTIFIC_TEXT_SIZE);
    memset(out, kPoison, SCIENTIFIC_TEXT_SIZE);
    const size_t length = format_scientific(out, value, decimals);

    char what[96];
    snprintf(what, sizeof what, "bits 0x%016llx, %d decimals", (unsigned long long)bits, decimals);
    fuzz_expect_bytes(what, expected.data(), expected.size(), out,
                      strnlen(out, SCIENTIFIC_TEXT_SIZE));
    if (length != expected.size())
        fuzz_fail(what, "returned length %zu, expected %zu", length, expected.size());
    for (size_t i = expected.size() + 1; i < SCIENTIFIC_TEXT_SIZE; ++i) {
        if ((unsigned char)out[i] != kPoison)
            fuzz_fail(what, "byte %zu past the terminator was written (0x%02X)", i,
                      (unsigned char)out[i]);
    }
    free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t bits = 0;
    for (size_t i = 0; i < 8 && i < size; ++i)
        bits |= (uint64_t)data[i] << (8 * i);
    double value;
    memcpy(&value, &bits, sizeof value);

    const LeadingDigits lead = exact_leading_digits(value);  // the slow part, done once
    check_one(value, lead, bits, 6);
    check_one(value, lead, bits, 5);
    if (size > 8)
        check_one(value, lead, bits, (int8_t)data[8]);
    return 0;
}
