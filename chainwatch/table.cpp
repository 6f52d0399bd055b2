// chainwatch's table: the samples of the passes asked for, read back from the rings and put in
// their rows, then the rows' figures as text in fixed cells. Integer arithmetic only.
#include "chainwatch/table.h"

#include "common/wide_division.h"

// Column headings, code page 932: "単位 ms、直近 " ... " パス"; "#", "フィルタ", "直近",
// "中央値", "最大", "割合"; the sum row's "合計"; "計測なし (計測は 32 個まで):".
static const char HEADING_UNIT[] = "\x92\x50\x88\xCA ms\x81\x41\x92\xBC\x8B\xDF ";
static const char HEADING_PASSES[] = " \x83\x70\x83\x58";
static const char HEADING_FILTER[] = "\x83\x74\x83\x42\x83\x8B\x83\x5E";
static const char HEADING_LAST[] = "\x92\xBC\x8B\xDF";
static const char HEADING_MEDIAN[] = "\x92\x86\x89\x9B\x92\x6C";
static const char HEADING_MAXIMUM[] = "\x8D\xC5\x91\xE5";
static const char HEADING_SHARE[] = "\x8A\x84\x8D\x87";
static const char SUM_NAME[] = "\x8D\x87\x8C\x76";
static const char UNTIMED_HEAD[] = "\x8C\x76\x91\xAA\x82\xC8\x82\xB5 (\x8C\x76\x91\xAA\x82\xCD ";
static const char UNTIMED_TAIL[] = " \x8C\xC2\x82\xDC\x82\xC5):";
static const char NO_FIGURE[] = "-";
// The second part: "保存した出力: " or "オンから: ", then " パス"; "回数", "合計 s", "平均",
// "99%"; "計測できなかった呼び出し: ".
static const char RUN_SAVED[] = "\x95\xDB\x91\xB6\x82\xB5\x82\xBD\x8F\x6F\x97\xCD: ";
static const char RUN_ON[] = "\x83\x49\x83\x93\x82\xA9\x82\xE7: ";
static const char HEADING_CALLS[] = "\x89\xF1\x90\x94";
static const char HEADING_TOTAL[] = "\x8D\x87\x8C\x76 s";
static const char HEADING_MEAN[] = "\x95\xBD\x8B\xCF";
static const char HEADING_P99[] = "99%";
static const char RUN_LOST[] =
    "\x8C\x76\x91\xAA\x82\xC5\x82\xAB\x82\xC8\x82\xA9\x82\xC1\x82\xBD\x8C\xC4\x82\xD1\x8F\x6F\x82\xB5: ";

// Columns, in cells: index, name, last, median and maximum, share; in the second part calls,
// total seconds, mean, 99th percentile and maximum, share.
enum { INDEX_CELLS = 3, FIGURE_CELLS = 10, SHARE_CELLS = 7, CALLS_CELLS = 12, TOTAL_CELLS = 11 };
static_assert(INDEX_CELLS + 1 + NAME_CELLS + 3 * FIGURE_CELLS + SHARE_CELLS == LINE_CELLS,
              "the columns fill a line");
static_assert(INDEX_CELLS + 1 + NAME_CELLS + CALLS_CELLS + TOTAL_CELLS + 3 * FIGURE_CELLS +
                      SHARE_CELLS == RUN_LINE_CELLS,
              "the second part's columns fill a line");

// --- names ----------------------------------------------------------------------------------

