// chainwatch: times every filter of the host's chain at once. Switched on, it puts a measuring
// entry of its own into the func_proc word of every other filter that has one; each entry stores
// the ticks of its filter's calls, and a read-only text box in chainwatch's window shows a table:
// each filter's last, median and maximum time over the last passes and its share of the sum.
//
// Threads: entries run on whatever threads the host runs passes on, and only store samples. All
// that reads or writes the chain (switching on and off, picking up and dropping filters) and all
// that composes the table runs on the window thread, in the host's messages and in a window
// timer. chainwatch's own processing callback marks the passes and hands a composed table to the
// text box, never while the host saves output.
#include "common/measuring_entry.h"
#include "host/filter_record.h"

// Built against the Windows XP headers, so that a call Windows XP lacks does not compile.
#if _WIN32_WINNT != 0x0501 || WINVER != 0x0501
#error "the plug-ins are built with _WIN32_WINNT and WINVER 0x0501"
#endif

// Filters timed at once; further filters of the chain are listed as not timed.
enum { MAX_TIMED = 32 };
// Samples kept per filter: a power of two, so that the index wraps with the call count, and
// room beyond the most passes a table covers for the calls made while it is composed.
enum { SAMPLE_SLOTS = 1024 };
enum { PASSES_MIN = 10, PASSES_MAX = 1000, PASSES_DEFAULT = 100 };
static_assert(PASSES_MAX + 16 <= SAMPLE_SLOTS && (SAMPLE_SLOTS & (SAMPLE_SLOTS - 1)) == 0,
              "the samples of the longest table, and a margin, in a ring that wraps with the count");
// The timer that picks up and drops filters and composes the table: four times a second.
enum : UINT { TABLE_PERIOD_MS = 250 };
enum : UINT_PTR { TABLE_TIMER_ID = 0x43574154 };
// A filter timed through a word that is no longer its entry (another party chained over it or
// replaced it) and not called for this many passes is hooked again.
enum { STALE_PASSES = 2 };
// A sample unit is the counter's tick, or 2^shift ticks for a counter of 2^24 Hz or more, so that
// a 32-bit sample holds at least 2^31 / 2^24 s = 128 s either way.
enum : uint32_t { UNIT_FREQUENCY_LIMIT = 1u << 24 };

// WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL:
// text that can be selected and copied, lines never wrapped.
enum : DWORD { TABLE_EDIT_STYLE = 0x508008C4 };
static_assert(TABLE_EDIT_STYLE == (WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_READONLY |
                                   ES_AUTOHSCROLL | ES_AUTOVSCROLL),
              "a visible, bordered, read-only, multi-line child");
enum { TABLE_EDIT_ID = 2235 };
// A line is 65 cells of a 12-pixel fixed font (6 pixels a cell, a double-byte character two);
// the table has two heading lines, a row per timed filter, the sum and the not-timed line.
enum { FONT_HEIGHT = 12, CELL_WIDTH = 6, LINE_CELLS = 65, TABLE_LINES = 2 + MAX_TIMED + 2 };
enum {
    TABLE_EDIT_X = 4,
    TABLE_EDIT_Y = 37,  // below the host's on/off box and the track
    // The box's border and margins take about 12 pixels of either; some more to spare.
    TABLE_EDIT_WIDTH = LINE_CELLS * CELL_WIDTH + 20,
    TABLE_EDIT_HEIGHT = TABLE_LINES * FONT_HEIGHT + 20,
    WINDOW_WIDTH = TABLE_EDIT_X + TABLE_EDIT_WIDTH + 4,
    WINDOW_HEIGHT = TABLE_EDIT_Y + TABLE_EDIT_HEIGHT + 4,
};
// Columns, in cells: index, name, last, median and maximum, share.
enum { INDEX_CELLS = 3, NAME_CELLS = 24, FIGURE_CELLS = 10, SHARE_CELLS = 7 };
static_assert(INDEX_CELLS + 1 + NAME_CELLS + 3 * FIGURE_CELLS + SHARE_CELLS == LINE_CELLS,
              "the columns fill a line");
