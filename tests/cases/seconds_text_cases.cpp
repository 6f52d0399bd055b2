// Cases for format_scientific and bounded_format, and the checks that run them with poisoned
// buffers. Expected texts were worked out from the exact decimal expansion of each double: its
// first 18 significant digits, rounded half-up to 17 on the 18th, then to decimals + 1.
#include "tests/cases/seconds_text_cases.h"

#include <stdio.h>
#include <string.h>

#include "common/seconds_text.h"

// Code-page-932 bytes, each its own literal so that a following hex digit cannot join the escape.
#define CP932_COLON "\x81\x46"                                      // ：
#define CP932_CIRCLE "\x81\x9B"                                     // ○
#define CP932_CROSS "\x81\x7E"                                      // ×
// Eight bytes. With the two of CP932_COLON, the 13 of "1.234568E-003" and the 5 of "(sec)" the
// filter line has 28, so it needs a buffer of 29 with its terminator; the cases of size 29 and 28
// rest on this count.
#define CP932_FILTER "\x83\x74" "\x83\x42" "\x83\x8B" "\x83\x5E"    // フィルタ
// Second bytes such as \x5E and \x5B are also ASCII characters, but none in code page 932 lies
// below 0x40. So a '%' (0x25) found byte by byte in a format is never half of a character.
#define CP932_TARGET "\x83\x5E" "\x81\x5B" "\x83\x51" "\x83\x62" "\x83\x67"  // ターゲット
// The lap cases append the lap's number as a literal of its own: "2" is a hex digit and would
// otherwise be read as part of the \x82 escape.
#define CP932_LAP "\x83\x79" "\x83\x8B" "\x83\x69" "\x83\x82"       // ペルナモ

