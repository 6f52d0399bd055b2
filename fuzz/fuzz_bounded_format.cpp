// libFuzzer target: bounded_format with any buffer size, formats built from the plug-ins' real
// pieces and arbitrary bytes, and "%s" texts of any bytes. An independent model of the format
// gives the untruncated text; the buffer sits between poisoned guards, so AddressSanitizer
// reports any access outside it, and sentinel bytes show what was written inside.
//
// Input: a size byte and its operands (see read_size_choice), then pieces until the input ends,
// each an op byte and its operands (see append_piece). Missing bytes read as zero.
#include <sanitizer/asan_interface.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/seconds_text.h"
#include "fuzz/fuzz_check.h"
#include "tests/cases/scientific_reference.h"

namespace {

// Conversions per call: the plug-ins use two; every sequence of kinds up to this is instantiated.
const int kMaxArgs = 8;
// Longest format and "%s" text built; together they keep the untruncated text below kExactLimit.
const size_t kMaxFormat = 1 << 16;
const size_t kMaxText = 1 << 14;
// Buffers up to this size are allocated whole; above it only the text and terminator are, which
// is all bounded_format may touch ("nothing is written after the terminator").
const size_t kExactLimit = 1 << 20;
static_assert(kMaxFormat + kMaxArgs * kMaxText + kMaxArgs * SCIENTIFIC_TEXT_SIZE < kExactLimit,
              "the untruncated text must fit a buffer of kExactLimit bytes");
// Poisoned bytes on each side of the buffer; a multiple of 8 keeps the buffer's start aligned to
// AddressSanitizer's granule, and its end is tracked to the byte.
const size_t kGuard = 64;
const unsigned char kSentinel = '-';

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at;

    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t little_endian(int count)
    {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i)
            v |= (uint64_t)byte() << (8 * i);
        return v;
    }
    double bits_as_double()
    {
        const uint64_t bits = little_endian(8);
        double value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }
};

// Sizes where a mistake would show: the plug-ins' buffers, the limit 0x7FFFFFFF and past it, and
// 64-bit sizes whose low 32 bits alone look valid (0x100000001 would pass as 1).
const uint64_t kEdgeSizes[] = {
    0,           1,           2,           3,           255,         256,
    257,         1023,        1024,        1025,        0x7FFFFFFE,  0x7FFFFFFF,
    0x80000000,  0x80000001,  0xFFFFFFFF,  0x100000000, 0x100000001, 0x17FFFFFFF,
    0x8000000000000000, 0xFFFFFFFFFFFFFFFF,
};
const size_t kEdgeSizeCount = sizeof kEdgeSizes / sizeof kEdgeSizes[0];

enum SizeKind { SIZE_FIXED, SIZE_AROUND_TEXT, SIZE_NULL_BUFFER, SIZE_NULL_FORMAT };

struct SizeChoice {
    SizeKind kind;
    uint64_t size;  // SIZE_AROUND_TEXT: a signed offset from the untruncated length
};

SizeChoice read_size_choice(Reader* in)
{
    switch (in->byte() % 8) {
    case 0: return {SIZE_FIXED, in->byte()};
    case 1: return {SIZE_FIXED, in->little_endian(2)};
    case 2: return {SIZE_FIXED, kEdgeSizes[in->byte() % kEdgeSizeCount]};
    case 3:
    case 4: return {SIZE_AROUND_TEXT, (uint64_t)(int64_t)(int8_t)in->byte()};
    case 5: return {SIZE_FIXED, in->little_endian(8)};
    case 6: return {SIZE_NULL_BUFFER, in->byte()};
    default: return {SIZE_NULL_FORMAT, in->byte()};
    }
}

// What the fuzzer builds: the format, and the arguments its conversions take in order.
struct Build {
    std::string format;
    std::vector<std::string> texts;   // "%s" arguments in order of the conversions that take them
    std::vector<bool> text_is_null;
    std::vector<double> values;       // "%.NE" arguments, likewise
};

// Bytes of the input up to `count`, without NULs, which would end the text early.
std::string read_bytes(Reader* in, size_t count)
{
    std::string bytes;
    for (size_t i = 0; i < count && !in->done(); ++i) {
        const char c = (char)in->byte();
        if (c != '\0')
            bytes += c;
    }
    return bytes;
}

void push_text(Build* b, const std::string& text, bool is_null)
{
    b->texts.push_back(text);
    b->text_is_null.push_back(is_null);
}

// Formats that are near a conversion, or are one in a less common spelling.
const char* const kNearConversions[] = {
    "%.",   "%.5",   "%.6e",  "%5E",    "%E",     "%.16",          "%l",   "%d",
    "%.E",  "%.06E", "%.16E", "%.017E", "%.99E",  "%.4294967302E", "%S",   "%-s",
    "%.5%", "%.5s",  "% s",   "%.-5E",  "%.0E",   "%.1E",          "%.9E", "%.15E",
};
const size_t kNearConversionCount = sizeof kNearConversions / sizeof kNearConversions[0];

