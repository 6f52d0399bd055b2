// chainwatch's data, as portable code: the log its entries store every timed call in, the fold
// that chainwatch's own processing callback runs at the end of each pass, the pass history it
// writes (each row's time in each of the last passes, and the saved output's passes kept apart)
// and the whole run it adds every call to. One writer for each datum: the entries write the log,
// the fold writes everything else, the window thread writes only what it hands the fold (the
// switch-on and the row each place times). The window thread reads a published copy and drops
// a torn one; nobody waits for anybody. No Windows and no C library here; the plug-in and the
// native tests build it alike.
#pragma once

#include <stdint.h>

#include "chainwatch/run_stats.h"

enum {
    // Hooks at once, each a row of its own: a place in the history.
    MAX_PLACES = 32,
    // The pass history's length, the longest table.
    PASSES_MIN = 10,
    PASSES_MAX = 1000,
    PASSES_DEFAULT = 100,
    // Calls the log holds between two folds: a pass of 32 filters called 200 times each. A power
    // of two, so that the slot wraps with the claim.
    LOG_SLOTS = 8192,
};
static_assert((LOG_SLOTS & (LOG_SLOTS - 1)) == 0, "a log that wraps with the claim");

// A row's context: its place in the low bits, a serial number above them that is never 0 (so
// that 0 marks a free place, and a log slot whose context is 0 is a pass's end).
enum : uint32_t { PLACE_BITS = 5 };
static_assert((1u << PLACE_BITS) == MAX_PLACES, "the place fits the context's low bits");
static inline uint32_t place_of_context(uint32_t context)
{
    return context & (MAX_PLACES - 1);
}

// --- the log (entries and chainwatch's own callback, any thread) -------------------------------

enum {
    // Passes' ends the log holds between two folds.
    MARK_SLOTS = 1024,
};
static_assert((MARK_SLOTS & (MARK_SLOTS - 1)) == 0, "marks that wrap with the claim");

// One timed call: its row's context and its time in ticks. `tag` is the claim plus 1 once the
// slot is written whole; while it is written, a value no claim of this slot can have.
struct LogSlot {
    volatile uint32_t tag;
    volatile uint32_t context;
    volatile int64_t value;
};
static_assert(sizeof(LogSlot) == 16, "four slots to a cache line, filled one after another");

// The end of a pass: the calls claimed before `position` are the pass's (and the passes'
// before it), and its flags. Tagged as a slot is.
struct PassMark {
    volatile uint32_t tag;
    volatile uint32_t position;
    volatile uint32_t flags;
    uint32_t unused;
};

enum : uint32_t { PASS_SAVED = 1 };  // a pass's flag: the host saved its output in it

// Each claim count a cache line of its own: the entries claim calls, chainwatch's own callback
// marks passes.
struct PassLog {
    volatile uint32_t claims;
    uint32_t unused[15];
    volatile uint32_t mark_claims;
    uint32_t mark_unused[15];
    LogSlot slots[LOG_SLOTS];
    PassMark marks[MARK_SLOTS];
};

static inline uint32_t log_tag(uint32_t claim)
{
    return claim + 1;
}

// Stores one call: claims a slot with a locked add (two threads take two slots), marks it as
// being written, writes it, then its tag. On x86 stores are seen in the order they are made;
// volatile keeps the compiler's order.
static inline void log_store(PassLog* log, uint32_t context, int64_t value)
{
    uint32_t n = __atomic_fetch_add(&log->claims, 1, __ATOMIC_RELAXED);
    LogSlot* slot = &log->slots[n % LOG_SLOTS];
    slot->tag = log_tag(n) + LOG_SLOTS / 2;
    slot->context = context;
    slot->value = value;
    slot->tag = log_tag(n);
}

// Marks the end of a pass after the calls claimed so far, in the same way.
static inline void log_mark(PassLog* log, uint32_t flags)
{
    uint32_t n = __atomic_fetch_add(&log->mark_claims, 1, __ATOMIC_RELAXED);
    PassMark* mark = &log->marks[n % MARK_SLOTS];
    mark->tag = log_tag(n) + MARK_SLOTS / 2;
    mark->position = __atomic_load_n(&log->claims, __ATOMIC_RELAXED);
    mark->flags = flags;
    mark->tag = log_tag(n);
}

// --- the fold and what it publishes -------------------------------------------------------------

// One pass of the history: its number since switch-on, its flags, the places called in it and
// each one's time (the sum of its calls, in ticks), and the calls of it the log could not hold.
// `seq` is the number once the pass is written whole, 0 while it is written.
struct PassEntry {
    volatile uint32_t seq;
    uint32_t flags;
    uint32_t called;  // a bit a place; the values of the others are not the pass's
    uint32_t lost;
    int64_t values[MAX_PLACES];
};

// The latest save the fold has met: its passes, whether it began after switch-on (a save seen
// from its first pass on), whether it still runs, and its serial (saves begun so far).
struct SaveInfo {
    uint32_t serial;
    uint32_t first, last;  // pass numbers
    bool whole, open;
};

struct History {
    // From the window thread: the switch-on to fold for (0: none), the log's claim counts at it
    // (calls and passes before them are not this switch-on's), each place's row (0: none) and the
    // serial of the latest save it has seen end while no pass ran.
    volatile uint32_t session;
    volatile uint32_t session_from, marks_from;
    volatile uint32_t place_context[MAX_PLACES];
    volatile uint32_t save_end_seen;
    // The frame budget in ticks (0: none): a pass whose sum is above it is over it.
    volatile int64_t budget;

