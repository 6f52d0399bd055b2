// chainwatch's table, as portable code: the text composed from a copy of the pass history and
// the whole run's figures, one row a filter, in fixed cells. No Windows and no C library here;
// the plug-in and the native tests build it alike.
#pragma once

#include <stdint.h>

#include "chainwatch/history.h"

enum { MAX_ROWS = 32 };

// --- the table ---------------------------------------------------------------------------------

// A name as the table shows it: at most NAME_CELLS bytes; a longer one cut at the end of a code
// page 932 character and ended with "…" (0x81 0x63).
enum { NAME_CELLS = 24, NAME_SIZE = NAME_CELLS + 1 };
void copy_name(char out[NAME_SIZE], const char* name);

struct TableRow {
    int32_t index;         // in the chain
    bool own;              // false: counted with the filter whose measuring step it shares
    char name[NAME_SIZE];  // from copy_name
};

// Filters with a callback beyond what the table holds: how many, and the first indices.
enum { UNTIMED_LISTED = 16 };

// The whole run's figures of a row, in ticks, or of the sum row over each pass's sum; the passes
// over the frame budget in which it took the most time of the filters; its calls and total in
// the save before the latest, when it was in it.
struct RunFigures {
    bool shown;  // false: "-" (a copy of a record counted with its original)
    uint64_t calls;
    int64_t total, p99, maximum;  // the mean is total / calls
    uint64_t over_lead;
    bool before;
    uint64_t before_calls;
    int64_t before_total;
};

// The table's second part: every call since switch-on, or of the last saved output; the passes
// over the frame budget; whether a save before it is there to compare with (the 前回比 column).
struct RunPart {
    bool saved;
    uint32_t passes;
    const RunFigures* rows;  // one per row of the table
    RunFigures sum;
    uint64_t lost;  // calls that could not be counted
    uint64_t over;
    bool compared;
};

enum : int64_t { TABLE_NOT_CALLED = HISTORY_NOT_CALLED };

struct TableInput {
    const TableRow* rows;
    int32_t row_count;
    const int32_t* untimed;  // UNTIMED_LISTED at most
    int32_t untimed_count;
    // The first part's passes, oldest first: values[k * row_count + r] is row r's time in the
    // k-th of them in ticks (the sum of its calls in that pass), or TABLE_NOT_CALLED; the number
    // since switch-on of the oldest (0: none to say), and whether they are the saved output's.
    const int64_t* values;
    uint32_t passes;
    uint32_t first_pass;
    bool saved;
    uint64_t lost;            // calls of those passes that could not be counted
    uint32_t unit_frequency;  // ticks a second, above 0
    uint32_t fps;             // the frame budget: a pass longer than 1 / fps s is over it; 0: none
    const RunPart* run;       // the second part; null: none
};

// Every line is at most LINE_CELLS bytes and its CR LF, a figure wider than its column apart
// (RUN_LINE_CELLS in the second part, and for the line of the slowest pass). The first part has
// two heading lines, a row per filter, the sum, the not-timed line, the line of calls not
// counted, the slowest pass's and the frame budget's; the second, after an empty line, two
// heading lines, a row per filter, the sum, the line of calls not counted and the budget's.
enum { LINE_CELLS = 65, RUN_LINE_CELLS = 96 };
enum { FIRST_LINES = 2 + MAX_ROWS + 5, TABLE_LINES = FIRST_LINES + 1 + 2 + MAX_ROWS + 3 };
enum { TABLE_TEXT_SIZE = 8192 };
static_assert(TABLE_LINES * (RUN_LINE_CELLS + 2) + 512 <= TABLE_TEXT_SIZE,
              "the table fits its buffer with room for wider figures");

// Writes the table into out[TABLE_TEXT_SIZE], terminated. Each row's figures are over its time
// in each of the passes given in which it was called: the last, median and maximum in ms and
// its share of all the rows' time; the sum row's are over each pass's sum of the rows. Under
// them the slowest pass against the median pass, row by row, and the passes over the frame
// budget. Then the second part, when given: each row's calls, total in seconds, mean, 99th
// percentile and maximum in ms, share and mean against the save before's. Returns the slowest
// pass's index among the passes the first part covers (-1: none). One caller at a time (it
// works in buffers of its own).
int32_t write_table(char* out, const TableInput* in);
