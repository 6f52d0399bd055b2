// The stress mode: a seeded random walk through everything a host can do to hookwatch.auf and
// chainlap.auf (its start point and up to 100 lap copies) and to in-process test filters: loads
// and unloads, host messages, another party's writes into the records, saving and counter
// frequencies, and processing passes against a scripted counter. A model of what each plug-in
// must do predicts every record word, callback call, counter read, title and text-box text, and
// every step is checked against it. The same seed, passes and loads replay the same run.
#include "refhost/stress.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "common/seconds_text.h"
#include "refhost/refhost.h"
#include "tests/cases/plugin_texts.h"

namespace {

const char kUsage[] =
    "usage: refhost --stress [--seed S] [--passes N] [--loads M] [--trace-from STEP]\n"
    "                        [--until STEP]\n"
    "  --seed S          seed of the walk (default 1); the same seed, passes and loads replay it\n"
    "  --passes N        processing passes to run at least (default 100000)\n"
    "  --loads M         load and unload cycles of .auf modules at least (default 1000)\n"
    "  --trace-from K    print every step from step K on\n"
    "  --until K         end the walk after step K (with the same options, a replay up to K)\n";

const long kDefaultPasses = 100000;
const long kDefaultLoads = 1000;
const long kMaxReports = 40;  // failures printed in full; the rest are only counted

// --- texts, in code page 932 ----------------------------------------------------------------------

using plugin_texts::kColon;
using plugin_texts::kHasProc;
using plugin_texts::kHookwatchName;
using plugin_texts::kLapBaseName;
using plugin_texts::kNoProc;
using plugin_texts::kWarning;
const UINT kWarningStyle = 0x1030;
const DWORD kStatusStyle = 0x50800800;
const int kStatusId = 2234;
const size_t kStatusLimit = 1023;   // hookwatch's 1024-byte text buffer less its terminator
const size_t kTitleLimit = 255;     // chainlap's 256-byte title buffer less its terminator
const size_t kDisplayNameSize = 128;

// --- randomness -----------------------------------------------------------------------------------

// splitmix64: small and the same on every platform, so that a seed replays a run exactly.
uint64_t g_rng;

uint64_t next_random()
{
    uint64_t z = (g_rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// 0 .. n-1; the modulo bias is below 2^-32 for the small n used here.
uint32_t below(uint32_t n) { return n ? (uint32_t)(next_random() % n) : 0; }
bool chance(uint32_t in, uint32_t of) { return below(of) < in; }

// --- in-process test filters ------------------------------------------------------------------------

// Every test filter has a callback of its own, so that a pass shows which callback ran for which
// record: a saved callback put back into the wrong record shows up as a foreign call.
enum { kBuiltins = 32, kOtherCallback = -1, kOtherResult = 77 };

struct Call {
    int callback;  // test filter number, or kOtherCallback
    FilterRecord* record;
};
std::vector<Call> g_calls;

int builtin_result(int k)
{
    static const int results[] = {1, 0, -7, 1};
    return results[k % 4];
}

template <int K>
int HOST_CDECL builtin_proc(FilterRecord* filter, ProcRecord*)
{
    g_calls.push_back(Call{K, filter});
    return builtin_result(K);
}

// The other party's callback, written into a hooked record behind hookwatch's back.
int HOST_CDECL other_proc(FilterRecord* filter, ProcRecord*)
{
    g_calls.push_back(Call{kOtherCallback, filter});
    return kOtherResult;
}

template <int... K>
void fill_procs(FuncProc* procs, std::integer_sequence<int, K...>)
{
    ((procs[K] = &builtin_proc<K>), ...);
}

// Display-name lengths at every limit: chainlap's 128-byte name buffer, its 256-byte title, and
// hookwatch's 1024-byte text (a reading adds 21 bytes to the name, the status line 4). -1: null.
const int kNameLengths[kBuiltins] = {
    4, 0, 1, 2, 126, 127, 128, 255, 256, 1000, 1001, 1002, 1003, 1004, 1009, 1010,
    1019, 1020, 1021, 1022, 1023, 1024, 1025, 1500, 4000, 5, 6, 7, 8, 9, 10, -1,
};
// Test filters without a processing callback: hookwatch shows "×" and hooks nothing.
bool builtin_has_proc(int k) { return k != 3 && k != 26; }

FilterRecord g_builtin[kBuiltins];
std::string g_builtin_name[kBuiltins];
FuncProc g_builtin_proc[kBuiltins];

void make_builtins()
{
    fill_procs(g_builtin_proc, std::make_integer_sequence<int, kBuiltins>());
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

// --- lap file names -----------------------------------------------------------------------------

enum { kLapFiles = 100 };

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

// A lap point's display name from its file name: the base name and the stem's last byte.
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

// Bytes outside printable ASCII as \xNN, for the report.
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

// --- the model ------------------------------------------------------------------------------------

enum Kind { BUILTIN, HOOKWATCH, START, LAP };

// One filter of the chain as the checker expects it.
struct Slot {
    long uid;  // serial number: a host record's address can come back for a later filter
    Kind kind;
    int id;                // test filter number or lap file number
    FilterRecord* record;  // the host's record
    HMODULE module;        // the .auf module; the program's own for a test filter
    FuncProc own;          // the word as loaded: the filter's own callback
    FuncProc word;         // what the word must hold now
    bool enabled;
    bool replaced;  // the other party's callback is in the word
    bool planted;   // the other party left hookwatch's measuring callback in an unhooked record
    std::string title;  // expected window title
    std::string why;    // how a foreign callback came into the word, for the report
};

struct LapFile {
    std::string name;
    std::string display;
    bool loaded;
    bool clock;        // found the start point's clock, and holds a reference on its module
    double frequency;  // ticks per second taken at its startup
};

struct StartPoint {
    bool mapped;  // in the chain or held by lap points
    HMODULE module;
    FuncProc start_proc;
    bool armed;
    int64_t start_count;
};

struct Hookwatch {
    bool loaded;
    HMODULE module;
    FuncProc measuring;
    bool hooked;
    int32_t hooked_index;
    FuncProc saved;
    long hooked_uid;  // the hooked filter's serial number (records are reused after a removal)
    std::string hooked_what;  // the hooked filter, for the report
    int32_t track;
    HWND box;
    std::string box_text;
    std::vector<std::pair<HWND, std::string>> old_boxes;  // earlier text boxes and their texts
};

struct Stats {
    long steps, passes, saving_passes, cycles, lap_cycles, start_cycles, hookwatch_cycles;
    long hooks, warnings, window_readies, failed_creations, replaced, planted;
    long hooked_removed, hooked_moved, hookwatch_unloaded_hooked, start_unloaded_under_laps;
    long passes_after_hooked_unload, passes_after_start_unload, restarts, shutdown_unloads;
    long repairs;
    long lap_calls, start_captures, measured_calls, most_laps;
};

struct Options {
    uint64_t seed = 1;
    long passes = kDefaultPasses;
    long loads = kDefaultLoads;
    long trace_from = -1;
    long until = -1;
};

Options g_options;
Stats g_stats;
long long g_passed, g_failed;
long g_first_failed_step = -1;
char g_step_text[512];

std::vector<Slot> g_chain;
std::vector<LapFile> g_laps;
StartPoint g_start;
Hookwatch g_hw;
uintptr_t g_measuring_offset, g_start_offset, g_lap_offset;
bool g_saving;
int64_t g_frequency = 10000000;
size_t g_seen_creations;
size_t g_lap_target = 3;
// Set from an unload of a hooked hookwatch, or of the start point under lap points, until the
// module is loaded again: the passes in between are the ones that would call into a freed module.
bool g_after_hooked_unload, g_after_start_unload;
bool g_had_full_chain;  // all lap copies were in the chain at once

// --- checks ---------------------------------------------------------------------------------------

void report(const char* format, ...)
{
    ++g_failed;
    if (g_first_failed_step < 0) g_first_failed_step = g_stats.steps;
    if (g_failed > kMaxReports) return;
    printf("FAIL seed=%llu step=%ld (%s): ", (unsigned long long)g_options.seed, g_stats.steps,
           g_step_text);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

#define CHECK(cond, ...) ((cond) ? (++g_passed, true) : (report(__VA_ARGS__), false))

// Compares texts byte for byte; a failure shows both around the first difference, in hex.
bool check_text(const std::string& expected, const std::string& actual, const char* format, ...)
{
    if (expected == actual) {
        ++g_passed;
        return true;
    }
    char what[256];
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    size_t from = at > 16 ? at - 16 : 0;
    report("%s: expected %u bytes, got %u, first difference at byte %u:\n  expected ...%s\n"
           "  got      ...%s",
           what, (unsigned)expected.size(), (unsigned)actual.size(), (unsigned)at,
           refhost::hex(expected.substr(from, 40)).c_str(),
           refhost::hex(actual.substr(from, 40)).c_str());
    return false;
}

void step(const char* format, ...)
{
    ++g_stats.steps;
    va_list args;
    va_start(args, format);
    vsnprintf(g_step_text, sizeof g_step_text, format, args);
    va_end(args);
    if (g_options.trace_from >= 0 && g_stats.steps >= g_options.trace_from)
        printf("step %ld: %s\n", g_stats.steps, g_step_text);
}

std::string describe_slot(int i)
{
    const Slot& s = g_chain[i];
    char b[160];
    switch (s.kind) {
    case BUILTIN:
        if (kNameLengths[s.id] < 0)
            snprintf(b, sizeof b, "filter %d (test filter %d, null name)", i, s.id);
        else
            snprintf(b, sizeof b, "filter %d (test filter %d, %d-byte name)", i, s.id,
                     kNameLengths[s.id]);
        break;
    case HOOKWATCH: snprintf(b, sizeof b, "filter %d (hookwatch)", i); break;
    case START: snprintf(b, sizeof b, "filter %d (the start point)", i); break;
    case LAP:
        snprintf(b, sizeof b, "filter %d (lap point %s)", i,
                 printable(g_laps[s.id].name).c_str());
        break;
    }
    return b;
}

std::string describe_word(FuncProc word)
{
    char b[320];
    if (!word) return "null";
    if (g_hw.loaded && word == g_hw.measuring) return "hookwatch's measuring callback";
    if (word == other_proc) return "the other party's callback";
    for (int k = 0; k < kBuiltins; ++k)
        if (word == g_builtin_proc[k]) {
            snprintf(b, sizeof b, "the callback of test filter %d", k);
            return b;
        }
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (word == g_chain[i].own) return "the callback of " + describe_slot((int)i);
    if (g_start.mapped && word == g_start.start_proc) return "the start point's callback";
    HMODULE m = module_of((const void*)word);
    char path[MAX_PATH] = "";
    if (m) GetModuleFileNameA(m, path, sizeof path - 1);
    snprintf(b, sizeof b, "%p, %s%s", (void*)word, m ? "in module " : "in no loaded module",
             printable(path).c_str());
    return b;
}

int hookwatch_index()
{
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].kind == HOOKWATCH) return (int)i;
    return -1;
}

int index_of_record(const FilterRecord* record)
{
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].record == record) return (int)i;
    return -1;
}

int index_of_uid(long uid)
{
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].uid == uid) return (int)i;
    return -1;
}

