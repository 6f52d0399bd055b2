// chainwatch's table: each row's figures over its time in the passes given, then the text in
// fixed cells. Integer arithmetic only.
#include "chainwatch/table.h"

#include "chainwatch/spike.h"
#include "common/wide_division.h"

// Column headings, code page 932: "単位 ms、", then "直近 " or "保存した出力 ", the passes,
// " パス" and " (パス " ... "～" ... ")"; "#", "フィルタ", "直近", "中央値", "最大", "割合"; the
// sum row's "合計"; "計測なし (計測は 32 個まで):".
static const char HEADING_UNIT[] = "\x92\x50\x88\xCA ms\x81\x41";
static const char HEADING_RECENT[] = "\x92\xBC\x8B\xDF ";
static const char HEADING_SAVED[] = "\x95\xDB\x91\xB6\x82\xB5\x82\xBD\x8F\x6F\x97\xCD ";
static const char HEADING_PASSES[] = " \x83\x70\x83\x58";
static const char HEADING_FROM[] = " (\x83\x70\x83\x58 ";
static const char HEADING_TO[] = "\x81\x60";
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

// The lines under the first part and the second: "最も遅いパス ", ": ", "、中央値のパス ",
// " より +"... " ms = ", "ほか "; "目標超え: ", " パス (", " fps = ", " ms)", "、主に ", " (", " パス)";
// the second part's last column, "前回比".
static const char SLOWEST[] = "\x8D\xC5\x82\xE0\x92\x78\x82\xA2\x83\x70\x83\x58 ";
static const char AGAINST_MEDIAN[] = "\x81\x41\x92\x86\x89\x9B\x92\x6C\x82\xCC\x83\x70\x83\x58 ";
static const char LONGER_BY[] = " \x82\xE6\x82\xE8 ";
static const char COMMA[] = "\x81\x41";
static const char OTHERS[] = "\x82\xD9\x82\xA9";
static const char OVER_BUDGET[] = "\x96\xDA\x95\x57\x92\xB4\x82\xA6: ";
static const char MOSTLY[] = "\x81\x41\x8E\xE5\x82\xC9 ";
static const char HEADING_COMPARED[] = "\x91\x4F\x89\xF1\x94\xE4";

// Columns, in cells: index, name, last, median and maximum, share; in the second part calls,
// total seconds, mean, 99th percentile and maximum, share, and the mean against the save before.
enum {
    INDEX_CELLS = 3,
    FIGURE_CELLS = 10,
    SHARE_CELLS = 7,
    CALLS_CELLS = 12,
    TOTAL_CELLS = 11,
    COMPARED_CELLS = 8,
};
static_assert(INDEX_CELLS + 1 + NAME_CELLS + 3 * FIGURE_CELLS + SHARE_CELLS == LINE_CELLS,
              "the columns fill a line");
static_assert(INDEX_CELLS + 1 + NAME_CELLS + CALLS_CELLS + TOTAL_CELLS + 3 * FIGURE_CELLS +
                      SHARE_CELLS + COMPARED_CELLS == RUN_LINE_CELLS,
              "the second part's columns fill a line");

// --- names ----------------------------------------------------------------------------------