// The comment over each row is the start of the double's exact expansion. Take
// 1.85518249999999995658...: the 18th digit is 5, so 17 digits give 1.8551825000000000, and at six
// decimals that is a tie, which goes up to 1.855183. With 3.46711749999999994997... the 18th digit
// is 4, so 17 digits give 3.4671174999999999 and the text stays at 3.467117. A const table at
// namespace scope would be local to this file without the extern declaration in the header.
const ScientificCase kScientificCases[] = {
    // Examples of the seconds texts.
    // 1.23456780000000005542704...e-3
    {"example 0.0012345678", 0x3F543A2714D82E74ULL, 6, "1.234568E-003"},
    // 9.99999960000000065463154...e0
    {"example 9.9999996 carries into the exponent", 0x4023FFFFF29406B3ULL, 6, "1.000000E+001"},
    // 1.25e1
    {"example 12.5", 0x4029000000000000ULL, 6, "1.250000E+001"},
    // 1e0
    {"example 1.0 with five decimals", 0x3FF0000000000000ULL, 5, "1.00000E+000"},
    // 1.23456000000000005187641...e-4
    {"example 0.000123456 with five decimals", 0x3F202E7EF70994DDULL, 5, "1.23456E-004"},

    // Carries out of the first digit raise the exponent.
    // 9.99999949999999948602180...e0
    {"9.9999995 is below the tie and stays", 0x4023FFFFEF39085FULL, 6, "9.999999E+000"},
    // 9.99999949999999948602180...e0
    {"9.9999995 with five decimals carries", 0x4023FFFFEF39085FULL, 5, "1.00000E+001"},
    // 9.99999999999999822364316...e0
    {"largest double below 10 carries", 0x4023FFFFFFFFFFFFULL, 6, "1.000000E+001"},
    // 9.99999999999999822364316...e0
    {"largest double below 10, sixteen decimals", 0x4023FFFFFFFFFFFFULL, 16, "9.9999999999999982E+000"},

    // Half-up ties, at decimals + 2 and at the 18th digit.
    // 1.2578125e0
    {"tie at the 7th digit rounds up", 0x3FF4200000000000ULL, 6, "1.257813E+000"},
    // 1.265625e0
    {"tie at the 6th digit rounds up", 0x3FF4400000000000ULL, 5, "1.26563E+000"},
    // -1.2578125e0
    {"negative tie rounds away from zero", 0xBFF4200000000000ULL, 6, "-1.257813E+000"},
    // 2.98023223876953125e-8
    {"exact tie at the 18th digit (2^-25)", 0x3E60000000000000ULL, 16, "2.9802322387695313E-008"},
    // 2.98023223876953125e-8
    {"exact tie at the 18th digit, six decimals", 0x3E60000000000000ULL, 6, "2.980232E-008"},

    // Digits 8 to 17 (7 to 17) are 4999999999(9): the 18th digit alone decides up or down.
    // 1.30336549999999995463895...e0
    {"double rounding: 4999999999 then 8 (six)", 0x3FF4DA95C853C148ULL, 6, "1.303366E+000"},
    // 1.85518249999999995658583...e0
    {"double rounding: 4999999999 then 5 (six)", 0x3FFDAED3D859C8C9ULL, 6, "1.855183E+000"},
    // 2.39643499999999995964117...e1
    {"double rounding: 49999999999 then 9 (five)", 0x4037F6DFA43FE5C9ULL, 5, "2.39644E+001"},
    // 4.05920549999999991541699...e2
    {"no double rounding: 4999999999 then 4 (six)", 0x40795EBA92A30553ULL, 6, "4.059205E+002"},
    // 3.46711749999999994997779...e2
    {"18th digit 4 decides although 19th is 9 (six)", 0x4075AB6353F7CED9ULL, 6, "3.467117E+002"},
    // 3.90368499999999994578420...e-4
    {"18th digit 4 decides although 19th is 9 (five)", 0x3F39954BF0DE12DFULL, 5, "3.90368E-004"},
    // 9.99999999999999998819309...e-15
    {"17 nines then 8 carry in the first rounding", 0x3D06849B86A12B9BULL, 16, "1.0000000000000000E-014"},

    // Zero, the subnormal and normal limits, the largest double.
    // 0
    {"zero", 0x0000000000000000ULL, 6, "0.000000E+000"},
    // 0
    {"zero with five decimals", 0x0000000000000000ULL, 5, "0.00000E+000"},
    // -0
    {"negative zero has no sign", 0x8000000000000000ULL, 6, "0.000000E+000"},
    // -0
    {"negative zero with five decimals", 0x8000000000000000ULL, 5, "0.00000E+000"},
    // 4.94065645841246544176568...e-324
    {"smallest subnormal", 0x0000000000000001ULL, 6, "4.940656E-324"},
    // 4.94065645841246544176568...e-324
    {"smallest subnormal, sixteen decimals", 0x0000000000000001ULL, 16, "4.9406564584124654E-324"},
    // -4.94065645841246544176568...e-324
    {"negative smallest subnormal", 0x8000000000000001ULL, 5, "-4.94066E-324"},
    // 2.22507385850720088902458...e-308
    {"largest subnormal", 0x000FFFFFFFFFFFFFULL, 6, "2.225074E-308"},
    // 2.22507385850720088902458...e-308
    {"largest subnormal, sixteen decimals", 0x000FFFFFFFFFFFFFULL, 16, "2.2250738585072009E-308"},
    // 2.22507385850720138309023...e-308
    {"smallest normal", 0x0010000000000000ULL, 6, "2.225074E-308"},
    // 2.22507385850720138309023...e-308
    {"smallest normal, sixteen decimals", 0x0010000000000000ULL, 16, "2.2250738585072014E-308"},
    // 1.79769313486231570814527...e308
    {"largest double", 0x7FEFFFFFFFFFFFFFULL, 6, "1.797693E+308"},
    // 1.79769313486231570814527...e308
    {"largest double, sixteen decimals", 0x7FEFFFFFFFFFFFFFULL, 16, "1.7976931348623157E+308"},
    // -1.79769313486231570814527...e308
    {"negative largest double", 0xFFEFFFFFFFFFFFFFULL, 5, "-1.79769E+308"},

    // Powers of ten, exact and inexact.
    // 1.00000000000000002505909...e-300
    {"1e-300", 0x01A56E1FC2F8F359ULL, 6, "1.000000E-300"},
    // 1.00000000000000001999189...e-100
    {"1e-100", 0x2B2BFF2EE48E0530ULL, 5, "1.00000E-100"},
    // 1.00000000000000003643219...e-10
    {"1e-10", 0x3DDB7CDFD9D7BDBBULL, 6, "1.000000E-010"},
    // 1.00000000000000008180305...e-5
    {"1e-5", 0x3EE4F8B588E368F1ULL, 6, "1.000000E-005"},
    // 1.00000000000000005551115...e-1
    {"0.1, sixteen decimals", 0x3FB999999999999AULL, 16, "1.0000000000000001E-001"},
    // 1e0
    {"1", 0x3FF0000000000000ULL, 6, "1.000000E+000"},
    // 1e10
    {"1e10", 0x4202A05F20000000ULL, 5, "1.00000E+010"},
    // 1e22
    {"1e22 exact", 0x4480F0CF064DD592ULL, 6, "1.000000E+022"},
    // 1e22
    {"1e22 exact, sixteen decimals", 0x4480F0CF064DD592ULL, 16, "1.0000000000000000E+022"},
    // 9.9999999999999991611392e22
    {"1e23 lies below", 0x44B52D02C7E14AF6ULL, 6, "1.000000E+023"},
    // 9.9999999999999991611392e22
    {"1e23 lies below, sixteen decimals", 0x44B52D02C7E14AF6ULL, 16, "9.9999999999999992E+022"},
    // 1.00000000000000001590289...e100
    {"1e100", 0x54B249AD2594C37DULL, 6, "1.000000E+100"},
    // 1.00000000000000005250476...e300
    {"1e300", 0x7E37E43C8800759CULL, 6, "1.000000E+300"},
    // 9.007199254740994e15
    {"2^53 + 2", 0x4340000000000001ULL, 16, "9.0071992547409940E+015"},

    // Signs and other precisions.
    // -1.50000000000000003800128...e-6
    {"negative 1.5e-6", 0xBEB92A737110E454ULL, 6, "-1.500000E-006"},
    // -1.23456780000000005542704...e-3
    {"negative 0.0012345678 with five decimals", 0xBF543A2714D82E74ULL, 5, "-1.23457E-003"},
    // 3.33659999999999986870606...e-5
    {"typical lap 3.3366e-5 seconds", 0x3F017E4F07C76C07ULL, 5, "3.33660E-005"},
    // 1.25e1
    {"no decimals: no point", 0x4029000000000000ULL, 0, "1E+001"},
    // 2.5e0
    {"no decimals: tie rounds up", 0x4004000000000000ULL, 0, "3E+000"},
    // 9.49999999999999955591079...e-1
    {"one decimal: 0.95 lies below", 0x3FEE666666666666ULL, 1, "9.5E-001"},

    // Values that are not finite.
    // infinity
    {"infinity", 0x7FF0000000000000ULL, 6, "INF"},
    // -infinity
    {"negative infinity", 0xFFF0000000000000ULL, 5, "-INF"},
    // NaN
    {"quiet NaN", 0x7FF8000000000000ULL, 6, "NAN"},
    // NaN
    {"negative quiet NaN", 0xFFF8000000000000ULL, 6, "NAN"},
    // NaN
    {"signalling NaN", 0x7FF0000000000001ULL, 5, "NAN"},
};
// Counted here because the header declares the table without a bound, so sizeof cannot be applied
// to it elsewhere.
const size_t kScientificCaseCount = sizeof kScientificCases / sizeof kScientificCases[0];