// Each line at most LINE_CELLS bytes plus its CR LF, except a figure wider than its column; a
// table of no rows is the two headings and the sum.
enum { TABLE_TEXT_SIZE = 4096, EMPTY_TABLE_SIZE = 512 };
static_assert(TABLE_LINES * (LINE_CELLS + 2) + 256 <= TABLE_TEXT_SIZE,
              "the table fits its buffer with room for wider figures");
static_assert(3 * (LINE_CELLS + 2) + 64 <= EMPTY_TABLE_SIZE, "a table of no rows fits");

// "フィルタ別処理時間"
static const char DISPLAY_NAME[] =
    "\x83\x74\x83\x42\x83\x8B\x83\x5E\x95\xCA\x8F\x88\x97\x9D\x8E\x9E\x8A\xD4";
// "単位 ms、直近 " ... " パス"
static const char HEADING_UNIT[] = "\x92\x50\x88\xCA ms\x81\x41\x92\xBC\x8B\xDF ";
static const char HEADING_PASSES[] = " \x83\x70\x83\x58";
// Column headings: "#", "フィルタ", "直近", "中央値", "最大", "割合"; the sum row's "合計".
static const char HEADING_FILTER[] = "\x83\x74\x83\x42\x83\x8B\x83\x5E";
static const char HEADING_LAST[] = "\x92\xBC\x8B\xDF";
static const char HEADING_MEDIAN[] = "\x92\x86\x89\x9B\x92\x6C";
static const char HEADING_MAXIMUM[] = "\x8D\xC5\x91\xE5";
static const char HEADING_SHARE[] = "\x8A\x84\x8D\x87";
static const char SUM_NAME[] = "\x8D\x87\x8C\x76";
// "計測なし (計測は 32 個まで):" and the indices of the filters not timed.
static const char UNTIMED_HEAD[] = "\x8C\x76\x91\xAA\x82\xC8\x82\xB5 (\x8C\x76\x91\xAA\x82\xCD ";
static const char UNTIMED_TAIL[] = " \x8C\xC2\x82\xDC\x82\xC5):";
static const char NO_FIGURE[] = "-";
// "ＭＳ ゴシック": a fixed font whose cells match the bytes of a code page 932 text.
static const char FONT_FACE[] = "\x82\x6C\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4E";

static const char* const track_names[] = {"passes"};
static int32_t track_defaults[] = {PASSES_DEFAULT};
static int32_t track_minima[] = {PASSES_MIN};
static int32_t track_maxima[] = {PASSES_MAX};

// One timed filter. The entry and the record are the window thread's; the entry's calls claim
// sample slots and store whole 32-bit samples, so a reader on any thread sees each sample as
// one call stored it, or the older one in that slot.
struct TimedFilter {
    MeasuringEntry* volatile entry;  // the live entry; null: a free place
    FilterRecord* record;            // the record it was last found in
    volatile LONG calls;             // samples claimed since it was hooked
    volatile LONG last_pass;         // the marked pass of its latest call
    LONG hooked_pass;
    volatile int32_t samples[SAMPLE_SLOTS];
};
static TimedFilter timed[MAX_TIMED];

// The timed filters in chain order as the last scan found them (window thread only).
struct Row {
    int32_t index;
    FilterRecord* record;
    int32_t place;  // in timed[]
};
static Row rows[MAX_TIMED];
static int32_t row_count = 0;
// Filters with a callback beyond what timed[] holds: how many, and the first indices, more than
// the line has room for.
enum { UNTIMED_LISTED = 16 };
static int32_t untimed_index[UNTIMED_LISTED];
static int32_t untimed_count = 0;

// Sample units of this switch-on: ticks >> sample_shift, unit_frequency of them a second.
static int32_t sample_shift = 0;
static uint32_t unit_frequency = 1;