int laps_in_chain()
{
    int n = 0;
    for (const Slot& s : g_chain) n += s.kind == LAP;
    return n;
}

int builtins_in_chain()
{
    int n = 0;
    for (const Slot& s : g_chain) n += s.kind == BUILTIN;
    return n;
}

bool start_in_chain()
{
    for (const Slot& s : g_chain)
        if (s.kind == START) return true;
    return false;
}

bool start_held_by_laps()
{
    for (const LapFile& l : g_laps)
        if (l.loaded && l.clock) return true;
    return false;
}

// Puts the filter's own callback back after a failed check, so that the walk goes on from a
// sound chain instead of calling into a freed module.
void repair(int i)
{
    Slot& s = g_chain[i];
    s.record->func_proc = s.own;
    s.word = s.own;
    s.replaced = s.planted = false;
    s.why.clear();
    ++g_stats.repairs;
}

// After every step: the chain mirrors the model, every word is what the plug-ins must have left
// there, and the invariant holds: no hook and every word the filter's own (or what the other
// party wrote), or exactly one hook, in the hooked filter, whose saved callback is its own.
void check_records()
{
    if (!CHECK(refhost::count() == (int)g_chain.size(), "the host holds %d filters, expected %u",
               refhost::count(), (unsigned)g_chain.size()))
        return;
    int holders = 0;
    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        FilterRecord* r = refhost::record((int)i);
        if (!CHECK(r == s.record, "%s is not at its index", describe_slot((int)i).c_str())) continue;
        FuncProc actual = r->func_proc;
        if (!CHECK(actual == s.word, "%s holds %s, expected %s", describe_slot((int)i).c_str(),
                   describe_word(actual).c_str(), describe_word(s.word).c_str()))
            s.word = actual;
        bool sound = actual == s.own;
        if (!sound && g_hw.loaded && actual == g_hw.measuring) {
            sound = s.planted || (g_hw.hooked && s.uid == g_hw.hooked_uid);
            if (!s.planted) ++holders;
        } else if (!sound && actual == other_proc) {
            sound = s.replaced;
        }
        if (!CHECK(sound, "invariant: %s holds %s instead of its own callback (%s)%s%s",
                   describe_slot((int)i).c_str(), describe_word(actual).c_str(),
                   describe_word(s.own).c_str(), s.why.empty() ? "" : ": ", s.why.c_str()))
            repair((int)i);
    }
    CHECK(holders <= 1, "invariant: %d records hold hookwatch's measuring callback", holders);
}

