// Case tables for the seconds text and bounded formatting, shared by the native and the Win32
// test programs. No test framework here: the checks return a description of what differed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// format_scientific(value, decimals) must give `expected`; the value is an exact bit pattern.
struct ScientificCase {
    const char* name;
    uint64_t bits;
    int decimals;
    const char* expected;
};

extern const ScientificCase kScientificCases[];
extern const size_t kScientificCaseCount;

// The arguments a bounded format case passes after its format.
enum BoundedArgs {
    ARGS_NONE,
    ARGS_TEXT,          // text1
    ARGS_TEXT_TEXT,     // text1, text2
    ARGS_TEXT_SECONDS,  // text1, seconds
    ARGS_SECONDS,       // seconds
};

// bounded_format(buf, size, format, args...) must return expected_result and leave exactly
// expected followed by expected_tail and a terminator in buf (the split keeps long generated
// texts out of the literals); expected == nullptr: nothing at all may be written.
struct BoundedCase {
    const char* name;
    size_t size;
    const char* format;
    BoundedArgs args;
    const char* text1;
    const char* text2;
    uint64_t seconds_bits;
    uint32_t expected_result;
    const char* expected;
    const char* expected_tail;
};

extern const BoundedCase kBoundedCases[];
extern const size_t kBoundedCaseCount;

// Each returns "" when the case holds, else what was expected and what came (bytes in hex).
// Output goes to buffers poisoned with 0xCC or '-' to show that nothing is written past the
// text's terminator or the buffer's limit.
std::string check_scientific_case(const ScientificCase& c);
// The same value through bounded_format with "%.NE" between two literal bytes.
std::string check_scientific_case_formatted(const ScientificCase& c);
std::string check_bounded_case(const BoundedCase& c);
// One text of mixed single- and double-byte characters in every buffer size from 1 to past its
// length: result, the cut prefix, the terminator and the untouched rest.
std::string check_bounded_size_sweep();

// Bytes as text, non-printable ones as \xNN, for failure messages.
std::string quoted_bytes(const char* bytes, size_t length);