// Passes marked by chainwatch's own callback.
static volatile LONG marked_passes = 0;
// Set by a pass while the host saves output; the first pass after it keeps every filter's call
// count, so that the next table covers the saved stretch.
static volatile LONG saving_seen = 0;
static volatile LONG stretch_kept = 0;
static LONG stretch_calls[MAX_TIMED];

// The composed table, handed from the window thread to a pass: whoever moves the state on
// owns the text, and nobody waits for the other. A text composed before the latest saved
// stretch ended (an older generation) is never shown.
enum : LONG { TABLE_FREE, TABLE_WRITING, TABLE_READY, TABLE_SENDING };
static volatile LONG table_state = TABLE_FREE;
static volatile LONG table_generation = 0;
static LONG text_generation = 0;
static char table_text[TABLE_TEXT_SIZE];

// Switched on: the host's record of chainwatch; null while off.
static FilterRecord* own_record = nullptr;
static HWND timer_window = nullptr;
static UINT_PTR timer_id = 0;
static HWND table_edit = nullptr;

static int HOST_CDECL chainwatch_proc(FilterRecord* filter, ProcRecord* proc);
static int HOST_CDECL chainwatch_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                         void* ignored, FilterRecord* filter);

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION | FILTER_FLAG_WINDOW_SIZE, WINDOW_WIDTH, WINDOW_HEIGHT, DISPLAY_NAME, 1,
    track_names, track_defaults, track_minima, track_maxima, 0, nullptr, nullptr, chainwatch_proc,
    nullptr, {0, 0}, chainwatch_message, nullptr, {0, 0, 0},
    "chainwatch: times every filter of the chain, by the timing plug-ins team, ver1.1",
};

// Passes marked since `pass`.
static inline uint32_t passes_since(LONG pass)
{
    return (uint32_t)marked_passes - (uint32_t)pass;
}

static inline int32_t sample_of(int64_t ticks)
{
    int64_t units = ticks >> sample_shift;
    if (units > INT32_MAX) return INT32_MAX;
    if (units < INT32_MIN) return INT32_MIN;
    return (int32_t)units;
}

// Every entry of this module jumps here. An entry always calls the callback it was made for; it
// times the call only while it is the live entry of its place. Beyond the call: two counter
// reads, a claimed slot, the sample and the pass.
static int __attribute__((regparm(1))) HOST_CDECL timing_proc(MeasuringEntry* entry,
                                                               FilterRecord* filter,
                                                               ProcRecord* proc)
{
    FuncProc real = entry->saved;
    if (!real) return 0;
    TimedFilter* t = &timed[entry->context];
    if (t->entry != entry) return real(filter, proc);
    LARGE_INTEGER t0, t1;
    t0.QuadPart = 0;
    t1.QuadPart = 0;
    QueryPerformanceCounter(&t0);
    int result = real(filter, proc);
    QueryPerformanceCounter(&t1);
    // A locked add, inline: two threads calling one filter claim different slots.
    uint32_t n = (uint32_t)__atomic_fetch_add(&t->calls, 1, __ATOMIC_RELAXED);
    t->samples[n % SAMPLE_SLOTS] = sample_of(t1.QuadPart - t0.QuadPart);
    t->last_pass = marked_passes;
    return result;
}

// --- the chain (window thread) --------------------------------------------------------------

// The place whose live entry `word` is, or -1.
static int32_t place_of_entry(FuncProc word)
{
    for (int32_t p = 0; p < MAX_TIMED; ++p) {
        MeasuringEntry* e = timed[p].entry;
        if (e && word == entry_callback(e)) return p;
    }
    return -1;
}

// The entry goes on calling its filter, untimed, wherever a record still holds it.
static void drop(int32_t place)
{
    MeasuringEntry* e = timed[place].entry;
    timed[place].entry = nullptr;
    retire_entry(e);
}

