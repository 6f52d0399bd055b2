// chainwatch's picture of the last passes: one column a pass, stacked by filter in chain order
// (the first filter at the bottom), scaled to the largest pass, with a scale in ms and a legend.
// Plug-in code for the window thread: GDI and USER calls of Windows XP, integer arithmetic only,
// no heap and no C library.
#pragma once

#include <stdint.h>
#include <windows.h>

enum : int64_t {
    CHART_NOT_CALLED = INT64_MIN,
    // A filter's time in a pass is drawn as at most 2^38 units (a day at 3 GHz), so that a
    // pass's sum stays below 2^43.
    CHART_VALUE_LIMIT = 1ll << 38,
};
enum : int32_t {
    CHART_MAX_FILTERS = 32,  // one palette colour each
    CHART_MAX_PASSES = 1000,
    // A scale label: 20 digits of a 64-bit count of microseconds, the point, " ms", the NUL.
    CHART_TEXT_BYTES = 28,
};

// One picture's data: `passes` columns, oldest first, each the times of `filters` filters in
// chain order, in counter units; a negative value (CHART_NOT_CALLED among them) means the
// filter was not called in that pass, and nothing is drawn for it. Filters beyond 32 and all
// but the latest 1000 passes are left out. The words after unit_frequency may stay zero.
struct ChartInput {
    int32_t filters;           // 0 .. 32
    int32_t passes;            // 0 .. 1000
    const int64_t* values;     // values[pass * filters + filter]
    const int32_t* indices;    // each filter's index in the chain, the legend's labels
    uint32_t unit_frequency;   // units a second; 0 draws no scale labels but 0
    const char* const* names;  // each filter's name (code page 932) beside its index; null: none
    const COLORREF* colours;   // each filter's colour; null: chart_colour of its row
    uint32_t first_number;     // the oldest pass's number, under the plot with the last's; 0: none
    bool marks;                // whether pass mark_pass (an index among `passes`) is marked
    int32_t mark_pass;
    uint64_t budget;           // a dashed line at this many units, the frame budget; 0: none
};

// The colours besides the filters': none of them is in the filters' palette.
static const COLORREF CHART_BACKGROUND = RGB(255, 255, 255);
static const COLORREF CHART_INK = RGB(0, 0, 0);          // axes, ticks, labels, mark, budget
static const COLORREF CHART_GRID = RGB(228, 228, 228);   // a line across the plot per tick

// Colour k of a fixed palette of 32 distinct colours, neighbouring ones apart in hue and
// lightness (k taken modulo 32): the colour of the filter at row k when no colours are given.
COLORREF chart_colour(int32_t k);
// The squared distance of two colours, as the eye tells them apart (red, green and blue weighted
// 3, 4 and 2): what keeps neighbours in a stack easy to tell apart.
int32_t chart_colour_distance(COLORREF a, COLORREF b);

// The scale: ticks at step_us, 2 step_us, ... up to `ticks` of them above 0, none above the
// largest pass. Steps go 1, 2, 5, 10, 20, ... microseconds, the smallest that needs no more
// than max_ticks ticks. No ticks for an empty picture or a frequency of 0. largest_sum must be
// below 2^44 units (its microseconds' numerator fits 64 bits); a pass of 32 filters drawn is.
struct ChartScale {
    uint64_t step_us;
    int32_t ticks;
};
ChartScale chart_scale(uint64_t largest_sum, uint32_t unit_frequency, int32_t max_ticks);

// A count of microseconds as milliseconds, trailing zeros dropped: "0 ms", "0.5 ms", "0.001 ms",
// "20 ms". Writes text[CHART_TEXT_BYTES], NUL-terminated; returns the length.
int32_t chart_ms_text(uint64_t us, char* text);

// Where the picture puts things in `area` for this input, with the DC's DEFAULT_GUI_FONT text.
//   plot: the columns. Pixel column x (0 .. width-1) shows pass first + x * shown / width of the
//   shown passes when they fit one pixel or more each; with more passes than pixels, it shows
//   the largest of passes [x * shown / width, (x + 1) * shown / width) (the first of equal
//   ones), whole, so that a stutter is never averaged away. A pass's stack is its sum times
//   the plot's height over the largest sum, rounded, and each filter's band is its share of
//   it: the largest pass fills the plot's height.
//   The frame budget, when higher than the largest pass, is the plot's top instead.
//   numbers: under the plot, the first pass's number at its left and the last's at its right.
//   legend: a swatch, an index and a name per filter, in chain order, in a grid of columns as
//   wide as the area allows, names cut with "…" where they must be; rows that do not fit in half
//   the area are left out. Empty with no filters.
struct ChartLayout {
    RECT plot;
    RECT legend;
    ChartScale scale;
    uint64_t largest_sum;    // of the shown passes (or the budget), in units
    int32_t first_pass;      // the oldest pass shown
    int32_t shown_passes;
    int32_t text_height;     // of DEFAULT_GUI_FONT in the DC
    int32_t swatch;          // a swatch's side
    int32_t numbers_top;     // of the pass numbers' row (plot.bottom when there is none)
};
void chart_layout(HDC dc, const RECT* area, const ChartInput* in, ChartLayout* out);

// The pixel column of the plot (from plot.left) that shows pass `pass`: the first of those that
// show it, or the one that shows the largest of the passes it stands for. -1 for a pass not shown.
int32_t chart_column_of(const ChartInput* in, const ChartLayout* layout, int32_t pass);

// The picture as a new width x height bitmap, laid out as chart_layout lays out the area
// {0, 0, width, height}: the background, the columns, the budget's dashed line, the mark over
// the marked pass's column, the scale with labels in ms, the pass numbers, the legend;
// an empty input (no filters, no passes, or nothing called) gives the axes and "-". For a STATIC
// control with SS_BITMAP (STM_SETIMAGE). A top-down 24-bit DIB section: its colours are exact on
// any display, and it has no alpha channel for a themed control to blend with. `reference` may
// be null (the screen). Null for a size below 1 pixel or when GDI refuses.
HBITMAP render_chart(HDC reference, int32_t width, int32_t height, const ChartInput* in);