namespace {

// Long texts repeat the 8 bytes "ab：cdペ": a double-byte character starts at every index 8k + 2
// and 8k + 6, so cuts after 255 and 1023 bytes split one (its lead byte is at 254 or 1022).
char g_text_238[239], g_text_240[241], g_text_255[256], g_text_256[257], g_text_1010[1011],
    g_text_1023[1024], g_text_1024[1025];

// Fills the arrays by repeating one unit from index 0, so a shorter text is always the start of a
// longer one. That is why g_text_1023 can serve as the expected result of cutting g_text_1024, and
// g_text_255 as that of g_text_256.
bool fill_long_texts()
{
    // Exactly eight bytes and no terminator; the loop below adds one to each finished text.
    static const char unit[8] = {'a', 'b', '\x81', '\x46', 'c', 'd', '\x83', '\x79'};
    char* const texts[] = {g_text_238, g_text_240, g_text_255, g_text_256, g_text_1010,
                           g_text_1023, g_text_1024};
    // In the same order as texts, and each one less than its array's size, to leave room for the
    // terminator. 238 plus the 17 bytes of " sec:3.33660E-005" is 255, which just fits a buffer of
    // 256; 240 leaves room for 15 of them. 1010 leaves 13 bytes of a 1024 buffer: the colon's two
    // and "1.234568E-0".
    const size_t lengths[] = {238, 240, 255, 256, 1010, 1023, 1024};
    for (size_t t = 0; t < sizeof lengths / sizeof lengths[0]; ++t) {
        // Index 254 and index 1022 both give 6 modulo 8, the lead byte \x83, so a text of 255 or
        // 1023 bytes ends in half a character.
        for (size_t i = 0; i < lengths[t]; ++i)
            texts[t][i] = unit[i % 8];
        texts[t][lengths[t]] = '\0';
    }
    // The value carries no information. It exists so that the call can initialize a variable.
    return true;
}
// Runs the fill during static initialization. The case table stores just the arrays' addresses, so
// it does not matter that it is defined further down, but a check run from another file's static
// initializer could still find the texts empty.
const bool g_long_texts_filled = fill_long_texts();

// Seconds are kept as bit patterns, the same ones as in the scientific cases, and become a double
// just before the call under test.
const uint64_t kSeconds0_0012345678 = 0x3F543A2714D82E74ULL;
const uint64_t kSeconds3_3366e_5 = 0x3F017E4F07C76C07ULL;
const uint64_t kSeconds12_5 = 0x4029000000000000ULL;
const uint64_t kSeconds0_1 = 0x3FB999999999999AULL;
const uint64_t kSecondsInfinity = 0x7FF0000000000000ULL;
const uint64_t kSecondsZero = 0;

// Short names that keep the rows below readable, typed like the expected_result field they fill.
const uint32_t OK = FORMAT_OK, INVALID = FORMAT_INVALID_ARGUMENT,
               SHORT = FORMAT_INSUFFICIENT_BUFFER;

}  // namespace