// A place not found yet in this scan whose filter was hooked in `record`: another party chained
// over the entry or replaced it. It stays while its entry is still called; otherwise it is
// dropped, to be hooked again.
static int32_t place_of_record(const FilterRecord* record, const bool* seen)
{
    for (int32_t p = 0; p < MAX_TIMED; ++p) {
        if (!timed[p].entry || seen[p] || timed[p].record != record) continue;
        if (passes_since(timed[p].last_pass) < STALE_PASSES ||
            passes_since(timed[p].hooked_pass) < STALE_PASSES)
            return p;
        drop(p);
        return -1;
    }
    return -1;
}

// A new entry bound to `word` in `record`, at a free place; -1 when none is free or no memory.
static int32_t hook(FilterRecord* record, FuncProc word)
{
    int32_t p = 0;
    while (p < MAX_TIMED && timed[p].entry) ++p;
    if (p == MAX_TIMED) return -1;
    MeasuringEntry* e = make_entry(timing_proc, word, (uint32_t)p);
    if (!e) return -1;
    TimedFilter* t = &timed[p];
    t->record = record;
    t->calls = 0;
    t->last_pass = t->hooked_pass = marked_passes;
    t->entry = e;  // the place is whole before the entry is live, and live before it is used
    set_func_proc(record, entry_callback(e));
    return p;
}

// Picks up the filters the chain holds now, in chain order, and drops those it no longer holds.
// A record that holds a live entry whose filter was already found is a copy of that record: it
// gets an entry of its own, bound to the filter's callback.
static void scan_chain(FilterRecord* self)
{
    SysInfoRecord info = {};
    if (!self->services->query_system_info(nullptr, &info)) return;
    bool seen[MAX_TIMED] = {};
    row_count = 0;
    untimed_count = 0;
    for (int32_t i = 0; i < info.filter_count; ++i) {
        FilterRecord* record = self->services->filter_at(i);
        if (!record || record == self) continue;
        FuncProc word = record->func_proc;
        if (!word || word == chainwatch_proc) continue;
        int32_t p = place_of_entry(word);
        if (p >= 0 && seen[p]) {
            word = timed[p].entry->saved;
            p = -1;
            if (!word) continue;  // its code has gone: the copy returns 0, as the original does
        }
        if (p < 0) p = place_of_record(record, seen);
        if (p < 0) p = hook(record, word);
        if (p < 0) {
            if (untimed_count < UNTIMED_LISTED) untimed_index[untimed_count] = i;
            ++untimed_count;
            continue;
        }
        seen[p] = true;
        timed[p].record = record;
        rows[row_count++] = Row{i, record, p};
    }
    for (int32_t p = 0; p < MAX_TIMED; ++p)
        if (timed[p].entry && !seen[p]) drop(p);
}

// --- the table (window thread) -----------------------------------------------------------------

struct Text {
    char* at;
    char* end;  // the terminator's place
};

static void put(Text* t, const char* s, int32_t n)
{
    for (int32_t i = 0; i < n && t->at < t->end; ++i) *t->at++ = s[i];
}

static int32_t length_of(const char* s)
{
    int32_t n = 0;
    while (s[n]) ++n;
    return n;
}

static void put_text(Text* t, const char* s) { put(t, s, length_of(s)); }

static void put_spaces(Text* t, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) put(t, " ", 1);
}

// Right-aligned in its column, and a space apart from the column before when wider.
static void put_right(Text* t, const char* s, int32_t cells)
{
    int32_t n = length_of(s);
    put_spaces(t, n < cells ? cells - n : 1);
    put(t, s, n);
}

static void put_line_end(Text* t) { put(t, "\r\n", 2); }

// floor(n / d) for any n and a 32-bit d: two hardware divisions, each with a quotient that fits
// (the compiler would call a library routine for a 64-bit division).
static uint64_t divide(uint64_t n, uint32_t d)
{
    uint32_t high = (uint32_t)(n >> 32), low = (uint32_t)n;
    uint32_t q_high = high / d, r = high % d, q_low;
    __asm__("divl %4" : "=a"(q_low), "=d"(r) : "a"(low), "d"(r), "rm"(d) : "cc");
    return ((uint64_t)q_high << 32) | q_low;
}

