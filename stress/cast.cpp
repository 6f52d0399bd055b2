// The cast of the stress run: the seeded randomness, the in-process test filters with their
// callbacks and names, and the file names of the lap copies.
#include <stdio.h>

#include "common/seconds_text.h"
#include "stress/stress.h"

namespace stress {

// splitmix64: small and the same on every platform, so that a seed replays a run exactly.
uint64_t g_rng;

uint64_t next_random()
{
    uint64_t z = (g_rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t below(uint32_t n) { return n ? (uint32_t)(next_random() % n) : 0; }
bool chance(uint32_t in, uint32_t of) { return below(of) < in; }

std::vector<Call> g_calls;
volatile bool g_recording = true;

int builtin_result(int k)
{
    static const int results[] = {1, 0, -7, 1};
    return results[k % 4];
}

template <int K>
int HOST_CDECL builtin_proc(FilterRecord* filter, ProcRecord*)
{
    if (g_recording) g_calls.push_back(Call{K, filter});
    return builtin_result(K);
}

FuncProc g_party_proc[kParties];
FuncProc volatile g_party_saved[kParties];
volatile bool g_party_chains[kParties];

// A party that chains calls what it saved with the same arguments and hands its result on.
template <int P>
int HOST_CDECL party_proc(FilterRecord* filter, ProcRecord* proc)
{
    if (g_recording) g_calls.push_back(Call{party_call(P), filter});
    FuncProc saved = g_party_saved[P];
    return g_party_chains[P] && saved ? saved(filter, proc) : kPartyResult;
}

template <int... K>
void fill_procs(std::integer_sequence<int, K...>)
{
    ((g_builtin_proc[K] = &builtin_proc<K>), ...);
}

template <int... P>
void fill_party_procs(std::integer_sequence<int, P...>)
{
    ((g_party_proc[P] = &party_proc<P>), ...);
}

// Display-name lengths at every limit: chainlap's 128-byte name buffer, its 256-byte title, and
// hookwatch's 1024-byte text (a reading adds 21 bytes to the name, the status line 4). -1: null.
const int kNameLengths[kBuiltins] = {
    4, 0, 1, 2, 126, 127, 128, 255, 256, 1000, 1001, 1002, 1003, 1004, 1009, 1010,
    1019, 1020, 1021, 1022, 1023, 1024, 1025, 1500, 4000, 5, 6, 7, 8, 9, 10, -1,
};
bool builtin_has_proc(int k) { return k != 3 && k != 26; }

FilterRecord g_builtin[kBuiltins];
std::string g_builtin_name[kBuiltins];
FuncProc g_builtin_proc[kBuiltins];

void make_builtins()
{
    fill_procs(std::make_integer_sequence<int, kBuiltins>());
    fill_party_procs(std::make_integer_sequence<int, kParties>());
    for (int k = 0; k < kBuiltins; ++k) {
        // Double-byte characters after a short tag, so that cuts can split one.
        std::string name = "T" + std::to_string(k) + "-";
        while (name.size() < 4000) name += "\x83\x79";
        if (kNameLengths[k] >= 0) name.resize(kNameLengths[k]);
        g_builtin_name[k] = name;
        FilterRecord r = {};
        r.display_name = kNameLengths[k] >= 0 ? g_builtin_name[k].c_str() : nullptr;
        r.func_proc = builtin_has_proc(k) ? g_builtin_proc[k] : nullptr;
        g_builtin[k] = r;
    }
}


// Bytes a generated stem may hold: they survive the file system and the ANSI path functions under
// code pages 1252 and 932 alike (0xA1-0xDF are single bytes in both).
const char kStemBytes[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-~!#$%&'()+,;=@[]^`{}"
    "\xA1\xA5\xB1\xB2\xC0\xC9\xD0\xDF";

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

std::string lap_display(const std::string& file)
{
    std::string stem = file.substr(0, file.rfind('.'));
    return stem.empty() ? kLapBaseName : kLapBaseName + stem.back();
}

// The copies' names: the usual ones, then random stems, unique without letter case, and none
// that the start point's lookup (which ignores letter case) could take for "chainlap.auf".
std::vector<std::string> make_lap_names()
{
    std::vector<std::string> names = {
        "chainlap1.auf",    "chainlap2.auf", "chainlap10.auf",        "chainlap20.auf",
        "chainlap_end.auf", ".auf",          "chainlap\x83\x79.auf",  "chainlap.auf.auf",
        "lap.1.auf",        "a b.auf",       "chainlap\xB1.AUF",      "x.Auf",
    };
    const char* const extensions[] = {".auf", ".auf", ".auf", ".AUF", ".Auf"};
    while (names.size() < kLapFiles) {
        std::string stem;
        size_t length = 1 + below(below(4) == 0 ? 60 : 12);
        for (size_t i = 0; i < length; ++i) stem += kStemBytes[below(sizeof kStemBytes - 1)];
        if (below(8) == 0) stem += "." + std::to_string(below(100));
        std::string name = stem + extensions[below(5)];
        bool clash = lower(name) == "chainlap.auf" || lower(name) == "hookwatch.auf";
        for (const std::string& n : names) clash = clash || lower(n) == lower(name);
        if (!clash) names.push_back(name);
    }
    return names;
}

std::string printable(const std::string& bytes)
{
    std::string out;
    char b[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += (char)c;
        } else {
            snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

std::string scientific(double value, int decimals)
{
    char text[SCIENTIFIC_TEXT_SIZE];
    format_scientific(text, value, decimals);
    return text;
}

std::string cut(const std::string& text, size_t limit)
{
    return text.size() > limit ? text.substr(0, limit) : text;
}

std::string name_of(const FilterRecord* record)
{
    return record->display_name ? std::string(record->display_name) : std::string("(null)");
}

HMODULE module_of(const void* address)
{
    HMODULE m = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)address, &m))
        return nullptr;
    return m;
}

bool code_present(const void* address)
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(address, &info, sizeof info)) return false;
    return info.State == MEM_COMMIT && !(info.Protect & (PAGE_NOACCESS | PAGE_GUARD));
}

std::wstring module_file_wide(HINSTANCE instance)
{
    wchar_t path[1024];
    DWORD n = GetModuleFileNameW(instance, path, 1024);
    return std::wstring(path, n);
}

}  // namespace stress