// The args column must agree with the conversions in the format, because check_bounded_case passes
// exactly the arguments it names. Fields a case does not use are null or 0. Where expected is not
// null, expected_tail must be a string too, if only "", since the two are joined. An expected ""
// still demands a terminator in the first byte, whereas nullptr demands that no byte changes.
const BoundedCase kBoundedCases[] = {
    // Buffer sizes around the limits.
    {"size 0 writes nothing", 0, "abc", ARGS_NONE, nullptr, nullptr, 0, INVALID, nullptr, ""},
    {"size 0x80000000 writes nothing", 0x80000000u, "abc", ARGS_NONE, nullptr, nullptr, 0, INVALID,
     nullptr, ""},
    {"largest size_t writes nothing", (size_t)-1, "abc", ARGS_NONE, nullptr, nullptr, 0, INVALID,
     nullptr, ""},
    {"size 0x7FFFFFFF is accepted", 0x7FFFFFFFu, "abc", ARGS_NONE, nullptr, nullptr, 0, OK, "abc",
     ""},
    {"size 1 holds only the terminator", 1, "abc", ARGS_NONE, nullptr, nullptr, 0, SHORT, "", ""},
    {"empty text in size 1", 1, "", ARGS_NONE, nullptr, nullptr, 0, OK, "", ""},
    {"size 2 holds one byte", 2, "abc", ARGS_NONE, nullptr, nullptr, 0, SHORT, "a", ""},
    {"text exactly fitting", 4, "abc", ARGS_NONE, nullptr, nullptr, 0, OK, "abc", ""},
    {"text one byte too long", 3, "abc", ARGS_NONE, nullptr, nullptr, 0, SHORT, "ab", ""},

    // Conversions.
    {"null text prints (null)", 16, "[%s]", ARGS_TEXT, nullptr, nullptr, 0, OK, "[(null)]", ""},
    {"(null) is cut like any text", 4, "%s", ARGS_TEXT, nullptr, nullptr, 0, SHORT, "(nu", ""},
    {"high bytes copied unchanged", 16, "%s", ARGS_TEXT, CP932_COLON CP932_CIRCLE CP932_CROSS,
     nullptr, 0, OK, CP932_COLON CP932_CIRCLE CP932_CROSS, ""},
    {"high bytes in the format copied unchanged", 16, "\xFF" CP932_COLON "\x80", ARGS_NONE,
     nullptr, nullptr, 0, OK, "\xFF" CP932_COLON "\x80", ""},
    {"cut splits a double-byte character", 4, "%s" CP932_COLON "%s", ARGS_TEXT_TEXT, "ab", "cd", 0,
     SHORT, "ab\x81", ""},
    {"%% prints one percent sign", 8, "100%%", ARGS_NONE, nullptr, nullptr, 0, OK, "100%", ""},
    {"other conversions are literal bytes", 32, "%d %x %e %.6e %E %", ARGS_NONE, nullptr, nullptr,
     0, OK, "%d %x %e %.6e %E %", ""},
    {"%.E has no decimals", 16, "%.E", ARGS_SECONDS, nullptr, nullptr, kSeconds12_5, OK, "1E+001",
     ""},
    {"more than 16 decimals print 16", 32, "%.40E", ARGS_SECONDS, nullptr, nullptr, kSeconds0_1,
     OK, "1.0000000000000001E-001", ""},

    // The plug-ins' texts.
    {"filter line", 1024, "%s" CP932_COLON "%.6E(sec)", ARGS_TEXT_SECONDS, CP932_FILTER, nullptr,
     kSeconds0_0012345678, OK, CP932_FILTER CP932_COLON "1.234568E-003(sec)", ""},
    {"filter line exactly fitting", 29, "%s" CP932_COLON "%.6E(sec)", ARGS_TEXT_SECONDS,
     CP932_FILTER, nullptr, kSeconds0_0012345678, OK, CP932_FILTER CP932_COLON "1.234568E-003(sec)",
     ""},
    {"filter line one byte too long", 28, "%s" CP932_COLON "%.6E(sec)", ARGS_TEXT_SECONDS,
     CP932_FILTER, nullptr, kSeconds0_0012345678, SHORT, CP932_FILTER CP932_COLON "1.234568E-003(sec",
     ""},
    {"filter line with infinite seconds", 1024, "%s" CP932_COLON "%.6E(sec)", ARGS_TEXT_SECONDS,
     CP932_FILTER, nullptr, kSecondsInfinity, OK, CP932_FILTER CP932_COLON "INF(sec)", ""},
    {"status line", 1024, "%s" CP932_COLON "%s", ARGS_TEXT_TEXT, CP932_TARGET, CP932_CIRCLE, 0, OK,
     CP932_TARGET CP932_COLON CP932_CIRCLE, ""},
    {"lap title", 256, "%s sec:%.5E", ARGS_TEXT_SECONDS, CP932_LAP "2", nullptr, kSeconds3_3366e_5,
     OK, CP932_LAP "2 sec:3.33660E-005", ""},
    {"lap title with zero seconds", 256, "%s sec:%.5E", ARGS_TEXT_SECONDS, CP932_LAP "2", nullptr,
     kSecondsZero, OK, CP932_LAP "2 sec:0.00000E+000", ""},

    // Long texts in the plug-ins' buffers.
    {"1023-byte text in 1024 arrives whole", 1024, "%s", ARGS_TEXT, g_text_1023, nullptr, 0, OK,
     g_text_1023, ""},
    {"1024-byte text in 1024 loses its last byte", 1024, "%s", ARGS_TEXT, g_text_1024, nullptr, 0,
     SHORT, g_text_1023, ""},
    {"255-byte title in 256 arrives whole", 256, "%s", ARGS_TEXT, g_text_255, nullptr, 0, OK,
     g_text_255, ""},
    {"256-byte title in 256 loses its last byte", 256, "%s", ARGS_TEXT, g_text_256, nullptr, 0,
     SHORT, g_text_255, ""},
    {"long filter name cuts the seconds", 1024, "%s" CP932_COLON "%.6E(sec)", ARGS_TEXT_SECONDS,
     g_text_1010, nullptr, kSeconds0_0012345678, SHORT, g_text_1010, CP932_COLON "1.234568E-0"},
    {"long lap name exactly fitting", 256, "%s sec:%.5E", ARGS_TEXT_SECONDS, g_text_238, nullptr,
     kSeconds3_3366e_5, OK, g_text_238, " sec:3.33660E-005"},
    {"long lap name cuts the seconds", 256, "%s sec:%.5E", ARGS_TEXT_SECONDS, g_text_240, nullptr,
     kSeconds3_3366e_5, SHORT, g_text_240, " sec:3.33660E-0"},
};
const size_t kBoundedCaseCount = sizeof kBoundedCases / sizeof kBoundedCases[0];