// Writes a signed decimal with `decimals` digits after the point into out[24]; returns out.
static char* decimal_text(char* out, int64_t value, int32_t decimals)
{
    char digits[24];
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    int32_t n = 0;
    do {
        if (n == decimals && decimals > 0) digits[n++] = '.';
        uint64_t rest = divide(magnitude, 10);
        digits[n++] = (char)('0' + (magnitude - rest * 10));
        magnitude = rest;
    } while (magnitude != 0 || n <= decimals);
    int32_t k = 0;
    if (value < 0) out[k++] = '-';
    while (n > 0) out[k++] = digits[--n];
    out[k] = '\0';
    return out;
}

// value / d rounded half away from zero, for d below 2^32 and |value| * 10^6 below 2^64.
static int64_t rounded_quotient(int64_t value, uint32_t d)
{
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    uint64_t q = divide(magnitude + d / 2, d);
    return value < 0 ? -(int64_t)q : (int64_t)q;
}

// A figure in ms with three decimals, from `value` units times `halves` / 2 (2: units, 1: the
// sum of two middle values).
static void put_figure(Text* t, int64_t value, int32_t halves)
{
    char text[24];
    int64_t us = rounded_quotient(value * 500000 * halves, unit_frequency);
    put_right(t, decimal_text(text, us, 3), FIGURE_CELLS);
}

// Puts the k-th smallest of v[0 .. n-1] at v[k], none larger before it and none smaller after.
static void select_kth(int64_t* v, int32_t n, int32_t k)
{
    int32_t low = 0, high = n - 1;
    while (low < high) {
        int64_t pivot = v[low + (high - low) / 2];
        int32_t i = low, j = high;
        while (i <= j) {
            while (v[i] < pivot) ++i;
            while (v[j] > pivot) --j;
            if (i <= j) {
                int64_t swap = v[i];
                v[i++] = v[j];
                v[j--] = swap;
            }
        }
        if (k <= j)
            high = j;
        else if (k >= i)
            low = i;
        else
            return;
    }
}

// The figures of n > 0 values: last (v[0] before selection), twice the median, maximum, sum.
struct Figures {
    int64_t last, median_twice, maximum, sum;
};

static Figures figures_of(int64_t* v, int32_t n)
{
    Figures f = {v[0], 0, v[0], 0};
    for (int32_t i = 0; i < n; ++i) {
        if (v[i] > f.maximum) f.maximum = v[i];
        f.sum += v[i];
    }
    int32_t k = n / 2;
    select_kth(v, n, k);
    if (n % 2) {
        f.median_twice = 2 * v[k];
    } else {
        int64_t below = v[0];
        for (int32_t i = 1; i < k; ++i)
            if (v[i] > below) below = v[i];
        f.median_twice = below + v[k];
    }
    return f;
}

// Per mille of part in whole (whole > 0), rounded.
static int64_t per_mille(int64_t part, int64_t whole)
{
    while (whole >= (int64_t)1 << 31) {
        whole >>= 1;
        part >>= 1;
    }
    return rounded_quotient(part * 1000, (uint32_t)whole);
}

static void put_share(Text* t, int64_t part, int64_t whole)
{
    char text[24];
    if (whole <= 0) {
        put_right(t, NO_FIGURE, SHARE_CELLS);
        return;
    }
    char* digits = decimal_text(text, per_mille(part, whole), 1);
    int32_t n = length_of(digits);
    digits[n] = '%';
    digits[n + 1] = '\0';
    put_right(t, digits, SHARE_CELLS);
}

static void put_no_figures(Text* t)
{
    for (int32_t i = 0; i < 3; ++i) put_right(t, NO_FIGURE, FIGURE_CELLS);
    put_right(t, NO_FIGURE, SHARE_CELLS);
}