    // Held while a fold runs; a pass that finds it held leaves the work to the next one.
    volatile int32_t busy;

    // The fold's own.
    uint32_t folded, folded_marks;  // claims folded so far
    uint32_t fold_session;
    uint32_t fold_context[MAX_PLACES];
    bool last_saved;  // the pass before was saved
    int64_t fold_budget;
    int64_t pass_values[MAX_PLACES];
    uint32_t pass_called, pass_lost;

    // Published: odd while the fold writes, so that a reader who finds the same even count
    // before and after its read has read a whole state. Each pass entry has a count of its own.
    volatile uint32_t generation;
    uint32_t pub_session;
    uint32_t passes;  // passes written since switch-on, numbered 1 ..
    uint32_t row_since[MAX_PLACES];  // each place's first pass with its row (fold_context)
    uint32_t last_called[MAX_PLACES];  // the latest pass the place was called in (0: none)
    uint64_t lost_on, lost_saved;  // calls the log could not hold
    // Passes over the budget (since it was set, or in the latest save), and those in which each
    // place's filter took the most time of the filters.
    uint64_t over_on, over_saved;
    uint32_t lead_on[MAX_PLACES], lead_saved[MAX_PLACES];
    SaveInfo save;
    uint32_t saved_passes;  // of the save, in `saved` (its last PASSES_MAX)
    // Whole runs: each place's calls since its row began (within the switch-on) and in the
    // latest save, and each pass's sum over the places.
    RunStats run_on[MAX_PLACES], run_saved[MAX_PLACES], sum_on, sum_saved;
    // The save before the latest one, whole and ended: each place's calls and total, and the
    // context they were the row of.
    bool before_valid;
    uint32_t before_context[MAX_PLACES];
    uint64_t before_calls[MAX_PLACES + 1];  // the places, then the sum
    int64_t before_total[MAX_PLACES + 1];
    // The last PASSES_MAX passes, pass n at n % PASSES_MAX, and the latest save's.
    PassEntry recent[PASSES_MAX];
    PassEntry saved[PASSES_MAX];
};

// Memory: the history's size, in the plug-in's zeroed statics.
enum : uint32_t { HISTORY_BYTES = (uint32_t)sizeof(History) };

// The window thread's side. A new switch-on: the fold starts afresh at its next pass, from the
// calls made after this. Then the rows are given to places, and the entries made.
void history_switch_on(History* h, const PassLog* log, uint32_t session);
// No pass is folded any more until the next switch-on.
void history_switch_off(History* h);

// chainwatch's own callback: the end of a pass (flags PASS_SAVED or 0), then the fold, unless
// another thread holds it.
void history_end_pass(History* h, PassLog* log, uint32_t flags);
// The fold alone: every pass whose end the log holds, with every call of it. The caller holds
// `busy`.
void history_fold(History* h, PassLog* log);

// --- reading (window thread) --------------------------------------------------------------------

// A place's whole-run figures, in ticks.
struct PlaceFigures {
    uint64_t calls;
    int64_t total, p99, maximum;
};

// What the window reads at once, whole: the state, then the figures of the places it asks for.
struct HistoryState {
    uint32_t session;
    uint32_t passes;
    uint32_t context[MAX_PLACES];  // the row the fold counts for each place (0: none yet)
    uint32_t row_since[MAX_PLACES];
    uint32_t last_called[MAX_PLACES];
    uint64_t lost_on, lost_saved;
    uint64_t over_on, over_saved;
    SaveInfo save;
    uint32_t saved_passes;
    bool before_valid;
};

// The state and, for each place with its bit in `places`, its whole-run figures since switch-on
// (on[p]) and of the latest save (saved[p]), and the sums' (index MAX_PLACES); the save before
// (calls and totals, before_*[p], for places whose row it was). False when the fold wrote while
// it read: nothing taken then, read again later.
struct HistoryFigures {
    PlaceFigures on[MAX_PLACES + 1];
    PlaceFigures saved[MAX_PLACES + 1];
    uint32_t lead_on[MAX_PLACES], lead_saved[MAX_PLACES];
    uint64_t before_calls[MAX_PLACES + 1];
    int64_t before_total[MAX_PLACES + 1];
    bool before_row[MAX_PLACES + 1];
};
bool history_read(const History* h, uint32_t places, HistoryState* state, HistoryFigures* figures);

enum : int64_t { HISTORY_NOT_CALLED = INT64_MIN };

// Copies passes [first, first + count) (numbers since switch-on) of the recent history, or of
// the latest save's when `saved`, for the places given: values[k * place_count + i] is
// places[i]'s time in the k-th pass copied, or HISTORY_NOT_CALLED where it was not called or
// the pass came before since[i] (the first pass of the place's row). Passes are taken from the
// newest down; one that is not there whole (written over, or still being written) ends the copy.
// Returns how many of the newest passes were copied: values (and lost[k], each pass's calls the
// log could not hold) then start at the pass first + count - returned.
uint32_t history_copy(const History* h, bool saved, uint32_t first, uint32_t count,
                      const int32_t* places, const uint32_t* since, int32_t place_count,
                      int64_t* values, uint32_t* lost);