// Lead bytes of code page 932's double-byte characters.
static bool lead_byte(uint8_t b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// At most `cells` bytes of a name into out[cells + 1]; a longer one cut at the end of a
// character, with room for the "…" it ends with.
static void cut_name(char* out, const char* name, int32_t cells)
{
    int32_t n = 0, fit = 0;  // fit: the characters that leave room for the "…"
    if (name) {
        while (name[n]) {
            int32_t size = lead_byte((uint8_t)name[n]) && name[n + 1] ? 2 : 1;
            if (n + size > cells) {
                n = fit;
                out[n++] = '\x81';
                out[n++] = '\x63';
                break;
            }
            for (int32_t i = 0; i < size; ++i) out[n + i] = name[n + i];
            n += size;
            if (n <= cells - 2) fit = n;
        }
    }
    out[n] = '\0';
}

void copy_name(char out[NAME_SIZE], const char* name)
{
    cut_name(out, name, NAME_CELLS);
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

// floor(n / d) for any n and d > 0, out of line: the window thread's, a few times a second.
static __attribute__((noinline)) uint64_t divide_wide(uint64_t n, uint64_t d)
{
    return divide_by_64(n, d);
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

// A figure in ms with three decimals, from `value` ticks times `halves` / 2 (2: ticks, 1: the
// sum of two middle values): whole units of the frequency first, so that no product outgrows 64
// bits whatever the value.
static int64_t microseconds(int64_t value, int32_t halves, uint32_t unit_frequency)
{
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    uint64_t whole = divide(magnitude, unit_frequency);
    uint64_t rest = magnitude - whole * unit_frequency;
    // Twice the ms figure's microseconds: whole * 10^6 * halves / 2 and the rest's share.
    uint64_t us = whole * 500000 * (uint32_t)halves +
                  divide(rest * 500000 * (uint32_t)halves + unit_frequency / 2, unit_frequency);
    return value < 0 ? -(int64_t)us : (int64_t)us;
}

static void put_figure(Text* t, int64_t value, int32_t halves, uint32_t unit_frequency)
{
    char text[24];
    put_right(t, decimal_text(text, microseconds(value, halves, unit_frequency), 3), FIGURE_CELLS);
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

// part / whole as a per cent with one decimal (whole > 0), "+" before a positive one when
// `signed_figure`, in `cells`; "-" for no whole.
static void put_percent(Text* t, int64_t part, int64_t whole, bool signed_figure, int32_t cells)
{
    char text[24];
    if (whole <= 0) {
        put_right(t, NO_FIGURE, cells);
        return;
    }
    char* digits = decimal_text(text + 1, per_mille(part, whole), 1);
    if (signed_figure && digits[0] != '-') *--digits = '+';
    int32_t n = length_of(digits);
    digits[n] = '%';
    digits[n + 1] = '\0';
    put_right(t, digits, cells);
}

static void put_share(Text* t, int64_t part, int64_t whole)
{
    put_percent(t, part, whole, false, SHARE_CELLS);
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

// A part's first heading line, what it covers (`unit` and `what`, the passes, " パス", and their
// numbers from `first` when there are any and `first` is not 0), and the start of the second,
// the index's and the name's headings; the caller puts its figures' headings after.
static void put_headings(Text* t, const char* unit, const char* what, uint32_t passes,
                         uint32_t first)
{
    char text[24];
    put_text(t, unit);
    put_text(t, what);
    put_text(t, decimal_text(text, passes, 0));
    put_text(t, HEADING_PASSES);
    if (passes > 0 && first > 0) {
        put_text(t, HEADING_FROM);
        put_text(t, decimal_text(text, first, 0));
        put_text(t, HEADING_TO);
        put_text(t, decimal_text(text, first + passes - 1, 0));
        put_text(t, ")");
    }
    put_line_end(t);
    put_right(t, "#", INDEX_CELLS);
    put(t, " ", 1);
    put_name(t, HEADING_FILTER);
}

// --- figures ----------------------------------------------------------------------------------

static uint32_t median_order[PASSES_MAX];

// Twice the median of v[0 .. n-1], n > 0 (the sum of the two middle values when n is even).
static int64_t median_twice(const int64_t* v, int32_t n)
{
    int32_t k = n / 2;
    for (int32_t i = 0; i < n; ++i) median_order[i] = (uint32_t)i;
    select_rank(v, median_order, n, k);
    int64_t middle = v[median_order[k]];
    if (n % 2) return 2 * middle;
    int64_t below = v[median_order[0]];
    for (int32_t i = 1; i < k; ++i)
        if (v[median_order[i]] > below) below = v[median_order[i]];
    return below + middle;
}

struct Figures {
    int32_t calls;  // passes with a time
    int64_t last, median_twice, maximum, sum;
};

static int64_t column[PASSES_MAX];

// The figures of a row's times in the passes (step `stride` through `values`), or of the sums.
static Figures figures_of(const int64_t* values, uint32_t passes, int32_t stride)
{
    Figures f = {0, 0, 0, 0, 0};
    for (uint32_t k = 0; k < passes; ++k) {
        int64_t v = values[(int64_t)k * stride];
        if (v == TABLE_NOT_CALLED) continue;
        if (f.calls == 0 || v > f.maximum) f.maximum = v;
        f.last = v;  // the latest pass comes last
        f.sum += v;
        column[f.calls++] = v;
    }
    if (f.calls > 0) f.median_twice = median_twice(column, f.calls);
    return f;
}

static int64_t pass_sums[PASSES_MAX];

// Each pass's sum over the rows called in it.
static void sum_passes(const TableInput* in)
{
    for (uint32_t k = 0; k < in->passes; ++k) {
        int64_t sum = TABLE_NOT_CALLED;
        for (int32_t r = 0; r < in->row_count; ++r) {
            int64_t v = in->values[(int64_t)k * in->row_count + r];
            if (v == TABLE_NOT_CALLED) continue;
            sum = sum == TABLE_NOT_CALLED ? v : sum + v;
        }
        pass_sums[k] = sum;
    }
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

// |total| / calls in millionths of a tick, for any count: the whole ticks and the rest's share,
// so that a slow counter's mean keeps its fraction.
static uint64_t mean_millionths(int64_t total, uint64_t calls)
{
    uint64_t magnitude = total < 0 ? 0 - (uint64_t)total : (uint64_t)total;
    uint64_t q = divide_wide(magnitude, calls), r = magnitude - q * calls, c = calls;
    while (c >> 44) {
        c >>= 1;
        r >>= 1;
    }
    return q * 1000000 + divide_wide(r * 1000000, c);
}

// total / calls in ms with three decimals, rounded half away from zero.
static void put_mean(Text* t, int64_t total, uint64_t calls, uint32_t unit_frequency)
{
    char text[24];
    uint64_t millionths = mean_millionths(total, calls);
    uint64_t ticks = divide(millionths, 1000000), fraction = millionths - ticks * 1000000;
    uint64_t whole = divide(ticks, unit_frequency), rest = ticks - whole * unit_frequency;
    uint64_t us = whole * 1000000 +
                  divide(rest * 1000000 + fraction + unit_frequency / 2, unit_frequency);
    put_right(t, decimal_text(text, total < 0 ? -(int64_t)us : (int64_t)us, 3), FIGURE_CELLS);
}

// A mean against the save before's, as a signed per cent; "-" where it has none to compare.
static void put_compared(Text* t, const RunFigures& f)
{
    if (!f.shown || !f.before || f.before_calls == 0 || f.calls == 0 || f.total < 0 ||
        f.before_total <= 0) {
        put_right(t, NO_FIGURE, COMPARED_CELLS);
        return;
    }
    int64_t now = (int64_t)mean_millionths(f.total, f.calls);
    int64_t before = (int64_t)mean_millionths(f.before_total, f.before_calls);
    put_percent(t, now - before, before, true, COMPARED_CELLS);
}

static void put_run_row(Text* t, const RunFigures& f, int64_t total, uint32_t unit_frequency,
                        bool compared)
{
    char text[24];
    if (!f.shown || f.calls == 0) {
        put_right(t, f.shown ? "0" : NO_FIGURE, CALLS_CELLS);
        put_right(t, NO_FIGURE, TOTAL_CELLS);
        for (int32_t i = 0; i < 3; ++i) put_right(t, NO_FIGURE, FIGURE_CELLS);
        put_right(t, NO_FIGURE, SHARE_CELLS);
    } else {
        put_right(t, decimal_text(text, (int64_t)f.calls, 0), CALLS_CELLS);
        put_seconds(t, f.total, unit_frequency, TOTAL_CELLS);
        put_mean(t, f.total, f.calls, unit_frequency);
        put_figure(t, f.p99, 2, unit_frequency);
        put_figure(t, f.maximum, 2, unit_frequency);
        put_share(t, f.total, total);
    }
    if (compared) put_compared(t, f);
}

// "目標超え: N パス (30 fps = 33.333 ms)", then "、主に <name> (M パス)" for the filter that took
// the most time in the most of them.
static void put_over_budget(Text* t, uint64_t over, uint32_t fps, const char* lead,
                            uint64_t lead_passes)
{
    char text[24];
    put_text(t, OVER_BUDGET);
    put_text(t, decimal_text(text, (int64_t)over, 0));
    put_text(t, HEADING_PASSES);
    put_text(t, " (");
    put_text(t, decimal_text(text, fps, 0));
    put_text(t, " fps = ");
    put_text(t, decimal_text(text, (int64_t)divide(2000000 / fps + 1, 2), 3));
    put_text(t, " ms)");
    if (lead && over > 0) {
        put_text(t, MOSTLY);
        put_text(t, lead);
        put_text(t, " (");
        put_text(t, decimal_text(text, (int64_t)lead_passes, 0));
        put_text(t, HEADING_PASSES);
        put_text(t, ")");
    }
    put_line_end(t);
}

static void put_lost(Text* t, uint64_t lost)
{
    char text[24];
    if (lost == 0) return;
    put_text(t, RUN_LOST);
    put_text(t, decimal_text(text, (int64_t)lost, 0));
    put_line_end(t);
}

static void write_run_part(Text* t, const TableInput* in)
{
    const RunPart* run = in->run;
    put_line_end(t);
    put_headings(t, "", run->saved ? RUN_SAVED : RUN_ON, run->passes, 0);
    put_right(t, HEADING_CALLS, CALLS_CELLS);
    put_right(t, HEADING_TOTAL, TOTAL_CELLS);
    put_right(t, HEADING_MEAN, FIGURE_CELLS);
    put_right(t, HEADING_P99, FIGURE_CELLS);
    put_right(t, HEADING_MAXIMUM, FIGURE_CELLS);
    put_right(t, HEADING_SHARE, SHARE_CELLS);
    if (run->compared) put_right(t, HEADING_COMPARED, COMPARED_CELLS);
    put_line_end(t);
    // Shares of the sum's total: every filter's time, those since gone from the chain included.
    int64_t total = run->sum.total;
    int32_t lead = -1;
    for (int32_t r = 0; r < in->row_count; ++r) {
        put_index(t, in->rows[r].index);
        put_name(t, in->rows[r].name);
        put_run_row(t, run->rows[r], total, in->unit_frequency, run->compared);
        put_line_end(t);
        if (run->rows[r].over_lead > 0 && (lead < 0 || run->rows[r].over_lead > run->rows[lead].over_lead))
            lead = r;
    }
    put_spaces(t, INDEX_CELLS + 1);
    put_name(t, SUM_NAME);
    put_run_row(t, run->sum, total, in->unit_frequency, run->compared);
    put_line_end(t);
    put_lost(t, run->lost);
    if (in->fps)
        put_over_budget(t, run->over, in->fps, lead < 0 ? nullptr : in->rows[lead].name,
                        lead < 0 ? 0 : run->rows[lead].over_lead);
}

// --- under the first part -------------------------------------------------------------------

static uint32_t called_pass[PASSES_MAX];
static int64_t called_sum[PASSES_MAX];
static uint32_t spike_scratch[PASSES_MAX];
static int32_t part_order[MAX_ROWS];
static int64_t growth[MAX_ROWS];

static int64_t value_or_0(const TableInput* in, uint32_t pass, int32_t row)
{
    int64_t v = in->values[(int64_t)pass * in->row_count + row];
    return v == TABLE_NOT_CALLED ? 0 : v;
}

// A signed figure in ms of `us` microseconds, left-aligned: "+4.567", "-0.500".
static void put_signed(Text* t, int64_t us)
{
    char text[24];
    if (us >= 0) put_text(t, "+");
    put_text(t, decimal_text(text, us, 3));
}

// "最も遅いパス N: 12.345 ms、中央値のパス M より +4.567 ms = A +4.000、B +0.500、ほか +0.067":
// the slowest of the passes with a call against the median one, and the rows that make up the
// difference, largest first, as many as the line holds; the rest together. Each part's ms are
// the difference of the running sums' rounded ms, so that the parts add up to the difference as
// shown. Returns the slowest pass's index (-1: fewer than two passes with a call).
static int32_t put_slowest(Text* t, const TableInput* in)
{
    char text[24];
    uint32_t n = 0;
    for (uint32_t k = 0; k < in->passes; ++k) {
        if (pass_sums[k] == TABLE_NOT_CALLED) continue;
        called_pass[n] = k;
        called_sum[n++] = pass_sums[k];
    }
    if (n < 2) return -1;
    SpikePasses spike = spike_passes(called_sum, n, spike_scratch);
    uint32_t top = called_pass[spike.slowest], median = called_pass[spike.median];
    const char* line = t->at;
    uint32_t f = in->unit_frequency;
    int64_t running = called_sum[spike.median], rest = spike.excess;
    int64_t shown = microseconds(running, 2, f), top_shown = microseconds(running + rest, 2, f);
    put_text(t, SLOWEST);
    put_text(t, decimal_text(text, in->first_pass + top, 0));
    put_text(t, ": ");
    put_text(t, decimal_text(text, top_shown, 3));
    put_text(t, " ms");
    put_text(t, AGAINST_MEDIAN);
    put_text(t, decimal_text(text, in->first_pass + median, 0));
    put_text(t, LONGER_BY);
    put_signed(t, top_shown - shown);
    put_text(t, " ms");
    // The rows by their growth, largest first (the earlier of equal ones).
    int32_t parts = 0;
    for (int32_t r = 0; r < in->row_count; ++r) {
        int64_t g = value_or_0(in, top, r) - value_or_0(in, median, r);
        if (g == 0) continue;
        int32_t at = parts++;
        while (at > 0 && growth[at - 1] < g) {
            growth[at] = growth[at - 1];
            part_order[at] = part_order[at - 1];
            --at;
        }
        growth[at] = g;
        part_order[at] = r;
    }
    // Each row while the line holds it and, after it, the rest together; else the rest from it
    // on, as one part. The largest is named all the same, cut to what the line has room for.
    char cut[NAME_SIZE];
    for (int32_t i = 0; i < parts; ++i) {
        const char* name = in->rows[part_order[i]].name;
        rest -= growth[i];
        int64_t named = microseconds(running + growth[i], 2, f);
        int64_t after = microseconds(running + growth[i] + rest, 2, f);
        // " = <name> +x.xxx" (or "、" first) and, when rows follow, room for "、ほか +y.yyy"
        // (their sum, which may be 0 with rows of both signs).
        int32_t figure = (i == 0 ? 3 : 2) + 2 + length_of(decimal_text(text, named - shown, 3));
        if (i + 1 < parts) figure += 2 + 4 + 2 + length_of(decimal_text(text, after - named, 3));
        int32_t room = RUN_LINE_CELLS - (int32_t)(t->at - line) - figure;
        bool last = room < length_of(name) && (i > 0 || room < 6);
        if (!last && room < length_of(name)) {
            cut_name(cut, name, room);
            name = cut;
        }
        put_text(t, i == 0 ? " = " : COMMA);
        put_text(t, last ? OTHERS : name);
        put_text(t, " ");
        running += growth[i] + (last ? rest : 0);
        int64_t next_shown = last ? after : named;
        put_signed(t, next_shown - shown);
        shown = next_shown;
        if (last) break;
    }
    put_line_end(t);
    return (int32_t)top;
}

static int32_t lead_passes[MAX_ROWS];

// The passes over the frame budget, and the row that took the most time in the most of them.
static void put_first_over_budget(Text* t, const TableInput* in)
{
    uint64_t over = 0;
    for (int32_t r = 0; r < in->row_count; ++r) lead_passes[r] = 0;
    for (uint32_t k = 0; k < in->passes; ++k) {
        if (pass_sums[k] == TABLE_NOT_CALLED || pass_sums[k] * (int64_t)in->fps <= (int64_t)in->unit_frequency)
            continue;
        ++over;
        int32_t lead = 0;
        for (int32_t r = 1; r < in->row_count; ++r)
            if (value_or_0(in, k, r) > value_or_0(in, k, lead)) lead = r;
        ++lead_passes[lead];
    }
    int32_t lead = 0;
    for (int32_t r = 1; r < in->row_count; ++r)
        if (lead_passes[r] > lead_passes[lead]) lead = r;
    put_over_budget(t, over, in->fps, in->row_count ? in->rows[lead].name : nullptr,
                    in->row_count ? (uint64_t)lead_passes[lead] : 0);
}

int32_t write_table(char* out, const TableInput* given)
{
    const TableInput* in = given;
    Text t = {out, out + TABLE_TEXT_SIZE - 1};
    uint32_t passes = in->passes < (uint32_t)PASSES_MAX ? in->passes : (uint32_t)PASSES_MAX;
    put_headings(&t, HEADING_UNIT, in->saved ? HEADING_SAVED : HEADING_RECENT, passes,
                 in->first_pass + (in->passes - passes));
    put_right(&t, HEADING_LAST, FIGURE_CELLS);
    put_right(&t, HEADING_MEDIAN, FIGURE_CELLS);
    put_right(&t, HEADING_MAXIMUM, FIGURE_CELLS);
    put_right(&t, HEADING_SHARE, SHARE_CELLS);
    put_line_end(&t);
    // The latest of the passes given, when they are more than a table covers.
    TableInput held = *in;
    held.passes = passes;
    held.values = in->values + (int64_t)(in->passes - passes) * in->row_count;
    in = &held;
    sum_passes(in);
    Figures sum = figures_of(pass_sums, passes, 1);
    // 1. A row per filter: last, median and maximum in ms, and its share of all their time.
    for (int32_t r = 0; r < in->row_count; ++r) {
        put_index(&t, in->rows[r].index);
        put_name(&t, in->rows[r].name);
        put_figures(&t, figures_of(in->values + r, passes, in->row_count), sum.sum,
                    in->unit_frequency);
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
    // 4. Calls of these passes that the log could not hold.
    put_lost(&t, in->lost);
    // 5. The slowest pass taken apart, and the passes over the frame budget.
    int32_t slowest = put_slowest(&t, in);
    if (in->fps && passes > 0) put_first_over_budget(&t, in);
    if (in->run) write_run_part(&t, in);
    *t.at = '\0';
    return slowest;
}