// The name cut to NAME_CELLS bytes at a character's end, then padded.
static void put_name(Text* t, const char* name)
{
    if (!name) name = "";
    int32_t n = 0;
    while (name[n]) {
        int32_t size = IsDBCSLeadByteEx(CP_ACP, (BYTE)name[n]) && name[n + 1] ? 2 : 1;
        if (n + size > NAME_CELLS) break;
        n += size;
    }
    put(t, name, n);
    put_spaces(t, NAME_CELLS - n);
}

static void put_index(Text* t, int32_t index)
{
    char text[24];
    put_right(t, decimal_text(text, index, 0), INDEX_CELLS);
    put(t, " ", 1);
}

static int32_t passes_of(const FilterRecord* self)
{
    int32_t n = self->track_values ? self->track_values[0] : PASSES_DEFAULT;
    return n < PASSES_MIN ? PASSES_MIN : n > PASSES_MAX ? PASSES_MAX : n;
}

static void put_headings(Text* t, int32_t passes)
{
    char text[24];
    put_text(t, HEADING_UNIT);
    put_text(t, decimal_text(text, passes, 0));
    put_text(t, HEADING_PASSES);
    put_line_end(t);
    put_right(t, "#", INDEX_CELLS);
    put(t, " ", 1);
    put_name(t, HEADING_FILTER);
    put_right(t, HEADING_LAST, FIGURE_CELLS);
    put_right(t, HEADING_MEDIAN, FIGURE_CELLS);
    put_right(t, HEADING_MAXIMUM, FIGURE_CELLS);
    put_right(t, HEADING_SHARE, SHARE_CELLS);
    put_line_end(t);
}

// The table's scratch: one row's latest calls, newest first; the sums of the k-th last calls of
// all rows, which the sum row's median and maximum are over; each row's figures.
static int64_t row_values[PASSES_MAX];
static int64_t pass_sums[PASSES_MAX];
static Figures row_figures[MAX_TIMED];
static int32_t row_counts[MAX_TIMED];


// The table of the rows as they stand; with `stretch`, of the calls up to the end of the saved
// stretch.
static void write_table(Text* t, const FilterRecord* self, bool stretch)
{
    int32_t passes = passes_of(self);
    put_headings(t, passes);
    int32_t sums = 0;
    int64_t last_sum = 0, total = 0;
    for (int32_t k = 0; k < passes; ++k) pass_sums[k] = 0;
    // 1. Each row's latest calls, at most `passes`, copied once: none from a filter not called
    //    in the last `passes` passes.
    for (int32_t r = 0; r < row_count; ++r) {
        const TimedFilter* f = &timed[rows[r].place];
        uint32_t calls = (uint32_t)f->calls;
        if (stretch && (uint32_t)stretch_calls[rows[r].place] < calls)
            calls = (uint32_t)stretch_calls[rows[r].place];
        int32_t n = calls < (uint32_t)passes ? (int32_t)calls : passes;
        if (!stretch && passes_since(f->last_pass) >= (uint32_t)passes) n = 0;
        row_counts[r] = n;
        if (n == 0) continue;
        for (int32_t k = 0; k < n; ++k) {
            row_values[k] = f->samples[(calls - 1 - (uint32_t)k) % SAMPLE_SLOTS];
            pass_sums[k] += row_values[k];
        }
        row_figures[r] = figures_of(row_values, n);
        last_sum += row_figures[r].last;
        total += row_figures[r].sum;
        if (n > sums) sums = n;
    }
    // 2. A row per filter: last, median and maximum in ms, and its share of all their time.
    for (int32_t r = 0; r < row_count; ++r) {
        put_index(t, rows[r].index);
        put_name(t, rows[r].record->display_name);
        if (row_counts[r] == 0) {
            put_no_figures(t);
        } else {
            const Figures& f = row_figures[r];
            put_figure(t, f.last, 2);
            put_figure(t, f.median_twice, 1);
            put_figure(t, f.maximum, 2);
            put_share(t, f.sum, total);
        }
        put_line_end(t);
    }
    // 3. The sum: of the last calls, and the median and maximum of the sums of each pass.
    put_spaces(t, INDEX_CELLS + 1);
    put_name(t, SUM_NAME);
    if (sums == 0) {
        put_no_figures(t);
    } else {
        Figures f = figures_of(pass_sums, sums);
        put_figure(t, last_sum, 2);
        put_figure(t, f.median_twice, 1);
        put_figure(t, f.maximum, 2);
        put_share(t, total, total);
    }
    put_line_end(t);
    // 4. The filters beyond what chainwatch times, as many of their indices as fit the line.
    if (untimed_count > 0) {
        char text[24];
        const char* line = t->at;
        put_text(t, UNTIMED_HEAD);
        put_text(t, decimal_text(text, MAX_TIMED, 0));
        put_text(t, UNTIMED_TAIL);
        int32_t kept = untimed_count < UNTIMED_LISTED ? untimed_count : UNTIMED_LISTED;
        int32_t shown = 0;
        for (; shown < kept; ++shown) {
            decimal_text(text, untimed_index[shown], 0);
            if (t->at - line + 1 + length_of(text) + 4 > LINE_CELLS) break;  // and " ..."
            put(t, " ", 1);
            put_text(t, text);
        }
        if (shown < untimed_count) put_text(t, " ...");
        put_line_end(t);
    }
    *t->at = '\0';
}