// Lead bytes of code page 932's double-byte characters.
static bool lead_byte(uint8_t b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

void copy_name(char out[NAME_SIZE], const char* name)
{
    int32_t n = 0;
    if (name) {
        while (name[n]) {
            int32_t size = lead_byte((uint8_t)name[n]) && name[n + 1] ? 2 : 1;
            if (n + size > NAME_CELLS) break;
            for (int32_t i = 0; i < size; ++i) out[n + i] = name[n + i];
            n += size;
        }
    }
    out[n] = '\0';
}

// --- text -------------------------------------------------------------------------------------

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

// floor(n / d) for any n and a 32-bit d > 0.
static uint64_t divide(uint64_t n, uint32_t d)
{
    uint32_t remainder;
    return divide_by_32(n, d, &remainder);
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

// value / d rounded half away from zero, for d below 2^32 and |value| + d / 2 below 2^64.
static int64_t rounded_quotient(int64_t value, uint32_t d)
{
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    uint64_t q = divide(magnitude + d / 2, d);
    return value < 0 ? -(int64_t)q : (int64_t)q;
}

// A figure in ms with three decimals, from `value` units times `halves` / 2 (2: units, 1: the
// sum of two middle values). A sum of 1,000 passes of 2^31 units at most, times 10^6, fits.
static void put_figure(Text* t, int64_t value, int32_t halves, uint32_t unit_frequency)
{
    char text[24];
    int64_t us = rounded_quotient(value * 500000 * halves, unit_frequency);
    put_right(t, decimal_text(text, us, 3), FIGURE_CELLS);
}

// Per mille of part in whole (whole > 0), rounded; both scaled down alike to fit the division.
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

static void put_name(Text* t, const char* name)
{
    int32_t n = length_of(name);
    put(t, name, n);
    put_spaces(t, NAME_CELLS - n);
}

static void put_index(Text* t, int32_t index)
{
    char text[24];
    put_right(t, decimal_text(text, index, 0), INDEX_CELLS);
    put(t, " ", 1);
}

// A part's first heading line, what it covers (`what`, the passes, " パス"), and the start of the
// second, the index's and the name's headings; the caller puts its figures' headings after.
static void put_headings(Text* t, const char* what, uint32_t passes)
{
    char text[24];
    put_text(t, what);
    put_text(t, decimal_text(text, passes, 0));
    put_text(t, HEADING_PASSES);
    put_line_end(t);
    put_right(t, "#", INDEX_CELLS);
    put(t, " ", 1);
    put_name(t, HEADING_FILTER);
}

// --- figures ----------------------------------------------------------------------------------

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

// Twice the median of v[0 .. n-1], n > 0 (the sum of the two middle values when n is even);
// reorders v.
static int64_t median_twice(int64_t* v, int32_t n)
{
    int32_t k = n / 2;
    select_kth(v, n, k);
    if (n % 2) return 2 * v[k];
    int64_t below = v[0];
    for (int32_t i = 1; i < k; ++i)
        if (v[i] > below) below = v[i];
    return below + v[k];
}

struct Figures {
    int32_t calls;
    int64_t last, median_twice, maximum, sum;
};

// A sample read back whole, with what orders it: its pass, then its ring set's age, then its
// claim.
struct Read {
    int32_t row;
    uint32_t age;  // passes since `from`
    uint32_t newer;  // 1 in the newest set
    uint32_t claim;
    int32_t value;
};

// The samples of one place, both sets; the values of one row; the sums of each pass.
static Read place_reads[RING_SETS * RING_SLOTS];
static int64_t row_values[RING_SETS * RING_SLOTS];
static int64_t pass_sums[PASSES_MAX];
static bool pass_called[PASSES_MAX];
static Figures row_figures[MAX_ROWS];

// The row of `place`'s sample made with `record`: that record's row when it is one of the
// place's, none when it is another row's (a filter timed elsewhere, or a record since taken by
// another filter), else the place's home row (the host handed over a copy of the record for the
// call, or a record that is in no row).
static int32_t row_of(const TableInput* in, int32_t place, uint32_t record)
{
    int32_t home = -1;
    for (int32_t r = 0; r < in->row_count; ++r) {
        const TableRow& row = in->rows[r];
        if (row.record == record) return row.place == place ? r : -1;
        if (row.place == place && row.home) home = r;
    }
    return home;
}

static bool later(const Read& a, const Read& b)
{
    if (a.age != b.age) return a.age > b.age;
    if (a.newer != b.newer) return a.newer > b.newer;
    return a.claim > b.claim;
}

// The passes asked for (write_table keeps them to the latest PASSES_MAX).
static uint32_t span_of(const TableInput* in) { return in->to - in->from; }

// Reads back `place`'s samples of the passes asked for; returns how many.
static int32_t read_place(const TableInput* in, int32_t place)
{
    uint32_t context = in->place_context[place];
    uint32_t span = span_of(in);
    int32_t n = 0;
    if (context == 0) return 0;
    for (uint32_t set = 0; set < RING_SETS; ++set) {
        if (!(in->sets & (1u << set))) continue;
        const RingSet* ring = &in->rings[set];
        uint32_t claims = ring->heads[place].claims;
        uint32_t kept = claims < (uint32_t)RING_SLOTS ? claims : (uint32_t)RING_SLOTS;
        for (uint32_t k = 1; k <= kept; ++k) {
            uint32_t claim = claims - k;
            const Slot* slot = &ring->slots[claim % RING_SLOTS][place];
            // Whole only when the tag reads the same before and after the words: a writer
            // marks the slot before it writes any of them.
            uint32_t tag = slot_tag(claim, context);
            if (slot->tag != tag) continue;
            uint32_t pass = slot->pass, record = slot->record;
            int32_t value = slot->value;
            if (slot->tag != tag) continue;
            uint32_t age = pass - in->from;
            if (age >= span) continue;
            int32_t row = row_of(in, place, record);
            if (row < 0) continue;
            place_reads[n++] = Read{row, age, set == in->newest_set ? 1u : 0u, claim, value};
        }
    }
    return n;
}

// A call's time added to its row's in its pass.
static void add_pass_value(const TableInput* in, const Read& read)
{
    int32_t& v = in->pass_values[read.age * in->row_count + read.row];
    if (v == PASS_NOT_CALLED)
        v = read.value < 0 ? 0 : read.value;
    else if (read.value > 0)
        v = read.value > INT32_MAX - v ? INT32_MAX : v + read.value;
}

// Each row's figures, and the sums of each pass over all rows.
static void gather(const TableInput* in)
{
    uint32_t span = span_of(in);
    for (uint32_t k = 0; k < span; ++k) {
        pass_sums[k] = 0;
        pass_called[k] = false;
    }
    if (in->pass_values)
        for (uint32_t k = 0; k < span * (uint32_t)in->row_count; ++k)
            in->pass_values[k] = PASS_NOT_CALLED;
    for (int32_t r = 0; r < in->row_count; ++r) row_figures[r] = Figures{0, 0, 0, 0, 0};
    for (int32_t r = 0; r < in->row_count; ++r) {
        int32_t place = in->rows[r].place;
        bool first = true;  // each place once, at its first row
        for (int32_t q = 0; q < r; ++q) first = first && in->rows[q].place != place;
        if (!first) continue;
        int32_t n = read_place(in, place);
        for (int32_t i = 0; i < n; ++i) {
            pass_sums[place_reads[i].age] += place_reads[i].value;
            pass_called[place_reads[i].age] = true;
        }
        for (int32_t row = r; row < in->row_count; ++row) {
            if (in->rows[row].place != place) continue;
            Figures& f = row_figures[row];
            const Read* latest = nullptr;
            for (int32_t i = 0; i < n; ++i) {
                const Read& read = place_reads[i];
                if (read.row != row) continue;
                if (in->pass_values) add_pass_value(in, read);
                if (!latest || later(read, *latest)) latest = &read;
                if (f.calls == 0 || read.value > f.maximum) f.maximum = read.value;
                f.sum += read.value;
                row_values[f.calls++] = read.value;
            }
            if (f.calls == 0) continue;
            f.last = latest->value;
            f.median_twice = median_twice(row_values, f.calls);
        }
    }
}

// The sum row: over the passes in which any row's filter was called.
static Figures sum_figures(const TableInput* in)
{
    uint32_t span = span_of(in);
    Figures f = {0, 0, 0, 0, 0};
    for (uint32_t k = 0; k < span; ++k) {
        if (!pass_called[k]) continue;
        if (f.calls == 0 || pass_sums[k] > f.maximum) f.maximum = pass_sums[k];
        f.last = pass_sums[k];  // the latest pass comes last
        f.sum += pass_sums[k];
        row_values[f.calls++] = pass_sums[k];
    }
    if (f.calls > 0) f.median_twice = median_twice(row_values, f.calls);
    return f;
}

static void put_figures(Text* t, const Figures& f, int64_t total, uint32_t unit_frequency)
{
    if (f.calls == 0) {
        put_no_figures(t);
        return;
    }
    put_figure(t, f.last, 2, unit_frequency);
    put_figure(t, f.median_twice, 1, unit_frequency);
    put_figure(t, f.maximum, 2, unit_frequency);
    put_share(t, f.sum, total);
}

// Seconds with three decimals of `units` at `frequency` a second, rounded half away from zero:
// the whole seconds first, so that no product outgrows 64 bits.
static void put_seconds(Text* t, int64_t units, uint32_t frequency, int32_t cells)
{
    char text[48];
    uint64_t magnitude = units < 0 ? 0 - (uint64_t)units : (uint64_t)units;
    uint64_t seconds = divide(magnitude, frequency);
    uint64_t rest = magnitude - seconds * frequency;
    uint64_t ms = divide(rest * 1000 + frequency / 2, frequency);
    if (ms == 1000) {
        ++seconds;
        ms = 0;
    }
    char* digits = decimal_text(text + 1, (int64_t)(seconds * 1000 + ms), 3);
    if (units < 0 && (seconds | ms)) *--digits = '-';
    put_right(t, digits, cells);
}

static void put_run_row(Text* t, const RunFigures& f, int64_t total, uint32_t unit_frequency)
{
    char text[24];
    if (!f.shown || f.calls == 0) {
        put_right(t, f.shown ? "0" : NO_FIGURE, CALLS_CELLS);
        put_right(t, NO_FIGURE, TOTAL_CELLS);
        for (int32_t i = 0; i < 3; ++i) put_right(t, NO_FIGURE, FIGURE_CELLS);
        put_right(t, NO_FIGURE, SHARE_CELLS);
        return;
    }
    put_right(t, decimal_text(text, (int64_t)f.calls, 0), CALLS_CELLS);
    put_seconds(t, f.total, unit_frequency, TOTAL_CELLS);
    put_figure(t, f.mean, 2, unit_frequency);
    put_figure(t, f.p99, 2, unit_frequency);
    put_figure(t, f.maximum, 2, unit_frequency);
    put_share(t, f.total, total);
}

static void write_run_part(Text* t, const TableInput* in)
{
    char text[24];
    const RunPart* run = in->run;
    put_line_end(t);
    put_headings(t, run->saved ? RUN_SAVED : RUN_ON, run->passes);
    put_right(t, HEADING_CALLS, CALLS_CELLS);
    put_right(t, HEADING_TOTAL, TOTAL_CELLS);
    put_right(t, HEADING_MEAN, FIGURE_CELLS);
    put_right(t, HEADING_P99, FIGURE_CELLS);
    put_right(t, HEADING_MAXIMUM, FIGURE_CELLS);
    put_right(t, HEADING_SHARE, SHARE_CELLS);
    put_line_end(t);
    int64_t total = 0;
    for (int32_t r = 0; r < in->row_count; ++r)
        if (run->rows[r].shown) total += run->rows[r].total;
    for (int32_t r = 0; r < in->row_count; ++r) {
        put_index(t, in->rows[r].index);
        put_name(t, in->rows[r].name);
        put_run_row(t, run->rows[r], total, in->unit_frequency);
        put_line_end(t);
    }
    put_spaces(t, INDEX_CELLS + 1);
    put_name(t, SUM_NAME);
    put_run_row(t, run->sum, total, in->unit_frequency);
    put_line_end(t);
    if (run->lost > 0) {
        put_text(t, RUN_LOST);
        put_text(t, decimal_text(text, (int64_t)run->lost, 0));
        put_line_end(t);
    }
}

void write_table(char* out, const TableInput* asked)
{
    TableInput latest = *asked;
    latest.from = latest.to - table_passes(asked);
    const TableInput* in = &latest;
    Text t = {out, out + TABLE_TEXT_SIZE - 1};
    put_headings(&t, HEADING_UNIT, (uint32_t)in->passes_shown);
    put_right(&t, HEADING_LAST, FIGURE_CELLS);
    put_right(&t, HEADING_MEDIAN, FIGURE_CELLS);
    put_right(&t, HEADING_MAXIMUM, FIGURE_CELLS);
    put_right(&t, HEADING_SHARE, SHARE_CELLS);
    put_line_end(&t);
    gather(in);
    Figures sum = sum_figures(in);
    // 1. A row per filter: last, median and maximum in ms, and its share of all their time.
    for (int32_t r = 0; r < in->row_count; ++r) {
        put_index(&t, in->rows[r].index);
        put_name(&t, in->rows[r].name);
        put_figures(&t, row_figures[r], sum.sum, in->unit_frequency);
        put_line_end(&t);
    }
    // 2. The sum: of the latest pass, and the median and maximum of the sums of each pass.
    put_spaces(&t, INDEX_CELLS + 1);
    put_name(&t, SUM_NAME);
    put_figures(&t, sum, sum.sum, in->unit_frequency);
    put_line_end(&t);
    // 3. The filters beyond what the table holds, as many of their indices as fit the line.
    if (in->untimed_count > 0) {
        char text[24];
        const char* line = t.at;
        put_text(&t, UNTIMED_HEAD);
        put_text(&t, decimal_text(text, MAX_ROWS, 0));
        put_text(&t, UNTIMED_TAIL);
        int32_t kept = in->untimed_count < UNTIMED_LISTED ? in->untimed_count : UNTIMED_LISTED;
        int32_t shown = 0;
        for (; shown < kept; ++shown) {
            decimal_text(text, in->untimed[shown], 0);
            if (t.at - line + 1 + length_of(text) + 4 > LINE_CELLS) break;  // and " ..."
            put(&t, " ", 1);
            put_text(&t, text);
        }
        if (shown < in->untimed_count) put_text(&t, " ...");
        put_line_end(&t);
    }
    if (in->run) write_run_part(&t, in);
    *t.at = '\0';
}