// Before a pass: every callback the host is about to call lies in a loaded module, and in the
// module it belongs to.
void check_callable()
{
    HMODULE program = GetModuleHandleA(nullptr);
    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        if (!s.enabled || !s.word) continue;
        HMODULE expected = s.word == s.own                                  ? s.module
                           : g_hw.loaded && s.word == g_hw.measuring        ? g_hw.module
                                                                            : program;
        HMODULE actual = module_of((const void*)s.word);
        if (!CHECK(actual && actual == expected, "%s would call %s, %s",
                   describe_slot((int)i).c_str(), describe_word(s.word).c_str(),
                   actual ? "in a module not its own" : "in no loaded module"))
            repair((int)i);
        // Behind the hook: the saved callback; behind a lap point: the start module's clock.
        if (g_hw.loaded && s.word == g_hw.measuring && g_hw.hooked)
            CHECK(module_of((const void*)g_hw.saved) == s.module,
                  "the hook on %s would call %s", describe_slot((int)i).c_str(),
                  describe_word(g_hw.saved).c_str());
        // The lap point's clock cannot be mended from outside: the host switches it off.
        if (s.kind == LAP && g_laps[s.id].clock &&
            !CHECK(g_start.mapped && module_of((const void*)g_start.start_proc) == g_start.module,
                   "%s would read the clock of an unloaded start point",
                   describe_slot((int)i).c_str())) {
            refhost::set_enabled((int)i, false, false);
            s.enabled = false;
        }
    }
}

// Warnings: exactly the ones the model expects, each with its text, caption and style.
long g_expected_warnings;

void check_warnings()
{
    const std::vector<refhost::MessageBoxCall>& boxes = refhost::message_boxes();
    CHECK((long)boxes.size() == g_expected_warnings, "%u warnings shown, expected %ld",
          (unsigned)boxes.size(), g_expected_warnings);
    for (const refhost::MessageBoxCall& b : boxes) {
        CHECK(b.owner == nullptr && b.style == kWarningStyle,
              "warning with owner %p and style 0x%X, expected none and 0x%X", (void*)b.owner,
              b.style, kWarningStyle);
        check_text(kWarning, b.text, "warning text");
        check_text(kHookwatchName, b.caption, "warning caption");
    }
    g_stats.warnings += (long)boxes.size();
    refhost::message_boxes_clear();
    g_expected_warnings = 0;
}

void check_box()
{
    if (!g_hw.loaded || !g_hw.box) return;
    check_text(g_hw.box_text, refhost::window_text(g_hw.box), "hookwatch's text box");
}

void check_old_boxes()
{
    for (const auto& b : g_hw.old_boxes)
        check_text(b.second, refhost::window_text(b.first), "an earlier text box of hookwatch");
}

void check_modules_mapped()
{
    CHECK((GetModuleHandleA("chainlap.auf") != nullptr) == g_start.mapped,
          "chainlap.auf is %s, expected %s", GetModuleHandleA("chainlap.auf") ? "mapped" : "gone",
          g_start.mapped ? "mapped" : "gone");
}

void end_of_step()
{
    check_records();
    check_warnings();
}

int hooked_slot_in_chain()
{
    return g_hw.hooked ? index_of_uid(g_hw.hooked_uid) : -1;
}

// --- hookwatch, as the model -----------------------------------------------------------------------

Slot* slot_at(int32_t index)
{
    return index >= 0 && index < (int32_t)g_chain.size() ? &g_chain[index] : nullptr;
}

void model_show_status()
{
    if (g_hw.hooked || !g_hw.box) return;
    Slot* t = slot_at(g_hw.track);
    if (!t) return;
    g_hw.box_text = cut(name_of(t->record) + kColon + (t->word ? kHasProc : kNoProc), kStatusLimit);
}

void model_install()
{
    if (g_hw.hooked) return;
    Slot* t = slot_at(g_hw.track);
    if (!t || !t->word || t->word == g_hw.measuring) return;
    g_hw.hooked = true;
    g_hw.hooked_index = g_hw.track;
    g_hw.saved = t->word;
    g_hw.hooked_uid = t->uid;
    g_hw.hooked_what = describe_slot(g_hw.track);
    t->word = g_hw.measuring;
    ++g_stats.hooks;
    CHECK(g_hw.saved == t->own, "invariant: the hook on %s saved %s, not the filter's own callback",
          g_hw.hooked_what.c_str(), describe_word(g_hw.saved).c_str());
}

// The hooked filter wherever the chain now holds it: hookwatch finds it by its record, which
// the reference host never hands to another filter; null once it has left the chain.
Slot* hooked_target()
{
    int i = index_of_uid(g_hw.hooked_uid);
    return i >= 0 ? &g_chain[i] : nullptr;
}

void clear_model_hook()
{
    g_hw.hooked = false;
    g_hw.saved = nullptr;
    g_hw.hooked_uid = 0;
}

void model_remove()
{
    if (!g_hw.hooked) return;
    Slot* t = hooked_target();
    if (t) {
        if (t->word != g_hw.measuring) ++g_expected_warnings;
        t->word = g_hw.saved;
        t->replaced = false;
        t->why.clear();
    }
    clear_model_hook();
}

// hookwatch's unload by FreeLibrary: the hooked filter gets its own callback back if the
// measuring callback still stands there.
void model_release_at_unload()
{
    if (!g_hw.hooked) return;
    Slot* t = hooked_target();
    if (t && t->word == g_hw.measuring) t->word = g_hw.saved;
    clear_model_hook();
}

// The text box a window-ready message just created: the call hookwatch made, as it must be.
void take_new_box(int hw)
{
    const std::vector<refhost::CreateWindowCall>& calls = refhost::create_window_calls();
    if (!CHECK(calls.size() == g_seen_creations + 1, "%u windows created at window ready, expected 1",
               (unsigned)(calls.size() - g_seen_creations)))
        return;
    const refhost::CreateWindowCall& c = calls[g_seen_creations++];
    FilterRecord* r = refhost::record(hw);
    CHECK(c.ex_style == 0 && c.class_name == "EDIT" && c.null_text && c.style == kStatusStyle &&
              c.x == 4 && c.y == 37 && c.width == 294 && c.height == 17 &&
              c.parent == r->filter_window && c.id == (HMENU)kStatusId &&
              c.instance == (HINSTANCE)g_hw.module && c.param == nullptr,
          "text box created with class %s, style 0x%lX at %d,%d size %dx%d, id %p",
          c.class_name.c_str(), (unsigned long)c.style, c.x, c.y, c.width, c.height, (void*)c.id);
    if (g_hw.box) g_hw.old_boxes.push_back(std::make_pair(g_hw.box, g_hw.box_text));
    g_hw.box = c.result;
    g_hw.box_text.clear();
    if (c.result) {
        CHECK((LRESULT)GetStockObject(DEFAULT_GUI_FONT) == SendMessageA(c.result, WM_GETFONT, 0, 0),
              "the text box has not the default GUI font");
    } else {
        ++g_stats.failed_creations;
    }
    model_show_status();
}