// Takes a length instead of stopping at a terminator, so a zero byte inside the range shows as
// \x00.
std::string quoted_bytes(const char* bytes, size_t length)
{
    std::string text = "\"";
    for (size_t i = 0; i < length; ++i) {
        // Plain char may be signed. Without the cast 0x81 would be negative, fail the range test
        // for the wrong reason and print as FFFFFF81.
        unsigned char c = (unsigned char)bytes[i];
        // Quotes and backslashes are escaped as well, so that neither can be mistaken for the
        // closing quote or for the start of an escape.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text += (char)c;
        } else {
            // An escape is four characters and a terminator.
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02X", c);
            text += escape;
        }
    }
    return text + "\"";
}

namespace {

// Inlined, so that a value reaches the formatter by its bits alone: a double returned from a
// call would pass through the x87 stack, where a signalling NaN traps under a host's unmasked
// invalid-operation exception before the code under test ever sees it.
inline __attribute__((always_inline)) double double_from_bits(uint64_t bits)
{
    double value;
    // Copying the bytes keeps the sign of a zero and the payload of a NaN, and avoids reading an
    // integer through a double pointer, which the aliasing rules forbid.
    memcpy(&value, &bits, sizeof value);
    return value;
}

std::string hex32(uint32_t v)
{
    // "0x" and eight digits need 11 bytes with the terminator.
    char text[16];
    snprintf(text, sizeof text, "0x%08X", (unsigned)v);
    return text;
}

// First index from `from` on where buf differs from `poison`, or `size` if none does.
size_t first_written(const char* buf, size_t from, size_t size, char poison)
{
    // The bound is tested first, so buf[size] is never read.
    while (from < size && buf[from] == poison)
        ++from;
    return from;
}

// Compares buf with expected + terminator, then requires the rest of buf to hold `poison`.
std::string compare_text(const char* buf, size_t buf_size, const std::string& expected,
                         char poison)
{
    // Counts the terminator, so the memcmp below also requires the zero byte that c_str() puts
    // after the text.
    const size_t text_size = expected.size() + 1;
    // The size test comes first: with a text longer than the buffer, memcmp would read past the
    // buffer's end.
    if (text_size > buf_size || memcmp(buf, expected.c_str(), text_size) != 0) {
        // The formatter may have left no terminator at all, so the search is limited to the
        // buffer; reaching its end is reported as such.
        size_t shown = strnlen(buf, buf_size);
        return "expected " + quoted_bytes(expected.data(), expected.size()) + ", got " +
               quoted_bytes(buf, shown) + (shown == buf_size ? " (no terminator)" : "");
    }
    // Starts just behind the terminator. For "abc" that is index 4, and the index reported is
    // counted from the start of the buffer.
    size_t written = first_written(buf, text_size, buf_size, poison);
    if (written != buf_size)
        return "byte " + std::to_string(written) + " after the terminator was written";
    return "";
}

}  // namespace

