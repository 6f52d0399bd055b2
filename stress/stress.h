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
enum { kBuiltins = 32, kParties = 8, kPartyResult = 77 };
// Call::callback of party p's callback.
inline int party_call(int p) { return -1 - p; }

struct Call {
    int callback;  // test filter number, or party_call(p)
    FilterRecord* record;
};
extern std::vector<Call> g_calls;
// Off while passes run on a thread of the host's: the callbacks then record nothing.
extern volatile bool g_recording;

int builtin_result(int k);

// Other parties that write into the records behind hookwatch's back, each with a callback of
// its own: one that replaces the word, or one that chains (calls the word it saved).
extern FuncProc g_party_proc[kParties];
extern FuncProc volatile g_party_saved[kParties];
extern volatile bool g_party_chains[kParties];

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
// Whether the code at `address` is still there to be called, as hookwatch asks before a
// write-back: committed memory, neither no-access nor a guard page.
bool code_present(const void* address);
// The file the module `instance` was loaded from, by its wide path ("" when it is none).
std::wstring module_file_wide(HINSTANCE instance);

// --- the model ------------------------------------------------------------------------------------

enum Kind { BUILTIN, HOOKWATCH, START, LAP };
enum { kCopies = 2 };  // hookwatch.auf and hookwatch2.auf: two modules of the same file
extern const char* const kCopyFiles[kCopies];

// One filter of the chain as the checker expects it.
struct Slot {
    long uid;  // serial number: a host record's address can come back for a later filter
    Kind kind;
    int id;                // test filter number, lap file number or hookwatch copy
    FilterRecord* record;  // the host's record (it moves when a reusing host shifts records)
    HMODULE module;        // the .auf module; the program's own for a test filter
    FuncProc own;          // the word as loaded: the filter's own callback
    FuncProc word;         // what the word must hold now
    bool enabled;
    std::string title;  // expected window title
    // A remove just wrote the hooked filter's callback over an entry that another party had
    // left in this other filter's record (the walk mends it).
    bool handed_over;
};

struct LapFile {
    std::string name;
    std::string display;
    bool loaded;
    bool clock;        // found the start point's clock
    bool maybe;        // could have found it during a threaded phase
    double frequency;  // ticks per second taken at its startup
};

// The start point's module: pinned for the process's life once a lap point found it, so that a
// later load of the same file is the same module with the same clock.
struct StartPoint {
    bool in_chain;
    bool mapped;
    bool pinned;
    bool pin_unknown;  // a threaded phase may have pinned it; the next unload shows
    HMODULE module;
    FuncProc start_proc;
    bool armed;
    int64_t start_count;
};

// An entry a copy made at a switch-on, alive for the rest of the process: its code, the callback
// it calls, and whether that callback's code had gone when its hook was removed (it then
// returns 0).
struct Entry {
    FuncProc code;
    int copy;
    FuncProc saved;
    long hooked_uid;  // the filter it was made for
    bool dead;
};
extern std::vector<Entry> g_entries;
// Where every entry of a copy jumps: the measuring function's offset in hookwatch's module.
extern uintptr_t g_measuring_offset;

// A hookwatch module, pinned from its first hook: it then outlives every unload, its hook (if
// one is in place) included.
struct Hookwatch {
    bool loaded;    // in the chain
    bool mapped;
    bool pinned;
    HMODULE module;
    bool hooked;
    int live = -1;  // the hook's entry in g_entries; -1 while none is known
    int32_t hooked_index = -1;
    FuncProc saved;
    // The hooked filter as at install: its record, the host's module word, and the file its
    // module was loaded from, by its wide path.
    FilterRecord* hooked_record;
    HINSTANCE hooked_instance;
    std::wstring hooked_file;
    long hooked_uid;
    std::string hooked_what;  // the hooked filter, for the report
    int32_t track;
    HWND box;
    std::string box_text;
    std::vector<std::pair<HWND, std::string>> old_boxes;  // earlier text boxes and their texts
};

// Another party's write into a filter's word (kParties callbacks of its own).
struct Party {
    bool active;  // its callback went into the word and it has not put back what it saved
    long uid;     // the filter it wrote into
};

struct Stats {
    long steps, passes, saving_passes, cycles, lap_cycles, start_cycles, hookwatch_cycles;
    long hooks, second_copy_hooks, stacked_hooks, reused_entries, warnings, window_readies, failed_creations;
    long replaced, chained, put_back, planted, chained_calls;
    long hooked_removed, hooked_moved, hookwatch_unloaded_hooked, held_reloads, pinned_copies;
    long duplicates, copies_restored, handovers_mended, box_actions;
    long start_unloaded_pinned, passes_after_hooked_unload, passes_after_start_unload;
    long restarts, reusing_hosts, reused_records, shutdown_unloads, repairs, stale_repairs;
    long threaded_phases, threaded_passes, threaded_messages, texts_checked;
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
extern Hookwatch g_hw[kCopies];
extern Party g_party[kParties];
extern bool g_saving;
extern bool g_reusing;
extern bool g_threaded;  // passes run on a thread of the host's  // this host keeps its records in one array and shifts them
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
int hookwatch_index(int copy);
int index_of_record(const FilterRecord* record);
int index_of_uid(long uid);
int laps_in_chain();
int builtins_in_chain();
int start_index();
void check_records();
void check_callable();
void check_warnings();
void check_box(int copy);
void check_old_boxes(int copy);
void check_modules_mapped();
void end_of_step();
// A text a plug-in set while passes ran on another thread: a whole status line or reading of a
// filter in the chain for a text box, a whole non-negative reading for a lap point's title.
bool text_well_formed(const refhost::TextCall& call);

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

// Where a word leads when the host calls it for filter s: its own callback, a dead end (an
// entry whose callback's code had gone returns 0), another filter's callback, or something
// unknown. STALE_INTO_GONE: behind an entry in a record it was not made for, into a filter that
// has left (its module may be gone).
enum Resolution { OWN, DEAD_END, REPLACED, FOREIGN, FOREIGN_BEHIND_STALE, STALE_INTO_GONE, UNKNOWN };
Resolution resolve(FuncProc word, const Slot& s, bool behind_stale = false);
// The entry in g_entries whose code `word` is, or -1.
int entry_of(FuncProc word);
int party_of(FuncProc word);

Slot* slot_at(int32_t index);
void model_show_status(int copy);
// Install, in two steps around the host's message: the model's, then what the plug-in's install
// wrote, which names the new entry (and is checked as one).
void model_install(int copy);
void learn_entry(int copy);
void model_remove(int copy);
void take_new_box(int copy, int index);
// The host's call of entry e for filter s: timed while it is its copy's live hook.
int model_entry(int e, Slot& s, PassModel& m);

int model_lap(LapFile& lap, Slot& window, PassModel& m);
int model_start(PassModel& m);

// --- the walk (walk.cpp) ---------------------------------------------------------------------------

// Host restarts and threaded phases per run, spread evenly over its passes.
enum { kRestarts = 6, kThreadedPhases = 16 };

// The host's call of `word` for filter s, with everything it calls in turn.
int model_call(FuncProc word, Slot& s, PassModel& m);
void run_pass();
void step_pass();
// A copy switched on or off, or its track moved, with the host's message, in the model too.
void switch_copy(int copy, bool on);
// The host's duplicate of a test filter's record, its word included.
void step_duplicate();
void move_track(int copy, int32_t value, bool notify);
bool calibrate();
void begin_host();
void end_host();
void take_step();

// --- the threaded phase (threads.cpp) -------------------------------------------------------------

void step_threaded();

}  // namespace stress