// --- chainlap and the pass, as the model ------------------------------------------------------------

struct PassModel {
    uint64_t base, step;
    int reads, frequency_reads;
    std::vector<int> results;
    std::vector<Call> calls;
    int64_t read()
    {
        int64_t v = (int64_t)(base + (uint64_t)reads * step);
        ++reads;
        return v;
    }
};

int model_lap(Slot& s, PassModel& m)
{
    LapFile& lap = g_laps[s.id];
    if (!lap.clock) {
        if (!g_start.mapped) return 0;
        lap.clock = true;
    }
    int64_t now = m.read();
    int64_t ticks = tick_difference(now, g_start.start_count);
    g_start.armed = true;
    ++g_stats.lap_calls;
    if (g_saving) return 1;
    s.title = cut(lap.display + " sec:" + scientific(ticks_to_seconds(ticks, lap.frequency), 5),
                  kTitleLimit);
    return 1;
}

int model_start(PassModel& m)
{
    if (g_start.armed) {
        g_start.start_count = m.read();
        g_start.armed = false;
        ++g_stats.start_captures;
    }
    return 1;
}

// A call of the filter's own callback (or the other party's) with its record.
int model_own(FuncProc word, Slot& s, PassModel& m)
{
    if (word == other_proc) {
        m.calls.push_back(Call{kOtherCallback, s.record});
        return kOtherResult;
    }
    if (word != s.own) {
        report("cannot tell what %s does for %s", describe_word(word).c_str(),
               describe_slot(index_of_record(s.record)).c_str());
        return -1000;
    }
    switch (s.kind) {
    case BUILTIN: m.calls.push_back(Call{s.id, s.record}); return builtin_result(s.id);
    case START: return model_start(m);
    case LAP: return model_lap(s, m);
    default: return -1000;
    }
}

int model_measuring(Slot& s, PassModel& m)
{
    if (!g_hw.hooked) return 0;
    ++g_stats.measured_calls;
    int64_t t0 = m.read();
    int result = model_own(g_hw.saved, s, m);
    int64_t t1 = m.read();
    if (g_saving || !g_hw.box) return result;
    ++m.frequency_reads;
    double seconds = ticks_to_seconds(tick_difference(t1, t0), (double)g_frequency);
    g_hw.box_text = cut(name_of(s.record) + kColon + scientific(seconds, 6) + "(sec)", kStatusLimit);
    return result;
}

int64_t random_base()
{
    switch (below(4)) {
    case 0: return (int64_t)next_random();
    case 1: return INT64_MAX - (int64_t)below(1000000);
    default: return (int64_t)(next_random() >> 24);
    }
}

int64_t random_step()
{
    switch (below(10)) {
    case 0: return 0;
    case 1: return -(int64_t)below(100000) - 1;
    case 2: return (int64_t)next_random();
    case 3: return (int64_t)(next_random() % 10000000000ull);
    default: return (int64_t)below(1000000) + 1;
    }
}

void run_pass()
{
    check_callable();
    PassModel m;
    m.base = (uint64_t)random_base();
    m.step = (uint64_t)random_step();
    m.reads = m.frequency_reads = 0;
    m.results.assign(g_chain.size(), -1);
    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        if (!s.enabled || !s.word) continue;
        m.results[i] = g_hw.loaded && s.word == g_hw.measuring ? model_measuring(s, m)
                                                               : model_own(s.word, s, m);
    }

    refhost::counter_set((int64_t)m.base, (int64_t)m.step);
    refhost::log_clear();
    refhost::set_logging(true);
    g_calls.clear();
    std::vector<int> results;
    refhost::run_pass(&results);
    refhost::set_logging(false);
    ++g_stats.passes;
    if (g_saving) ++g_stats.saving_passes;
    if (g_after_hooked_unload) ++g_stats.passes_after_hooked_unload;
    if (g_after_start_unload) ++g_stats.passes_after_start_unload;

    for (size_t i = 0; i < g_chain.size() && i < results.size(); ++i)
        CHECK(results[i] == m.results[i], "%s returned %d, expected %d",
              describe_slot((int)i).c_str(), results[i], m.results[i]);
    bool same_calls = g_calls.size() == m.calls.size();
    for (size_t c = 0; same_calls && c < g_calls.size(); ++c)
        same_calls = g_calls[c].callback == m.calls[c].callback &&
                     g_calls[c].record == m.calls[c].record;
    if (!CHECK(same_calls, "test-filter callbacks: %u calls, expected %u",
               (unsigned)g_calls.size(), (unsigned)m.calls.size())) {
        for (size_t c = 0; c < g_calls.size() || c < m.calls.size(); ++c) {
            printf("  call %u: expected %d on filter %d, got %d on filter %d\n", (unsigned)c,
                   c < m.calls.size() ? m.calls[c].callback : 0,
                   c < m.calls.size() ? index_of_record(m.calls[c].record) : -9,
                   c < g_calls.size() ? g_calls[c].callback : 0,
                   c < g_calls.size() ? index_of_record(g_calls[c].record) : -9);
        }
    }
    int reads = 0, frequency_reads = 0;
    for (const refhost::LogEntry& e : refhost::log()) {
        reads += e.kind == refhost::LOG_COUNTER;
        frequency_reads += e.kind == refhost::LOG_FREQUENCY;
    }
    CHECK(reads == m.reads && frequency_reads == m.frequency_reads,
          "%d counter and %d frequency reads, expected %d and %d", reads, frequency_reads,
          m.reads, m.frequency_reads);

    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        if (s.kind != LAP && s.kind != START) continue;
        std::string title = refhost::title((int)i);
        CHECK(title.size() <= kTitleLimit, "%s title of %u bytes", describe_slot((int)i).c_str(),
              (unsigned)title.size());
        if (!check_text(s.title, title, "%s title", describe_slot((int)i).c_str())) s.title = title;
    }
    check_box();
}

// --- loading and unloading ------------------------------------------------------------------------

Slot new_slot(Kind kind, int id, int index)
{
    static long serial;
    // A hidden window takes a new title without repainting its caption: twice as fast a pass.
    ShowWindow(refhost::record(index)->filter_window, SW_HIDE);
    Slot s;
    s.uid = ++serial;
    s.kind = kind;
    s.id = id;
    s.record = refhost::record(index);
    s.module = refhost::module(index) ? refhost::module(index) : GetModuleHandleA(nullptr);
    s.own = s.word = s.record->func_proc;
    s.enabled = true;
    s.replaced = s.planted = false;
    s.title = refhost::title(index);
    return s;
}

