// Failure reports of the fuzz targets: print the case with expected and actual bytes, then abort,
// which libFuzzer turns into a finding with the input saved as a crash file.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

[[noreturn]] inline void fuzz_fail(const char* what, const char* format, ...)
{
    fprintf(stderr, "FUZZ FAILURE (%s): ", what);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    abort();
}

// Bytes in hex, with the printable ones beside them, so that cut double-byte characters show.
inline void fuzz_print_bytes(const char* label, const char* bytes, size_t length)
{
    fprintf(stderr, "  %s (%zu bytes):", label, length);
    const size_t kShown = 512;  // long generated texts: the head is enough to see the fault
    for (size_t i = 0; i < length && i < kShown; ++i)
        fprintf(stderr, " %02X", (unsigned char)bytes[i]);
    fprintf(stderr, length > kShown ? " ...\n  \"" : "\n  \"");
    for (size_t i = 0; i < length && i < kShown; ++i) {
        const unsigned char c = (unsigned char)bytes[i];
        fputc(c >= 0x20 && c < 0x7F ? c : '.', stderr);
    }
    fprintf(stderr, "\"\n");
}

inline void fuzz_expect_bytes(const char* what, const char* expected, size_t expected_length,
                              const char* actual, size_t actual_length)
{
    if (expected_length == actual_length && memcmp(expected, actual, actual_length) == 0)
        return;
    fprintf(stderr, "FUZZ FAILURE (%s): texts differ\n", what);
    fuzz_print_bytes("expected", expected, expected_length);
    fuzz_print_bytes("actual", actual, actual_length);
    abort();
}
