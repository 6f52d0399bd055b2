// What the stress run's files share: the texts and limits the plug-ins must keep, the model of
// the chain and of each plug-in, the walk's state, and the checks.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "refhost/refhost.h"
#include "tests/cases/plugin_texts.h"

namespace stress {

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

// --- randomness and the filters the walk plays with (cast.cpp) -----------------------------------

extern uint64_t g_rng;
uint64_t next_random();
// 0 .. n-1; the modulo bias is below 2^-32 for the small n used here.
uint32_t below(uint32_t n);
bool chance(uint32_t in, uint32_t of);


// Every test filter has a callback of its own, so that a pass shows which callback ran for which
// record: a saved callback put back into the wrong record shows up as a foreign call.
enum { kBuiltins = 32, kOtherCallback = -1, kOtherResult = 77 };

struct Call {
    int callback;  // test filter number, or kOtherCallback
    FilterRecord* record;
};
extern std::vector<Call> g_calls;

int builtin_result(int k);
// The other party's callback, written into a hooked record behind hookwatch's back.
int HOST_CDECL other_proc(FilterRecord* filter, ProcRecord*);

extern const int kNameLengths[kBuiltins];
// Test filters without a processing callback: hookwatch shows "×" and hooks nothing.
bool builtin_has_proc(int k);
extern FilterRecord g_builtin[kBuiltins];
extern std::string g_builtin_name[kBuiltins];
extern FuncProc g_builtin_proc[kBuiltins];
void make_builtins();

enum { kLapFiles = 100 };
// A lap point's display name from its file name: the base name and the stem's last byte.
std::string lap_display(const std::string& file);
std::vector<std::string> make_lap_names();

// Bytes outside printable ASCII as \xNN, for the report.
std::string printable(const std::string& bytes);
std::string scientific(double value, int decimals);
std::string cut(const std::string& text, size_t limit);
std::string name_of(const FilterRecord* record);
HMODULE module_of(const void* address);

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

const long kDefaultPasses = 100000;
const long kDefaultLoads = 1000;

struct Options {
    uint64_t seed = 1;
    long passes = kDefaultPasses;
    long loads = kDefaultLoads;
    long trace_from = -1;
    long until = -1;
};


extern Options g_options;
extern Stats g_stats;
extern long long g_passed, g_failed;
extern long g_first_failed_step;

extern std::vector<Slot> g_chain;
extern std::vector<LapFile> g_laps;
extern StartPoint g_start;
extern Hookwatch g_hw;
extern bool g_saving;
extern int64_t g_frequency;
extern size_t g_seen_creations;
// Warnings the model expects before the next check.
extern long g_expected_warnings;

// --- checks (checks.cpp) --------------------------------------------------------------------------

void report(const char* format, ...);
#define CHECK(cond, ...) ((cond) ? (++g_passed, true) : (report(__VA_ARGS__), false))
// Compares texts byte for byte; a failure shows both around the first difference, in hex.
bool check_text(const std::string& expected, const std::string& actual, const char* format, ...);
void step(const char* format, ...);
std::string describe_slot(int i);
std::string describe_word(FuncProc word);
int hookwatch_index();
int index_of_record(const FilterRecord* record);
int index_of_uid(long uid);
int laps_in_chain();
int builtins_in_chain();
bool start_in_chain();
bool start_held_by_laps();
void check_records();
void check_callable();
void check_warnings();
void check_box();
void check_old_boxes();
void check_modules_mapped();
void end_of_step();
int hooked_slot_in_chain();

// --- the plug-ins, as the model (model_hookwatch.cpp, model_chainlap.cpp) ------------------------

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


Slot* slot_at(int32_t index);
void model_show_status();
void model_install();
Slot* hooked_target();
void model_remove();
void model_release_at_unload();
void take_new_box(int hw);
int model_measuring(Slot& s, PassModel& m);

int model_lap(Slot& s, PassModel& m);
int model_start(PassModel& m);

// --- the walk (walk.cpp) ---------------------------------------------------------------------------

// A call of the filter's own callback (or the other party's) with its record.
int model_own(FuncProc word, Slot& s, PassModel& m);
bool calibrate();
void begin_host();
void end_host();
void take_step();

}  // namespace stress