// The callback's place in its module: the same for every copy of a file.
bool check_offset(uintptr_t* known, FuncProc proc, HMODULE module, const char* what)
{
    uintptr_t offset = (uintptr_t)proc - (uintptr_t)module;
    if (!CHECK(module_of((const void*)proc) == module, "%s at %p lies outside its module", what,
               (void*)proc))
        return false;
    if (!*known) *known = offset;
    return CHECK(offset == *known, "%s at offset 0x%lX, expected 0x%lX", what,
                 (unsigned long)offset, (unsigned long)*known);
}

void check_display_name(const FilterRecord* r, const std::string& expected, const char* what)
{
    if (!CHECK(r->display_name != nullptr, "%s has no display name", what)) return;
    std::string buffer(r->display_name, kDisplayNameSize);
    check_text(expected + std::string(kDisplayNameSize - expected.size(), '\0'), buffer,
               "%s display name (its 128-byte buffer)", what);
}

void load_lap(int j)
{
    LapFile& lap = g_laps[j];
    step("load lap point %s", printable(lap.name).c_str());
    int index = refhost::load(lap.name.c_str());
    if (!CHECK(index == (int)g_chain.size(), "loading %s gave index %d",
               printable(lap.name).c_str(), index))
        return;
    lap.loaded = true;
    lap.clock = false;
    lap.frequency = g_frequency > 0 ? (double)g_frequency : 1.0;
    g_chain.push_back(new_slot(LAP, j, index));
    Slot& s = g_chain.back();
    check_offset(&g_lap_offset, s.own, s.module, "a lap point's callback");
    CHECK(g_lap_offset != g_start_offset, "lap and start callbacks at the same offset");
    check_display_name(s.record, lap.display, "lap point");
    check_text(lap.display, s.title, "new lap point's title");
    s.title = lap.display;
    CHECK(refhost::startup_result(index) == 1, "lap point startup gave %d",
          refhost::startup_result(index));
    int most = laps_in_chain();
    if (most > g_stats.most_laps) g_stats.most_laps = most;
}

void load_start()
{
    step("load the start point chainlap.auf");
    HMODULE before = GetModuleHandleA("chainlap.auf");
    int index = refhost::load("chainlap.auf");
    if (!CHECK(index == (int)g_chain.size(), "loading chainlap.auf gave index %d", index)) return;
    g_chain.push_back(new_slot(START, 0, index));
    g_after_start_unload = false;
    Slot& s = g_chain.back();
    if (g_start.mapped) {
        CHECK(before == s.module, "chainlap.auf, still held by lap points, loaded anew");
    } else {
        g_start.mapped = true;
        g_start.armed = true;
        g_start.start_count = 0;
    }
    g_start.module = s.module;
    g_start.start_proc = s.own;
    check_offset(&g_start_offset, s.own, s.module, "the start callback");
    CHECK(g_lap_offset != g_start_offset, "lap and start callbacks at the same offset");
    check_display_name(s.record, kLapBaseName, "start point");
    check_text(kLapBaseName, s.title, "start point's title");
    s.title = kLapBaseName;
}

void load_hookwatch()
{
    bool fail_box = chance(1, 8);
    step("load hookwatch.auf%s", fail_box ? " (its text box fails)" : "");
    if (fail_box) refhost::fail_create_window(1);
    int index = (int)g_chain.size();
    // The model's view during the load: hookwatch is in the chain when its window is ready.
    g_hw = Hookwatch();
    g_hw.loaded = true;
    g_hw.hooked_index = -1;
    int got = refhost::load("hookwatch.auf");
    if (!CHECK(got == index, "loading hookwatch.auf gave index %d", got)) {
        g_hw.loaded = false;
        return;
    }
    g_after_hooked_unload = false;
    g_hw.module = refhost::module(index);
    g_hw.measuring = (FuncProc)((uintptr_t)g_hw.module + g_measuring_offset);
    g_chain.push_back(new_slot(HOOKWATCH, 0, index));
    FilterRecord* r = refhost::record(index);
    CHECK(refhost::startup_result(index) == 1, "hookwatch startup gave %d",
          refhost::startup_result(index));
    CHECK(r->track_maxima[0] == index, "track maximum %d with %d filters", r->track_maxima[0],
          index + 1);
    check_text(kHookwatchName, name_of(r), "hookwatch's display name");
    take_new_box(index);
    check_box();
}

void count_cycle() { ++g_stats.cycles; }

// Once nothing is hooked, the other party takes back any callback of its own that is left (only
// where hookwatch did not put the saved one back over it), after the records were checked as
// hookwatch left them.
void withdraw_other_party()
{
    if (g_hw.hooked) return;
    end_of_step();
    for (Slot& s : g_chain)
        if (s.replaced) {
            s.record->func_proc = s.own;
            s.word = s.own;
            s.replaced = false;
        }
}

// Takes filter i out of the model's chain, counting what that does to a hooked filter: it
// leaves, or it moves down to an index other than the one hookwatch keeps.
void take_out(int i)
{
    int hooked = g_hw.hooked ? index_of_uid(g_hw.hooked_uid) : -1;
    if (hooked == i)
        ++g_stats.hooked_removed;
    else if (hooked > i)
        ++g_stats.hooked_moved;
    g_chain.erase(g_chain.begin() + i);
}

void unload_lap(int i)
{
    Slot s = g_chain[i];
    LapFile& lap = g_laps[s.id];
    bool hooked = g_hw.hooked && s.uid == g_hw.hooked_uid;
    step("unload lap point %s (filter %d)%s", printable(lap.name).c_str(), i,
         hooked ? ", hooked by hookwatch" : "");
    if (!CHECK(refhost::unload(i), "unload of filter %d failed", i)) return;
    take_out(i);
    lap.loaded = false;
    lap.clock = false;
    if (!start_in_chain() && !start_held_by_laps()) g_start.mapped = false;
    CHECK(GetModuleHandleA(lap.name.c_str()) == nullptr, "%s still mapped after its unload",
          printable(lap.name).c_str());
    check_modules_mapped();
    ++g_stats.lap_cycles;
    count_cycle();
}

void unload_start(int i)
{
    bool held = start_held_by_laps();
    bool hooked = g_hw.hooked && g_chain[i].uid == g_hw.hooked_uid;
    step("unload the start point (filter %d)%s%s", i, held ? " under live lap points" : "",
         hooked ? ", hooked by hookwatch" : "");
    if (!CHECK(refhost::unload(i), "unload of filter %d failed", i)) return;
    take_out(i);
    if (!held) g_start.mapped = false;
    if (held) {
        ++g_stats.start_unloaded_under_laps;
        g_after_start_unload = true;
    }
    check_modules_mapped();
    ++g_stats.start_cycles;
    count_cycle();
}