// The plug-ins' formats, each with the arguments it takes.
const char* const kPluginFormats[] = {
    "%s" "\x81\x46" "%.6E(sec)",  // hookwatch's reading: display name, full-width colon, seconds
    "%s sec:%.5E",                // chainlap's lap title
    "%s" "\x81\x46" "%s",         // hookwatch's status line: name and a mark
};
const size_t kPluginFormatCount = sizeof kPluginFormats / sizeof kPluginFormats[0];

void append_piece(Reader* in, Build* b)
{
    switch (in->byte() % 16) {
    case 0: b->format += read_bytes(in, in->byte()); break;
    case 1: {
        const std::string unit = read_bytes(in, in->byte());
        const int repeat = in->byte() % 64 + 1;
        std::string text;
        for (int i = 0; i < repeat && text.size() + unit.size() <= kMaxText; ++i)
            text += unit;
        b->format += "%s";
        push_text(b, text, false);
        break;
    }
    case 2:
        b->format += "%s";
        push_text(b, "", true);
        break;
    case 3:
        b->format += "%.6E";
        b->values.push_back(in->bits_as_double());
        break;
    case 4:
        b->format += "%.5E";
        b->values.push_back(in->bits_as_double());
        break;
    case 5: {
        const uint8_t n = in->byte();
        b->format += "%.";
        b->format.append(in->byte() % 4, '0');
        b->format += std::to_string(n) + "E";
        b->values.push_back(in->bits_as_double());
        break;
    }
    case 6: b->format += "%%"; break;
    case 7: {
        b->format += '%';
        const char c = (char)in->byte();
        if (c != '\0')
            b->format += c;
        break;
    }
    case 8: b->format += "\x81\x46"; break;  // full-width colon
    case 9: b->format += "(sec)"; break;
    case 10: b->format += " sec:"; break;
    case 11: b->format += in->byte() % 2 ? "\x81\x9B" : "\x81\x7E"; break;  // circle, cross
    case 12: b->format += kNearConversions[in->byte() % kNearConversionCount]; break;
    case 13: {
        const char c = (char)in->byte();
        const size_t count = in->little_endian(2) % 4097;
        if (c != '\0')
            b->format.append(count, c);
        break;
    }
    case 14: b->format += kPluginFormats[in->byte() % kPluginFormatCount]; break;
    default:
        // Arguments alone, for conversions that pieces form together (a '%' and a following 's').
        if (in->byte() % 2)
            push_text(b, read_bytes(in, in->byte()), false);
        else
            b->values.push_back(in->bits_as_double());
        break;
    }
}

struct Arg {
    bool is_text;
    const char* text;
    double value;
};

// The untruncated text, by the rules of the header written out anew, and the arguments in the
// order the conversions take them. Stops before a conversion beyond kMaxArgs, cutting the format.
std::string model_text(Build* b, std::vector<Arg>* args)
{
    std::string out;
    size_t next_text = 0, next_value = 0;
    const std::string& f = b->format;
    size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            out += f[i++];
            continue;
        }
        const char next = i + 1 < f.size() ? f[i + 1] : '\0';
        size_t end = 0;  // one past the conversion, 0 if there is none
        int decimals = 0;
        bool is_text = false;
        if (next == 's') {
            is_text = true;
            end = i + 2;
        } else if (next == '.') {
            size_t j = i + 2;
            uint64_t n = 0;
            for (; j < f.size() && f[j] >= '0' && f[j] <= '9'; ++j)
                n = n > 1000 ? n : n * 10 + (uint64_t)(f[j] - '0');
            if (j < f.size() && f[j] == 'E') {
                end = j + 1;
                decimals = n > FORMAT_MAX_DECIMALS ? FORMAT_MAX_DECIMALS : (int)n;
            }
        } else if (next == '%') {
            out += '%';
            i += 2;
            continue;
        }
        if (end == 0) {
            out += '%';  // not a conversion: an ordinary byte
            ++i;
            continue;
        }
        if (args->size() == (size_t)kMaxArgs) {
            b->format.resize(i);
            break;
        }
        Arg arg = {is_text, nullptr, 0.0};
        if (is_text) {
            static const std::string kEmpty;
            const bool have = next_text < b->texts.size();
            const bool is_null = have && b->text_is_null[next_text];
            arg.text = is_null ? nullptr : (have ? b->texts[next_text] : kEmpty).c_str();
            out += is_null ? "(null)" : arg.text;
            ++next_text;
        } else {
            arg.value = next_value < b->values.size() ? b->values[next_value] : 0.0;
            out += reference_text(arg.value, decimals);
            ++next_value;
        }
        args->push_back(arg);
        i = end;
    }
    return out;
}

struct Call {
    char* buf;
    size_t size;
    const char* format;
    const Arg* args;
    size_t count;
};