// Composes the table for the next pass to show, unless a pass is showing the last one.
static void compose_table(const FilterRecord* self)
{
    if (!table_edit) return;
    if (InterlockedCompareExchange(&table_state, TABLE_WRITING, TABLE_FREE) != TABLE_FREE &&
        InterlockedCompareExchange(&table_state, TABLE_WRITING, TABLE_READY) != TABLE_READY)
        return;
    LONG generation = table_generation;
    bool stretch = InterlockedExchange(&stretch_kept, 0) != 0;
    Text t = {table_text, table_text + TABLE_TEXT_SIZE - 1};
    write_table(&t, self, stretch);
    text_generation = generation;
    InterlockedExchange(&table_state, TABLE_READY);
}

static VOID CALLBACK on_timer(HWND, UINT, UINT_PTR, DWORD)
{
    if (!own_record) return;
    scan_chain(own_record);
    compose_table(own_record);
}

// --- passes (any thread) ---------------------------------------------------------------------

// Every filter's call count at the end of the saved stretch, for the next table; a table
// composed before this is never shown.
static void keep_saved_stretch(void)
{
    for (int32_t p = 0; p < MAX_TIMED; ++p) stretch_calls[p] = timed[p].calls;
    InterlockedExchange(&stretch_kept, 1);
    InterlockedIncrement(&table_generation);
}

// The table composed last, unless the user has selected text in the box (so that it can be
// copied): a new text would take the selection away.
static void show_table(void)
{
    if (table_state != TABLE_READY || text_generation != table_generation) return;
    if (InterlockedCompareExchange(&table_state, TABLE_SENDING, TABLE_READY) != TABLE_READY)
        return;
    DWORD start = 0, end = 0;
    SendMessageA(table_edit, EM_GETSEL, (WPARAM)&start, (LPARAM)&end);
    if (start == end && text_generation == table_generation)
        SendMessageA(table_edit, WM_SETTEXT, 0, (LPARAM)table_text);
    InterlockedExchange(&table_state, TABLE_FREE);
}

// Marks the pass; shows the table composed since the last one, unless the host saves output.
static int HOST_CDECL chainwatch_proc(FilterRecord* filter, ProcRecord* proc)
{
    InterlockedIncrement(&marked_passes);
    if (filter->services->is_saving_output(proc->edit_handle)) {
        saving_seen = 1;
        return 1;
    }
    if (saving_seen && InterlockedExchange(&saving_seen, 0))
        keep_saved_stretch();
    else
        show_table();
    return 1;
}

// --- switching (window thread) -----------------------------------------------------------------