void unload_hookwatch(int i)
{
    bool hooked = g_hw.hooked;
    step("unload hookwatch.auf (filter %d)%s", i, hooked ? " while hooked" : "");
    check_old_boxes();
    if (!CHECK(refhost::unload(i), "unload of filter %d failed", i)) return;
    model_release_at_unload();
    g_chain.erase(g_chain.begin() + i);
    g_hw = Hookwatch();
    g_hw.hooked_index = -1;
    CHECK(GetModuleHandleA("hookwatch.auf") == nullptr, "hookwatch.auf still mapped after its unload");
    if (hooked) {
        ++g_stats.hookwatch_unloaded_hooked;
        g_after_hooked_unload = true;
    }
    ++g_stats.hookwatch_cycles;
    count_cycle();
    withdraw_other_party();
}

// --- the steps ------------------------------------------------------------------------------------

void step_pass()
{
    step("pass %ld%s", g_stats.passes + 1, g_saving ? " while saving" : "");
    run_pass();
}

void step_saving()
{
    g_saving = !g_saving;
    step("saving %s", g_saving ? "on" : "off");
    refhost::set_saving(g_saving);
}

void step_frequency()
{
    static const int64_t values[] = {10000000, 10000000, 10000000, 1, 3, 1000, 10000000000LL,
                                     (int64_t)1 << 62, 0, -1, INT64_MIN};
    g_frequency = values[below(sizeof values / sizeof values[0])];
    step("counter frequency %lld", (long long)g_frequency);
    refhost::frequency_set(g_frequency, TRUE);
}

void step_toggle()
{
    int i = (int)below((uint32_t)g_chain.size());
    if (g_chain[i].kind == HOOKWATCH) return step_pass();
    bool on = !g_chain[i].enabled || chance(1, 2);
    step("switch %s %s", describe_slot(i).c_str(), on ? "on" : "off");
    refhost::set_enabled(i, on, false);
    g_chain[i].enabled = on;
}

void step_hookwatch_switch()
{
    int hw = hookwatch_index();
    bool on = chance(3, 5);
    step("switch hookwatch %s (track %d%s)", on ? "on" : "off", g_hw.track,
         g_hw.hooked ? ", while hooked" : "");
    refhost::set_enabled(hw, on, false);
    g_chain[hw].enabled = on;
    CHECK(refhost::send(hw, HOSTMSG_ENABLE_CHANGED) == 0, "enable message did not give 0");
    if (on) {
        model_install();
    } else {
        model_remove();
        withdraw_other_party();
    }
}

int32_t random_track()
{
    int32_t n = (int32_t)g_chain.size();
    switch (below(10)) {
    case 0: return n + (int32_t)below(3);  // past the end
    case 1: return -1 - (int32_t)below(2);
    case 2: return below(2) ? INT32_MIN : INT32_MAX;
    default: return (int32_t)below((uint32_t)n);
    }
}

void step_hookwatch_track(bool notify)
{
    int hw = hookwatch_index();
    int32_t value = random_track();
    step("move hookwatch's track to %d%s", value, notify ? "" : " without a message");
    refhost::set_track(hw, 0, value, false);
    g_hw.track = value;
    if (!notify) return;
    CHECK(refhost::send(hw, HOSTMSG_SETTING_CHANGED) == 0, "setting message did not give 0");
    model_show_status();
    check_box();
}

void step_window_ready()
{
    int hw = hookwatch_index();
    bool fail_box = chance(1, 4);
    step("window ready again for hookwatch%s", fail_box ? " (the text box fails)" : "");
    if (fail_box) refhost::fail_create_window(1);
    CHECK(refhost::send(hw, HOSTMSG_WINDOW_READY) == 1, "window ready did not give 1");
    ++g_stats.window_readies;
    take_new_box(hw);
    check_box();
    check_old_boxes();
}

void step_replace()
{
    int t = hooked_slot_in_chain();
    step("another party replaces the callback of %s", describe_slot(t).c_str());
    g_chain[t].record->func_proc = other_proc;
    g_chain[t].word = other_proc;
    g_chain[t].replaced = true;
    ++g_stats.replaced;
}

void step_restore(int i)
{
    Slot& s = g_chain[i];
    bool hooked = g_hw.hooked && s.uid == g_hw.hooked_uid;
    step("the other party puts back what it replaced in %s", describe_slot(i).c_str());
    s.word = hooked ? g_hw.measuring : s.own;
    s.record->func_proc = s.word;
    s.replaced = false;
}

// The other party leaves the measuring callback in a record while nothing is hooked; hookwatch
// then refuses to hook it, and the host's calls of it do nothing.
void step_plant(int k)
{
    int hw = hookwatch_index();
    Slot& s = g_chain[k];
    step("another party leaves the measuring callback in %s; hookwatch selects it",
         describe_slot(k).c_str());
    s.record->func_proc = g_hw.measuring;
    s.word = g_hw.measuring;
    s.planted = true;
    ++g_stats.planted;
    end_of_step();

    step("select %d, switch hookwatch on over the planted callback", k);
    refhost::set_track(hw, 0, k, false);
    g_hw.track = k;
    CHECK(refhost::send(hw, HOSTMSG_SETTING_CHANGED) == 0, "setting message did not give 0");
    model_show_status();
    check_box();
    refhost::set_enabled(hw, true, false);
    g_chain[hw].enabled = true;
    CHECK(refhost::send(hw, HOSTMSG_ENABLE_CHANGED) == 0, "enable message did not give 0");
    model_install();
    CHECK(!g_hw.hooked, "the model hooked a planted measuring callback");
    end_of_step();

    step("pass %ld over the planted callback", g_stats.passes + 1);
    run_pass();
    end_of_step();

    step("switch hookwatch off; the other party takes its value back");
    refhost::set_enabled(hw, false, false);
    g_chain[hw].enabled = false;
    CHECK(refhost::send(hw, HOSTMSG_ENABLE_CHANGED) == 0, "enable message did not give 0");
    model_remove();
    end_of_step();
    Slot& again = g_chain[k];
    again.record->func_proc = again.own;
    again.word = again.own;
    again.planted = false;
}

void step_builtin_add()
{
    std::vector<int> free;
    for (int k = 0; k < kBuiltins; ++k) {
        bool used = false;
        for (const Slot& s : g_chain) used = used || (s.kind == BUILTIN && s.id == k);
        if (!used) free.push_back(k);
    }
    int k = free[below((uint32_t)free.size())];
    step("add test filter %d (%d-byte name)", k, kNameLengths[k] < 0 ? 0 : kNameLengths[k]);
    int index = refhost::add_builtin(&g_builtin[k]);
    if (!CHECK(index == (int)g_chain.size(), "adding test filter %d gave index %d", k, index))
        return;
    g_chain.push_back(new_slot(BUILTIN, k, index));
    CHECK(g_chain.back().own == g_builtin[k].func_proc, "test filter %d's record lost its callback",
          k);
    check_text(kNameLengths[k] >= 0 ? g_builtin_name[k] : std::string(), g_chain.back().title,
               "test filter %d's title", k);
}