std::string check_scientific_case(const ScientificCase& c)
{
    // The 16 extra bytes let a text that runs past SCIENTIFIC_TEXT_SIZE be seen and reported
    // instead of damaging the stack.
    char out[SCIENTIFIC_TEXT_SIZE + 16];
    memset(out, 0xCC, sizeof out);
    size_t length = format_scientific(out, double_from_bits(c.bits), c.decimals);
    std::string failure = compare_text(out, sizeof out, c.expected, (char)0xCC);
    // The returned length does not count the terminator. It is compared after the text, so that a
    // wrong text is reported as the first cause.
    if (failure.empty() && length != strlen(c.expected))
        failure = "returned length " + std::to_string(length) + ", text has " +
                  std::to_string(strlen(c.expected));
    // compare_text was given the enlarged buffer and accepts a text that reaches into the extra
    // bytes. This test is what holds the text and its terminator to SCIENTIFIC_TEXT_SIZE.
    if (failure.empty() && length + 1 > SCIENTIFIC_TEXT_SIZE)
        failure = "text of " + std::to_string(length) + " bytes overflows SCIENTIFIC_TEXT_SIZE";
    return failure;
}

std::string check_scientific_case_formatted(const ScientificCase& c)
{
    char format[16];
    // "%%" leaves one percent sign: six decimals give "<%.6E>", none give "<%.0E>".
    snprintf(format, sizeof format, "<%%.%dE>", c.decimals);
    char buf[64];
    memset(buf, '-', sizeof buf);
    // The brackets show that the conversion starts and ends where it should: infinity, for one,
    // must arrive as "<INF>".
    uint32_t result = bounded_format(buf, sizeof buf, format, double_from_bits(c.bits));
    std::string failure = compare_text(buf, sizeof buf, std::string("<") + c.expected + ">", '-');
    if (failure.empty() && result != FORMAT_OK)
        failure = "result " + hex32(result) + ", expected " + hex32(FORMAT_OK);
    // The format is put in front of a failure only, because any text that is not empty counts as
    // one.
    return failure.empty() ? failure : std::string(format) + ": " + failure;
}