// The module is pinned first: from then on no entry and no timer can lead into unmapped code.
static void switch_on(FilterRecord* self)
{
    if (own_record || !pin_own_module()) return;
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    QueryPerformanceFrequency(&frequency);
    if (frequency.QuadPart <= 0) return;
    uint64_t units = (uint64_t)frequency.QuadPart;
    sample_shift = 0;
    while (units >= UNIT_FREQUENCY_LIMIT) {
        units >>= 1;
        ++sample_shift;
    }
    unit_frequency = (uint32_t)units;
    own_record = self;
    scan_chain(self);
    timer_window = self->filter_window;
    timer_id = SetTimer(timer_window, TABLE_TIMER_ID, TABLE_PERIOD_MS, on_timer);
    compose_table(self);
}

// Writes the saved callback back into every record of the chain that holds exactly one of the
// live entries (while its code is there), and nothing else; then no entry times any more. The
// indices are the chain's now and those of the last scan, so that a failed count still finds
// the filters where they were.
static void switch_off(FilterRecord* self)
{
    if (!own_record) return;
    if (timer_id) KillTimer(timer_window, timer_id);
    timer_id = 0;
    // An entry whose callback's code has gone keeps the word, and returns 0.
    for (int32_t p = 0; p < MAX_TIMED; ++p)
        if (timed[p].entry) retire_entry(timed[p].entry);
    SysInfoRecord info = {};
    int32_t limit = self->services->query_system_info(nullptr, &info) ? info.filter_count : 0;
    for (int32_t r = 0; r < row_count; ++r)
        if (rows[r].index >= limit) limit = rows[r].index + 1;
    for (int32_t i = 0; i < limit; ++i) {
        FilterRecord* record = self->services->filter_at(i);
        if (!record) continue;
        int32_t p = place_of_entry(record->func_proc);
        if (p < 0) continue;
        FuncProc saved = timed[p].entry->saved;
        if (saved) set_func_proc(record, saved);
    }
    for (int32_t p = 0; p < MAX_TIMED; ++p) timed[p].entry = nullptr;
    row_count = 0;
    untimed_count = 0;
    own_record = nullptr;
}

static void create_table_box(HWND window, FilterRecord* filter)
{
    table_edit = CreateWindowExA(0, "EDIT", nullptr, TABLE_EDIT_STYLE, TABLE_EDIT_X, TABLE_EDIT_Y,
                                 TABLE_EDIT_WIDTH, TABLE_EDIT_HEIGHT, window,
                                 (HMENU)TABLE_EDIT_ID, filter->module_instance, nullptr);
    if (!table_edit) return;
    // Cells of exactly this size, whichever fixed font the system has.
    HFONT font = CreateFontA(FONT_HEIGHT, CELL_WIDTH, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                             DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, FONT_FACE);
    if (!font) font = (HFONT)GetStockObject(ANSI_FIXED_FONT);
    SendMessageA(table_edit, WM_SETFONT, (WPARAM)font, 0);
    // Switched off, no rows: the headings and an empty sum, in a text of its own (a pass may be
    // showing the last table). Switched on, the next table comes from the timer.
    if (own_record) return;
    char text[EMPTY_TABLE_SIZE];
    Text t = {text, text + EMPTY_TABLE_SIZE - 1};
    write_table(&t, filter, false);
    SendMessageA(table_edit, WM_SETTEXT, 0, (LPARAM)text);
}

static int HOST_CDECL chainwatch_message(HWND window, UINT message, WPARAM, LPARAM, void*,
                                         FilterRecord* filter)
{
    switch (message) {
    case HOSTMSG_WINDOW_READY:
        create_table_box(window, filter);
        return 1;
    case HOSTMSG_ENABLE_CHANGED:
        if (filter->services->is_filter_enabled(filter))
            switch_on(filter);
        else
            switch_off(filter);
        return 0;
    default:
        return 0;
    }
}

// Nothing at attach or detach: once switched on, the module is pinned, so no record or timer is
// left pointing into freed code, and nothing runs under the loader lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