// Picks a filter of `kind` to take out: now and then the hooked one.
int pick_to_remove(Kind kind)
{
    int hooked = hooked_slot_in_chain();
    bool hooked_fits = hooked >= 0 && g_chain[hooked].kind == kind;
    if (hooked_fits && chance(1, 3)) return hooked;
    std::vector<int> candidates;
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].kind == kind) candidates.push_back((int)i);
    return candidates.empty() ? -1 : candidates[below((uint32_t)candidates.size())];
}

void step_builtin_remove()
{
    int i = pick_to_remove(BUILTIN);
    if (i < 0) return step_pass();
    bool hooked = g_hw.hooked && g_chain[i].uid == g_hw.hooked_uid;
    step("remove %s from the host%s", describe_slot(i).c_str(), hooked ? ", hooked by hookwatch" : "");
    CHECK(refhost::remove(i), "remove of filter %d failed", i);
    take_out(i);
}

void step_load_class(bool laps_only)
{
    int family = laps_only ? 0 : (int)below(100);
    if (family >= 80) {
        int hw = hookwatch_index();
        if (hw < 0) return load_hookwatch();
        return unload_hookwatch(hw);
    }
    if (family >= 60) {
        int i = -1;
        for (size_t k = 0; k < g_chain.size(); ++k)
            if (g_chain[k].kind == START) i = (int)k;
        if (i < 0) return load_start();
        return unload_start(i);
    }
    size_t laps = (size_t)laps_in_chain();
    bool load = laps < g_lap_target || (laps == g_lap_target && chance(1, 2));
    if (laps == kLapFiles) load = false;
    if (laps == 0) load = true;
    if (!load) {
        int i = pick_to_remove(LAP);
        if (i >= 0) return unload_lap(i);
        if (laps == kLapFiles) return step_pass();
    }
    std::vector<int> free;
    for (int j = 0; j < kLapFiles; ++j)
        if (!g_laps[j].loaded) free.push_back(j);
    load_lap(free[below((uint32_t)free.size())]);
}

void install_files()
{
    bool ok = refhost::install_built("hookwatch.auf", "hookwatch.auf") &&
              refhost::install_built("chainlap.auf", "chainlap.auf");
    for (const LapFile& lap : g_laps) ok = ok && refhost::install_built("chainlap.auf", lap.name.c_str());
    CHECK(ok, "installing the plug-ins into %s failed", refhost::plugin_folder().c_str());
}

void begin_host()
{
    refhost::start();
    refhost::script_counter(true);
    refhost::frequency_set(g_frequency, TRUE);
    refhost::set_saving(g_saving);
    g_seen_creations = 0;
    g_expected_warnings = 0;
    install_files();
}

// Every module the walk loaded is gone once the host has let go of it.
void check_nothing_mapped()
{
    CHECK(GetModuleHandleA("hookwatch.auf") == nullptr, "hookwatch.auf outlived the host");
    CHECK(GetModuleHandleA("chainlap.auf") == nullptr, "chainlap.auf outlived the host");
    for (const LapFile& lap : g_laps)
        CHECK(GetModuleHandleA(lap.name.c_str()) == nullptr, "%s outlived the host",
              printable(lap.name).c_str());
}

void end_host()
{
    for (const Slot& s : g_chain)
        if (s.kind != BUILTIN) {
            ++g_stats.cycles;
            ++g_stats.shutdown_unloads;
        }
    refhost::shutdown();
    g_chain.clear();
    for (LapFile& lap : g_laps) lap.loaded = lap.clock = false;
    g_start = StartPoint();
    g_hw = Hookwatch();
    g_hw.hooked_index = -1;
    check_nothing_mapped();
}

void step_restart()
{
    step("shut the host down with everything loaded, and start it again");
    end_host();
    begin_host();
    ++g_stats.restarts;
}

// Learns where the measuring callback lies in hookwatch's module, from one hooked record.
bool calibrate()
{
    step("calibrate: hook a test filter once to learn the measuring callback");
    begin_host();
    int target = refhost::add_builtin(&g_builtin[0]);
    int hw = refhost::load("hookwatch.auf");
    if (!CHECK(target == 0 && hw == 1, "calibration chain: indices %d and %d", target, hw))
        return false;
    refhost::set_enabled(hw, true);
    FuncProc measuring = refhost::record(target)->func_proc;
    bool ok = CHECK(measuring != g_builtin_proc[0] && measuring != nullptr,
                    "switching hookwatch on did not hook test filter 0");
    ok = ok && CHECK(module_of((const void*)measuring) == refhost::module(hw),
                     "the measuring callback %p is not in hookwatch's module", (void*)measuring);
    if (ok) g_measuring_offset = (uintptr_t)measuring - (uintptr_t)refhost::module(hw);
    refhost::set_enabled(hw, false);
    ok = ok && CHECK(refhost::record(target)->func_proc == g_builtin_proc[0],
                     "switching hookwatch off did not restore test filter 0");
    CHECK(refhost::message_boxes().empty(), "calibration showed a warning");
    refhost::shutdown();
    return ok;
}