std::string check_bounded_case(const BoundedCase& c)
{
    // Claimed sizes beyond the real buffer are only used where the text is short.
    const size_t kRealMax = 2048, kGuard = 64;
    // Static, so shared by all calls: two threads must not run this check at once. Each call
    // poisons again the part it will inspect.
    static char buf[kRealMax + kGuard];
    // The part that is poisoned and inspected: size 4 gives 68 bytes, size 0 the 64 guard bytes
    // alone, and 0x7FFFFFFF is capped to 2048 + 64. A new case claiming more than 2048 must have a
    // text that ends well inside the buffer.
    const size_t real_size = (c.size < kRealMax ? c.size : kRealMax) + kGuard;
    memset(buf, '-', real_size);

    const double seconds = double_from_bits(c.seconds_bits);
    uint32_t result = 0;
    // The arguments of a call are fixed in the source, so each combination needs a call of its
    // own. A new BoundedArgs value needs a branch here, or the formatter is not called and result
    // stays 0.
    switch (c.args) {
    case ARGS_NONE: result = bounded_format(buf, c.size, c.format); break;
    case ARGS_TEXT: result = bounded_format(buf, c.size, c.format, c.text1); break;
    case ARGS_TEXT_TEXT: result = bounded_format(buf, c.size, c.format, c.text1, c.text2); break;
    case ARGS_TEXT_SECONDS: result = bounded_format(buf, c.size, c.format, c.text1, seconds); break;
    case ARGS_SECONDS: result = bounded_format(buf, c.size, c.format, seconds); break;
    }

    std::string failure;
    if (c.expected == nullptr) {
        // Looks from byte 0, since a rejected size must not even produce a terminator.
        size_t written = first_written(buf, 0, real_size, '-');
        if (written != real_size)
            failure = "byte " + std::to_string(written) + " was written";
    } else {
        // Given real_size and not c.size, so the bytes behind the claimed buffer are checked too:
        // for "abc" in size 4, bytes 4 to 67 must still hold '-'.
        failure = compare_text(buf, real_size, std::string(c.expected) + c.expected_tail, '-');
    }
    // Tested even when the text was wrong. Both findings are then joined by "; ", as a wrong
    // result often explains the wrong text.
    if (result != c.expected_result)
        failure += (failure.empty() ? "" : "; ") + std::string("result ") + hex32(result) +
                   ", expected " + hex32(c.expected_result);
    return failure;
}

std::string check_bounded_size_sweep()
{
    // The text written out by hand: 1 + 2 + 2 + 1 + 12 + 1 + 2 + 1 = 22 bytes. "ab" is a separate
    // literal because both letters are hex digits and would join the colon's last escape.
    const char* const kFull = "x" CP932_COLON "ab" "y" "1.25000E+001" "(" CP932_CROSS ")";
    const size_t full_length = strlen(kFull);
    const double seconds = double_from_bits(kSeconds12_5);
    // Sizes 1 to 25. Starting at 1 keeps size - 1 below from wrapping around; size 0 has its own
    // row in kBoundedCases.
    for (size_t size = 1; size <= full_length + 3; ++size) {
        // Larger than the largest size tried, so there are always poisoned bytes behind the limit
        // given to the formatter.
        char buf[64];
        memset(buf, '-', sizeof buf);
        // Text, number and text in turn, so the limit falls in every kind of piece: in literal
        // bytes, inside the seconds and, at size 3, between the two bytes of the colon.
        uint32_t result = bounded_format(buf, size, "x%sy%.5E(%s)", CP932_COLON "ab", seconds,
                                         CP932_CROSS);
        // One byte is kept for the terminator. Size 22 must give the first 21 bytes and
        // FORMAT_INSUFFICIENT_BUFFER; size 23 is the first that holds all 22.
        const bool fits = full_length <= size - 1;
        std::string failure =
            compare_text(buf, sizeof buf, std::string(kFull, fits ? full_length : size - 1), '-');
        const uint32_t expected_result = fits ? FORMAT_OK : FORMAT_INSUFFICIENT_BUFFER;
        if (failure.empty() && result != expected_result)
            failure = "result " + hex32(result) + ", expected " + hex32(expected_result);
        // Stops at the first size that fails and names it, as the cases of the sweep have no names
        // of their own.
        if (!failure.empty())
            return "size " + std::to_string(size) + ": " + failure;
    }
    return "";
}