// Passes args[N ..] with their real types: a variadic call needs them at compile time, so every
// sequence of text and double arguments up to kMaxArgs has its own instantiation.
template <size_t N, typename... Passed>
uint32_t call_bounded_format(const Call& c, Passed... passed)
{
    if constexpr (N == (size_t)kMaxArgs) {
        return bounded_format(c.buf, c.size, c.format, passed...);
    } else {
        if (N == c.count)
            return bounded_format(c.buf, c.size, c.format, passed...);
        if (c.args[N].is_text)
            return call_bounded_format<N + 1>(c, passed..., c.args[N].text);
        return call_bounded_format<N + 1>(c, passed..., c.args[N].value);
    }
}

const char* result_name(uint32_t result)
{
    switch (result) {
    case FORMAT_OK: return "FORMAT_OK";
    case FORMAT_INVALID_ARGUMENT: return "FORMAT_INVALID_ARGUMENT";
    case FORMAT_INSUFFICIENT_BUFFER: return "FORMAT_INSUFFICIENT_BUFFER";
    default: return "an unknown code";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in = {data, size, 0};
    const SizeChoice choice = read_size_choice(&in);
    Build b;
    while (!in.done() && b.format.size() < kMaxFormat)
        append_piece(&in, &b);
    if (b.format.size() > kMaxFormat)
        b.format.resize(kMaxFormat);

    std::vector<Arg> args;
    const std::string text = model_text(&b, &args);

    uint64_t wanted_size = choice.size;
    if (choice.kind == SIZE_AROUND_TEXT)
        wanted_size = text.size() + 1 + (int64_t)choice.size;  // offsets -128 .. 127 from whole
    const size_t buffer_size = (size_t)wanted_size;
    const bool valid = buffer_size >= 1 && buffer_size <= FORMAT_MAX_SIZE &&
                       choice.kind != SIZE_NULL_BUFFER;

    // The bytes bounded_format may touch: none for invalid arguments, the whole buffer up to
    // kExactLimit, and beyond that the text and its terminator.
    size_t accessible = 0;
    if (valid)
        accessible = buffer_size <= kExactLimit ? buffer_size : text.size() + 1;
    const size_t block_size = kGuard + accessible + kGuard;
    unsigned char* block = (unsigned char*)malloc(block_size);
    memset(block, kSentinel, block_size);
    char* buf = (char*)block + kGuard;
    ASAN_POISON_MEMORY_REGION(block, kGuard);
    ASAN_POISON_MEMORY_REGION(block + kGuard + accessible, kGuard);

    const char* format = choice.kind == SIZE_NULL_FORMAT ? nullptr : b.format.c_str();
    const Call call = {choice.kind == SIZE_NULL_BUFFER ? nullptr : buf, buffer_size, format,
                       args.data(), args.size()};
    const uint32_t result = call_bounded_format<0>(call);
    ASAN_UNPOISON_MEMORY_REGION(block, block_size);

    char what[160];
    snprintf(what, sizeof what,
             "size %llu (0x%llx), %zu-byte format, %zu arguments, untruncated %zu bytes",
             (unsigned long long)wanted_size, (unsigned long long)wanted_size, b.format.size(),
             args.size(), text.size());

    // Expected result and the bytes that must be in the buffer: text prefix and terminator.
    uint32_t expected_result;
    size_t written = 0;  // bytes of the text expected before the terminator
    bool terminated = false;
    if (!valid) {
        expected_result = FORMAT_INVALID_ARGUMENT;
    } else if (format == nullptr) {
        expected_result = FORMAT_INVALID_ARGUMENT;
        terminated = true;
    } else if (text.size() <= buffer_size - 1) {
        expected_result = FORMAT_OK;
        written = text.size();
        terminated = true;
    } else {
        expected_result = FORMAT_INSUFFICIENT_BUFFER;
        written = buffer_size - 1;
        terminated = true;
    }

    if (result != expected_result)
        fuzz_fail(what, "result 0x%08X (%s), expected 0x%08X (%s)", result, result_name(result),
                  expected_result, result_name(expected_result));
    if (terminated) {
        fuzz_expect_bytes(what, text.data(), written, buf, strnlen(buf, written + 1));
        if (buf[written] != '\0')
            fuzz_fail(what, "byte %zu is 0x%02X, expected the terminator", written,
                      (unsigned char)buf[written]);
    }
    const size_t untouched_from = terminated ? written + 1 : 0;
    for (size_t i = untouched_from; i < accessible; ++i) {
        if ((unsigned char)buf[i] != kSentinel)
            fuzz_fail(what, "byte %zu past the terminator was written (0x%02X)", i,
                      (unsigned char)buf[i]);
    }
    for (size_t i = 0; i < kGuard; ++i) {
        if (block[i] != kSentinel || block[kGuard + accessible + i] != kSentinel)
            fuzz_fail(what, "a guard byte outside the buffer was written");
    }
    free(block);
    return 0;
}