// The step the walk takes next, from weights that follow the state; the load and unload steps
// are paced so that the cycles are spread over the passes.
void take_step()
{
    enum { PASS, SAVING, FREQUENCY, TOGGLE, SWITCH, TRACK, TRACK_SILENT, WINDOW_READY, REPLACE,
           RESTORE, PLANT, ADD, REMOVE, LOAD, LOAD_START, LOAD_HOOKWATCH, KINDS };
    if (below(4000) == 0)
        g_lap_target = below(8) == 0 ? (size_t)kLapFiles : below(6) == 0 ? 30 : below(9);
    // Every run has all the copies in the chain at least once.
    if (!g_had_full_chain && g_stats.passes * 5 >= g_options.passes * 2) g_lap_target = kLapFiles;
    if (laps_in_chain() == kLapFiles) g_had_full_chain = true;
    if (below(60000) == 0) return step_restart();

    size_t laps = (size_t)laps_in_chain();
    bool lap_gap = laps + 3 < g_lap_target || laps > g_lap_target + 3;
    double pass_share = (double)g_stats.passes / (double)g_options.passes;
    double load_share = (double)g_stats.cycles / (double)(g_options.loads ? g_options.loads : 1);
    bool loads_behind = g_stats.cycles < g_options.loads && load_share <= pass_share;
    bool passes_left = g_stats.passes < g_options.passes;
    bool hw = g_hw.loaded;
    int hooked = hooked_slot_in_chain();
    int replaced = -1, plantable = -1;
    for (size_t i = 0; i < g_chain.size(); ++i) {
        if (g_chain[i].replaced) replaced = (int)i;
        if (g_chain[i].kind != HOOKWATCH && g_chain[i].word && g_chain[i].word == g_chain[i].own)
            plantable = (int)i;
    }
    int builtins = builtins_in_chain();

    unsigned w[KINDS];
    w[PASS] = passes_left ? 400 : 0;
    w[SAVING] = 12;
    w[FREQUENCY] = 8;
    w[TOGGLE] = g_chain.empty() ? 0 : 30;
    w[SWITCH] = hw ? 25 : 0;
    w[TRACK] = hw ? 40 : 0;
    w[TRACK_SILENT] = hw ? 8 : 0;
    w[WINDOW_READY] = hw ? 5 : 0;
    w[REPLACE] = hooked >= 0 && g_chain[hooked].word == g_hw.measuring ? 20 : 0;
    w[RESTORE] = replaced >= 0 ? 15 : 0;
    w[PLANT] = hw && !g_hw.hooked && plantable >= 0 ? 2 : 0;
    w[ADD] = builtins < kBuiltins ? (builtins < 10 ? 25 : 8) : 0;
    w[REMOVE] = builtins ? (builtins > 10 ? 25 : 12) : 0;
    w[LOAD] = lap_gap ? 3000 : loads_behind ? 500 : (passes_left ? 4 : 100);
    // Lap points without a start point look it up on every call, which takes wine about a
    // millisecond each: that state gets a few passes, not thousands.
    w[LOAD_START] = !g_start.mapped && laps > 0 ? 150 : start_in_chain() ? 0 : 6;
    // hookwatch comes back soon: most steps are about it.
    w[LOAD_HOOKWATCH] = hw ? 0 : 30;
    unsigned total = 0;
    for (unsigned x : w) total += x;
    unsigned r = below(total);
    int kind = 0;
    while (r >= w[kind]) r -= w[kind++];

    switch (kind) {
    case PASS: return step_pass();
    case SAVING: return step_saving();
    case FREQUENCY: return step_frequency();
    case TOGGLE: return step_toggle();
    case SWITCH: return step_hookwatch_switch();
    case TRACK: return step_hookwatch_track(true);
    case TRACK_SILENT: return step_hookwatch_track(false);
    case WINDOW_READY: return step_window_ready();
    case REPLACE: return step_replace();
    case RESTORE: return step_restore(replaced);
    case PLANT: return step_plant(plantable);
    case ADD: return step_builtin_add();
    case REMOVE: return step_builtin_remove();
    case LOAD_START: return load_start();
    case LOAD_HOOKWATCH: return load_hookwatch();
    default: return step_load_class(lap_gap);
    }
}

bool parse_number(const char* text, long long* out)
{
    char* end;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno || v < 0) return false;
    *out = v;
    return true;
}

int usage(const char* why)
{
    fprintf(stderr, "refhost --stress: %s\n%s", why, kUsage);
    return 2;
}

void print_summary(DWORD milliseconds)
{
    const Stats& s = g_stats;
    printf("stress: seed %llu, %ld steps, %ld passes (%ld while saving), %ld load cycles "
           "(%ld lap points, %ld start point, %ld hookwatch, %ld at %ld host shutdowns), %.1f s\n",
           (unsigned long long)g_options.seed, s.steps, s.passes, s.saving_passes, s.cycles,
           s.lap_cycles, s.start_cycles, s.hookwatch_cycles, s.shutdown_unloads, s.restarts + 1,
           milliseconds / 1000.0);
    printf("  hookwatch: %ld hooks, %ld measured calls, %ld warnings, %ld window-ready repeats "
           "(%ld text boxes failed), %ld replaced and %ld planted callbacks, %ld hooked filters "
           "taken out of the chain and %ld moved down in it, %ld unloads while hooked\n",
           s.hooks, s.measured_calls, s.warnings, s.window_readies, s.failed_creations, s.replaced,
           s.planted, s.hooked_removed, s.hooked_moved, s.hookwatch_unloaded_hooked);
    printf("  chainlap: %ld lap readings, %ld start captures, at most %ld lap points in the chain, "
           "%ld start-point unloads under live lap points\n",
           s.lap_calls, s.start_captures, s.most_laps, s.start_unloaded_under_laps);
    printf("  passes while a hooked hookwatch was unloaded: %ld; while the start point was "
           "unloaded under lap points: %ld; records repaired after a failure: %ld\n",
           s.passes_after_hooked_unload, s.passes_after_start_unload, s.repairs);
    if (g_failed)
        printf("first failure at step %ld; replay: refhost --stress --seed %llu --passes %ld "
               "--loads %ld --trace-from %ld --until %ld\n",
               g_first_failed_step, (unsigned long long)g_options.seed, g_options.passes,
               g_options.loads,
               g_first_failed_step > 30 ? g_first_failed_step - 30 : 1, g_first_failed_step);
}

}  // namespace

int run_stress(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        long long v;
        const char* a = argv[i];
        bool value = i + 1 < argc;
        if (strcmp(a, "--seed") == 0 && value && parse_number(argv[i + 1], &v)) {
            g_options.seed = (uint64_t)v;
        } else if (strcmp(a, "--passes") == 0 && value && parse_number(argv[i + 1], &v) && v > 0) {
            g_options.passes = (long)v;
        } else if (strcmp(a, "--loads") == 0 && value && parse_number(argv[i + 1], &v)) {
            g_options.loads = (long)v;
        } else if (strcmp(a, "--trace-from") == 0 && value && parse_number(argv[i + 1], &v)) {
            g_options.trace_from = (long)v;
        } else if (strcmp(a, "--until") == 0 && value && parse_number(argv[i + 1], &v)) {
            g_options.until = (long)v;
        } else if (strcmp(a, "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else {
            return usage(("bad argument: " + std::string(a)).c_str());
        }
        ++i;
    }

    DWORD started = GetTickCount();
    g_rng = g_options.seed;
    make_builtins();
    std::vector<std::string> names = make_lap_names();
    for (const std::string& n : names) g_laps.push_back(LapFile{n, lap_display(n), false, false, 1.0});
    printf("stress: seed %llu, at least %ld passes and %ld load cycles\n",
           (unsigned long long)g_options.seed, g_options.passes, g_options.loads);
    fflush(stdout);
    // Only the passes' counter and frequency reads are counted from the log.
    refhost::set_logging(false);

    if (calibrate()) {
        begin_host();
        long next_progress = g_options.passes / 10;
        while ((g_stats.passes < g_options.passes || g_stats.cycles < g_options.loads) &&
               (g_options.until < 0 || g_stats.steps < g_options.until)) {
            take_step();
            end_of_step();
            if (g_stats.passes >= next_progress && next_progress > 0) {
                printf("  ... %ld steps, %ld passes, %ld load cycles, %lld failed\n",
                       g_stats.steps, g_stats.passes, g_stats.cycles, g_failed);
                fflush(stdout);
                next_progress += g_options.passes / 10;
            }
        }
        step("shut the host down");
        end_host();
    }
    print_summary(GetTickCount() - started);
    printf("%lld passed, %lld failed\n", g_passed, g_failed);
    fflush(stdout);
    return g_failed ? 1 : 0;
}
