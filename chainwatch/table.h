// chainwatch's samples and its table, as portable code: the rings that its entries store each
// timed call in, and the text of the table composed from them, one row a filter. Every sample
// carries what it belongs to (its pass, the record the call was made with, and the hook that
// timed it), so that the reader puts it in the right row and the right window of passes however
// the chain, the records or the hooks changed since: a sample is never placed by where it
// landed. No Windows and no C library here; the plug-in and the native tests build it alike.
#pragma once

#include <stdint.h>

enum {
    // Hooks at once (a ring each), and rows of the table (a record each; copies of a record
    // share its hook's ring).
    MAX_PLACES = 32,
    MAX_ROWS = 32,
    // Samples kept per ring: the longest table, with room for the calls made while it is
    // composed. A power of two, so that the slot wraps with the claim.
    RING_SLOTS = 1024,
    // The ring set the entries store in, and one more: at the end of a saved stretch they move
    // to the other, and the stretch stays as it was until it has been shown.
    RING_SETS = 2,
};
enum { PASSES_MIN = 10, PASSES_MAX = 1000, PASSES_DEFAULT = 100 };
static_assert(PASSES_MAX + 16 <= RING_SLOTS && (RING_SLOTS & (RING_SLOTS - 1)) == 0,
              "the samples of the longest table, and a margin, in a ring that wraps with the claim");
// A hook's context: its place in the low bits, a serial number of the hook above them whose
// low 16 bits are never 0 (so that 0 marks a free place, and no slot's tag is 0).
enum : uint32_t { PLACE_BITS = 5 };
static_assert((1u << PLACE_BITS) == MAX_PLACES, "the place fits the context's low bits");

// A stored call's tag: the low 16 bits of its claim, and those of its hook's serial above them.
// A slot whose tag is another claim's holds an older call (or none yet); another hook's, a call
// timed before its place went to this one.
static inline uint32_t slot_tag(uint32_t claim, uint32_t context)
{
    return (claim & 0xFFFFu) | (context >> PLACE_BITS) << 16;
}

// One timed call. `tag` is 0 while the other words are written, so that a reader who finds the
// same tag before and after reading them has read them whole.
struct Slot {
    volatile uint32_t tag;
    volatile uint32_t pass;    // the pass it was made in
    volatile uint32_t record;  // the record it was made with
    volatile int32_t value;    // its time in units
};
static_assert(sizeof(Slot) == 16, "four slots to a cache line, filled one after another");

// A ring's count of claimed slots, a cache line to itself so that threads timing different
// filters do not share one.
struct RingHead {
    volatile uint32_t claims;
    uint32_t unused[15];
};
static_assert(sizeof(RingHead) == 64, "a head is a cache line");

// One ring set: a ring per place. The k-th slots of all the rings stand side by side, so that
// the calls of one pass, each filter's k-th, fill neighbouring slots and few cache lines.
struct RingSet {
    RingHead heads[MAX_PLACES];
    Slot slots[RING_SLOTS][MAX_PLACES];
};

// Stores one call in `place`'s ring: claims a slot with a locked add (two threads calling one
// filter take two slots), marks it as being written, writes the sample, then its tag. On x86
// stores are seen in the order they are made, and volatile keeps the compiler's order.
static inline void store_call(RingSet* set, uint32_t place, uint32_t context, uint32_t pass,
                              uint32_t record, int32_t value)
{
    RingHead* head = &set->heads[place];
    uint32_t n = __atomic_fetch_add(&head->claims, 1, __ATOMIC_RELAXED);
    Slot* slot = &set->slots[n % RING_SLOTS][place];
    slot->tag = 0;
    slot->pass = pass;
    slot->record = record;
    slot->value = value;
    slot->tag = slot_tag(n, context);
}

// --- the table ---------------------------------------------------------------------------------

// A name as the table shows it: at most NAME_CELLS bytes, cut at the end of a code page 932
// character.
enum { NAME_CELLS = 24, NAME_SIZE = NAME_CELLS + 1 };
void copy_name(char out[NAME_SIZE], const char* name);

struct TableRow {
    int32_t index;         // in the chain
    uint32_t record;       // the record the filter was found in
    int32_t place;         // the ring its calls are stored in
    bool home;             // also takes the place's calls made with a record of no row
    char name[NAME_SIZE];  // from copy_name
};

// Filters with a callback beyond what the table holds: how many, and the first indices.
enum { UNTIMED_LISTED = 16 };

// The whole run's figures of a row, in units, or of the sum row over each pass's sum.
struct RunFigures {
    bool shown;  // false: "-" (a copy of a record counted with its original)
    uint64_t calls;
    int64_t total, mean, p99, maximum;
};

// The table's second part: every call since switch-on, or of the last saved output.
struct RunPart {
    bool saved;
    uint32_t passes;
    const RunFigures* rows;  // one per row of the table
    RunFigures sum;
    uint64_t lost;  // calls that could not be counted
};

struct TableInput {
    const RingSet* rings;             // RING_SETS of them
    uint32_t sets;                    // a bit for each set to read
    uint32_t newest_set;              // the set of the latest calls, for the last column
    const volatile uint32_t* place_context;  // each place's hook now; 0: free
    const TableRow* rows;
    int32_t row_count;
    const int32_t* untimed;  // UNTIMED_LISTED at most
    int32_t untimed_count;
    uint32_t from, to;       // the passes [from, to), from + 1 .. to - 1 taken modulo 2^32
    int32_t passes_shown;    // in the heading
    uint32_t unit_frequency; // units a second, above 0
    const RunPart* run;      // the second part; null: none
    // Filled when given: each row's time in each pass the table covers, for the picture of the
    // passes, at pass_values[k * row_count + row] for the k-th of them (oldest first), the sum
    // of the row's calls in that pass (at most INT32_MAX), or PASS_NOT_CALLED.
    int32_t* pass_values;  // table_passes(in) * row_count of them
};
enum : int32_t { PASS_NOT_CALLED = INT32_MIN };

// The passes a table covers: the latest PASSES_MAX of [from, to) at most.
static inline uint32_t table_passes(const TableInput* in)
{
    uint32_t span = in->to - in->from;
    return span < (uint32_t)PASSES_MAX ? span : (uint32_t)PASSES_MAX;
}

// Every line is at most LINE_CELLS bytes and its CR LF, a figure wider than its column apart
// (RUN_LINE_CELLS in the second part). The first part has two heading lines, a row per filter,
// the sum and the not-timed line; the second, after an empty line, two heading lines, a row per
// filter, the sum and the line of calls not counted.
enum { LINE_CELLS = 65, RUN_LINE_CELLS = 88 };
enum { FIRST_LINES = 2 + MAX_ROWS + 2, TABLE_LINES = FIRST_LINES + 1 + 2 + MAX_ROWS + 2 };
enum { TABLE_TEXT_SIZE = 8192 };
static_assert(TABLE_LINES * (RUN_LINE_CELLS + 2) + 512 <= TABLE_TEXT_SIZE,
              "the table fits its buffer with room for wider figures");

// Writes the table into out[TABLE_TEXT_SIZE], terminated. Each row's figures are over its calls
// in the passes [from, to) that the rings still hold: the last, median and maximum in ms and its
// share of all the rows' time; the sum row's last, median and maximum are over the sums of the
// calls of each pass. Then the second part, when given: each row's calls, total in seconds,
// mean, 99th percentile and maximum in ms and share. One caller at a time (it works in buffers
// of its own).
void write_table(char* out, const TableInput* in);
