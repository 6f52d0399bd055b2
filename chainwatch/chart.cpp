// chainwatch's picture of the last passes: the shapes written straight into a 24-bit bitmap's
// pixels, the texts drawn on it with GDI; layout, scale and columns in integer arithmetic (a
// 64-bit figure is only ever divided by a 32-bit one), no heap, no C library.
#include "chainwatch/chart.h"

#include "common/wide_division.h"

namespace {

enum : int32_t {
    MARGIN = 2,        // around the picture, inside the area
    TICK = 3,          // a tick mark's length left of the axis
    LABEL_GAP = 2,     // between a label and its tick mark
    SWATCH_GAP = 3,    // between a swatch and its index
    ITEM_GAP = 8,      // between legend items
    MAX_TICKS = 8,
    MIN_TEXT = 8,      // the text height laid out with when the DC reports less (no font)
    INT_TEXT_BYTES = 12,  // "-2147483648" and the NUL
    ITEM_WIDTH = 136,  // a legend item's width at the most: four to a row of the window's picture
    LABEL_BYTES = 64,  // an index, a space and a name of 24 bytes cut with "…", and more to spare
    MARK_HEIGHT = 4,   // the mark above the slowest pass's column
    DASH = 4,          // the budget line's dashes and gaps
};

// Neighbouring rows differ in hue and lightness; none is white, black or the grid's grey.
// Not const: in the plug-in's data, whose last file block has room for it, not in its read-only
// data, whose has none.
__attribute__((section(".data"))) COLORREF PALETTE[CHART_MAX_FILTERS] = {
    RGB(31, 119, 180),  RGB(255, 127, 14),  RGB(44, 160, 44),   RGB(214, 39, 40),
    RGB(148, 103, 189), RGB(140, 86, 75),   RGB(227, 119, 194), RGB(23, 190, 207),
    RGB(188, 189, 34),  RGB(174, 199, 232), RGB(255, 187, 120), RGB(152, 223, 138),
    RGB(255, 152, 150), RGB(197, 176, 213), RGB(196, 156, 148), RGB(247, 182, 210),
    RGB(158, 218, 229), RGB(219, 219, 141), RGB(57, 59, 121),   RGB(99, 121, 57),
    RGB(140, 109, 49),  RGB(132, 60, 57),   RGB(123, 65, 115),  RGB(82, 84, 163),
    RGB(140, 162, 82),  RGB(189, 158, 57),  RGB(173, 73, 74),   RGB(165, 81, 148),
    RGB(0, 128, 128),   RGB(255, 215, 0),   RGB(107, 174, 214), RGB(128, 0, 0),
};

// part * pixels / whole, rounded, for 0 <= part <= whole: so whole's pixels for whole itself.
// Both are shifted until whole fits 32 bits, which moves the result by less than pixels / 2^31.
int32_t scale(uint64_t part, uint64_t whole, int32_t pixels)
{
    if (whole == 0) return 0;
    while (whole >> 32) {
        whole >>= 1;
        part >>= 1;
    }
    uint32_t w = (uint32_t)whole, r;
    return (int32_t)divide_by_32((uint64_t)(uint32_t)part * (uint32_t)pixels + (w >> 1), w, &r);
}

int32_t int_text(int32_t value, char* text)
{
    char digits[INT_TEXT_BYTES];
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    int32_t n = 0, k = 0;
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) text[k++] = '-';
    while (n > 0) text[k++] = digits[--n];
    text[k] = 0;
    return k;
}

int32_t text_width(HDC dc, const char* text, int32_t length)
{
    SIZE size = {0, 0};
    GetTextExtentPoint32A(dc, text, length, &size);
    return size.cx;
}

int32_t drawn_filters(const ChartInput* in)
{
    if (in->filters < 0) return 0;
    return in->filters < CHART_MAX_FILTERS ? in->filters : CHART_MAX_FILTERS;
}

// A filter's time as drawn: nothing for a pass it was not called in, at most CHART_VALUE_LIMIT.
uint64_t drawn_value(int64_t v)
{
    return v <= 0 ? 0 : v < CHART_VALUE_LIMIT ? (uint64_t)v : (uint64_t)CHART_VALUE_LIMIT;
}

// A pass's sum over the drawn filters that were called in it.
uint64_t pass_sum(const ChartInput* in, int32_t filters, int32_t pass)
{
    const int64_t* v = in->values + pass * in->filters;
    uint64_t sum = 0;
    for (int32_t f = 0; f < filters; ++f) sum += drawn_value(v[f]);
    return sum;
}

// The pass pixel column x shows (see ChartLayout).
int32_t pass_at(const ChartInput* in, int32_t filters, const ChartLayout* layout, int32_t x)
{
    const int32_t width = layout->plot.right - layout->plot.left, n = layout->shown_passes;
    const int32_t from = layout->first_pass + x * n / width;
    const int32_t to = layout->first_pass + (x + 1) * n / width;
    int32_t best = from;
    uint64_t best_sum = pass_sum(in, filters, from);
    for (int32_t p = from + 1; p < to; ++p) {
        uint64_t sum = pass_sum(in, filters, p);
        if (sum > best_sum) {
            best = p;
            best_sum = sum;
        }
    }
    return best;
}

// The row of tick k: the plot's bottom less tick k's time scaled like the columns.
int32_t tick_row(const ChartLayout* layout, uint32_t frequency, int32_t k)
{
    if (k == 0) return layout->plot.bottom;
    const uint64_t tick_units_us = (uint64_t)k * layout->scale.step_us * frequency;
    return layout->plot.bottom - scale(tick_units_us, layout->largest_sum * 1000000u,
                                       layout->plot.bottom - layout->plot.top);
}

// A top-down 24-bit picture in memory: pixel (x, y) is bits[y * stride + 3 * x], blue first.
struct Pixels {
    uint8_t* bits;
    int32_t width, height, stride;
};

// Fills [left, right) x [top, bottom), within the picture, with `colour`.
void fill(const Pixels* px, int32_t left, int32_t top, int32_t right, int32_t bottom,
          COLORREF colour)
{
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    if (right > px->width) right = px->width;
    if (bottom > px->height) bottom = px->height;
    for (int32_t y = top; y < bottom; ++y) {
        uint8_t* p = px->bits + y * px->stride + 3 * left;
        for (int32_t x = left; x < right; ++x) {
            p[0] = GetBValue(colour);
            p[1] = GetGValue(colour);
            p[2] = GetRValue(colour);
            p += 3;
        }
    }
}

// Legend items in a grid: as many columns as fit the area's width at ITEM_WIDTH each (at most
// one a filter), more where the rows would not fit in `rows_fit`; each item a swatch, its index
// and as much of its name as its width holds.
struct LegendGrid {
    int32_t item_width, per_row, row_height;
};

LegendGrid legend_grid(int32_t filters, int32_t width, int32_t text_height, int32_t rows_fit)
{
    LegendGrid g;
    g.row_height = text_height + 2;
    g.per_row = (width + ITEM_GAP) / ITEM_WIDTH;
    if (g.per_row > filters) g.per_row = filters;
    if (rows_fit > 0 && g.per_row * rows_fit < filters) g.per_row = (filters + rows_fit - 1) / rows_fit;
    if (g.per_row < 1) g.per_row = 1;
    g.item_width = (width + ITEM_GAP) / g.per_row;  // the last item of a row needs no gap
    return g;
}

// Whether byte b starts a double-byte character of code page 932.
bool lead_byte(uint8_t b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// Item r's label: its index, a space and as much of its name as `width` pixels hold, cut at the
// end of a character and ended with "…" where the whole does not fit. Returns its length.
int32_t legend_label(HDC dc, const ChartInput* in, int32_t r, int32_t width, char* text)
{
    int32_t n = int_text(in->indices[r], text);
    const char* name = in->names ? in->names[r] : 0;
    if (!name || !name[0]) return n;
    text[n++] = ' ';
    int32_t length = 0;
    while (name[length] && n + length < LABEL_BYTES - 3) {
        text[n + length] = name[length];
        ++length;
    }
    if (text_width(dc, text, n + length) <= width) return n + length;
    // The longest start of the name, whole characters, that leaves room for the "…".
    char trial[LABEL_BYTES];
    for (int32_t i = 0; i < n; ++i) trial[i] = text[i];
    int32_t fit = 0;
    for (int32_t at = 0; at < length;) {
        int32_t size = lead_byte((uint8_t)name[at]) && at + 1 < length ? 2 : 1;
        for (int32_t i = 0; i < size; ++i) trial[n + at + i] = name[at + i];
        trial[n + at + size] = '\x81';
        trial[n + at + size + 1] = '\x63';
        if (text_width(dc, trial, n + at + size + 2) > width) break;
        at += size;
        fit = at;
    }
    text[n + fit] = '\x81';
    text[n + fit + 1] = '\x63';
    return n + fit + 2;
}

COLORREF colour_of(const ChartInput* in, int32_t f)
{
    return in->colours ? in->colours[f] : chart_colour(f);
}

}  // namespace

COLORREF chart_colour(int32_t k) { return PALETTE[(uint32_t)k % CHART_MAX_FILTERS]; }

int32_t chart_colour_distance(COLORREF a, COLORREF b)
{
    const int32_t r = GetRValue(a) - GetRValue(b), g = GetGValue(a) - GetGValue(b),
                  bl = GetBValue(a) - GetBValue(b);
    return 3 * r * r + 4 * g * g + 2 * bl * bl;
}

ChartScale chart_scale(uint64_t largest_sum, uint32_t unit_frequency, int32_t max_ticks)
{
    ChartScale s = {0, 0};
    if (largest_sum == 0 || unit_frequency == 0 || max_ticks < 1) return s;
    // largest_sum is at most 32 * 2^38 = 2^43 units, so its microseconds' numerator below 2^63.
    uint32_t r;
    const uint64_t top_us = divide_by_32(largest_sum * 1000000u, unit_frequency, &r);
    if (top_us == 0) return s;
    // The 1-2-5 steps: the smallest one whose max_ticks ticks reach the largest pass.
    uint64_t decade = 1;
    uint32_t mantissa = 1;
    while (mantissa * decade * (uint32_t)max_ticks < top_us) {
        mantissa = mantissa == 1 ? 2 : mantissa == 2 ? 5 : 1;
        if (mantissa == 1) decade *= 10;
    }
    s.step_us = mantissa * decade;
    while (s.ticks < max_ticks && (uint64_t)(s.ticks + 1) * s.step_us <= top_us) ++s.ticks;
    return s;
}

int32_t chart_ms_text(uint64_t us, char* text)
{
    uint32_t fraction;
    uint64_t whole = divide_by_32(us, 1000, &fraction);
    char digits[CHART_TEXT_BYTES];
    int32_t n = 0, k = 0;
    do {
        uint32_t digit;
        whole = divide_by_32(whole, 10, &digit);
        digits[n++] = (char)('0' + digit);
    } while (whole != 0);
    while (n > 0) text[k++] = digits[--n];
    if (fraction != 0) {
        text[k++] = '.';
        for (uint32_t unit = 100; fraction != 0; unit /= 10) {
            text[k++] = (char)('0' + fraction / unit);
            fraction %= unit;
        }
    }
    text[k++] = ' ';
    text[k++] = 'm';
    text[k++] = 's';
    text[k] = 0;
    return k;
}

void chart_layout(HDC dc, const RECT* area, const ChartInput* in, ChartLayout* out)
{
    HGDIOBJ old_font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    const int32_t filters = drawn_filters(in);
    const int32_t passes = in->passes < 0 ? 0 : in->passes;
    out->shown_passes = passes < CHART_MAX_PASSES ? passes : CHART_MAX_PASSES;
    out->first_pass = passes - out->shown_passes;
    out->largest_sum = 0;
    for (int32_t p = out->first_pass; filters > 0 && p < passes; ++p) {
        uint64_t sum = pass_sum(in, filters, p);
        if (sum > out->largest_sum) out->largest_sum = sum;
    }
    // The budget's line stays inside the plot; it alone does not make a picture of nothing.
    const uint64_t budget =
        in->budget < (uint64_t)CHART_VALUE_LIMIT ? in->budget : (uint64_t)CHART_VALUE_LIMIT;
    if (out->largest_sum > 0 && budget > out->largest_sum) out->largest_sum = budget;
    SIZE size = {0, 0};
    GetTextExtentPoint32A(dc, "0", 1, &size);
    const int32_t th = size.cy < MIN_TEXT ? (int32_t)MIN_TEXT : (int32_t)size.cy;
    out->text_height = th;
    out->swatch = th - 3;
    const int32_t left = area->left + MARGIN, right = area->right - MARGIN;
    const int32_t top = area->top + MARGIN, bottom = area->bottom - MARGIN;

    // Step 1: the legend, the area's width along its bottom, in whole rows within half its height.
    out->legend.left = left;
    out->legend.right = right;
    out->legend.top = out->legend.bottom = bottom;
    if (filters > 0 && right > left && bottom > top) {
        int32_t fit = (bottom - top) / 2 / (th + 2);
        LegendGrid g = legend_grid(filters, right - left, th, fit);
        int32_t rows = (filters + g.per_row - 1) / g.per_row;
        out->legend.top = bottom - (rows < fit ? rows : fit) * g.row_height;
    }

    // Step 2: the pass numbers' row above it, when there are numbers.
    out->numbers_top = out->legend.top;
    if (in->first_number > 0 && passes > 0) out->numbers_top -= th + 1;

    // Step 3: the plot's rows, with room above for half the top label (and the mark) and below
    // for the axis and half the 0 label.
    out->plot.top = top + (th / 2 > MARK_HEIGHT ? th / 2 : (int32_t)MARK_HEIGHT);
    out->plot.bottom = out->numbers_top - (th - th / 2) - 1;
    const int32_t height = out->plot.bottom - out->plot.top;

    // Step 4: the scale, ticks at least two lines of text apart.
    int32_t max_ticks = height / (2 * th);
    if (max_ticks > MAX_TICKS) max_ticks = MAX_TICKS;
    out->scale = chart_scale(height > 0 ? out->largest_sum : 0, in->unit_frequency,
                             max_ticks < 1 ? 1 : max_ticks);

    // Step 5: the widest label sets the plot's left edge; the axis is the column left of it.
    int32_t label = 0;
    for (int32_t k = 0; k <= out->scale.ticks; ++k) {
        char text[CHART_TEXT_BYTES];
        int32_t w = text_width(dc, text, chart_ms_text((uint64_t)k * out->scale.step_us, text));
        if (w > label) label = w;
    }
    out->plot.left = left + label + LABEL_GAP + TICK + 1;
    out->plot.right = right;
    if (out->plot.right <= out->plot.left || height <= 0) {
        out->plot.right = out->plot.left;
        out->plot.bottom = out->plot.top;
        out->scale.ticks = 0;
    }
    SelectObject(dc, old_font);
}

int32_t chart_column_of(const ChartInput*, const ChartLayout* layout, int32_t pass)
{
    const int32_t width = layout->plot.right - layout->plot.left, n = layout->shown_passes;
    const int32_t at = pass - layout->first_pass;
    for (int32_t x = 0; x < width && at >= 0; ++x) {
        const int32_t low = x * n / width, high = (x + 1) * n / width;
        if (at >= low && (at < high || at == low)) return x;
    }
    return -1;
}

namespace {

// The legend's items as laid out: the grid, and how many of the filters' items fit its rows.
struct Legend {
    LegendGrid grid;
    int32_t shown;
};

Legend legend_of(const ChartInput* in, const ChartLayout* lay)
{
    Legend legend = {{0, 1, 1}, 0};
    if (lay->legend.bottom <= lay->legend.top) return legend;
    const int32_t filters = drawn_filters(in);
    legend.grid = legend_grid(filters, lay->legend.right - lay->legend.left, lay->text_height,
                              (lay->legend.bottom - lay->legend.top) / (lay->text_height + 2));
    const int32_t rows = (lay->legend.bottom - lay->legend.top) / legend.grid.row_height;
    const int32_t fit = rows * legend.grid.per_row;
    legend.shown = filters < fit ? filters : fit;
    return legend;
}

// The top left corner of item r's row cell in the legend.
POINT legend_item(const ChartLayout* lay, const Legend* legend, int32_t r)
{
    const LegendGrid& g = legend->grid;
    POINT at = {lay->legend.left + r % g.per_row * g.item_width,
                lay->legend.top + r / g.per_row * g.row_height};
    return at;
}

// The columns, the grid, the axes and the ticks, and the swatches, straight into the pixels.
void draw_shapes(const Pixels* px, const ChartInput* in, const ChartLayout* lay,
                 const Legend* legend)
{
    const RECT& plot = lay->plot;
    const int32_t filters = drawn_filters(in), width = plot.right - plot.left;
    const int32_t height = plot.bottom - plot.top;
    fill(px, 0, 0, px->width, px->height, CHART_BACKGROUND);
    if (width > 0) {
        for (int32_t k = 1; k <= lay->scale.ticks; ++k) {
            const int32_t y = tick_row(lay, in->unit_frequency, k);
            fill(px, plot.left, y, plot.right, y + 1, CHART_GRID);
        }
        // Each column's bands from the bottom up, each bound the running sum scaled, so that
        // the bands meet and the top is the pass's sum scaled.
        for (int32_t x = 0; lay->largest_sum > 0 && x < width; ++x) {
            const int64_t* v = in->values + pass_at(in, filters, lay, x) * in->filters;
            uint64_t sum = 0;
            int32_t below = 0;
            for (int32_t f = 0; f < filters; ++f) {
                sum += drawn_value(v[f]);
                const int32_t top = scale(sum, lay->largest_sum, height);
                fill(px, plot.left + x, plot.bottom - top, plot.left + x + 1, plot.bottom - below,
                     colour_of(in, f));
                below = top;
            }
        }
        // The budget, dashed across the columns; the marked pass, a wedge above its column.
        const uint64_t budget =
            in->budget < (uint64_t)CHART_VALUE_LIMIT ? in->budget : (uint64_t)CHART_VALUE_LIMIT;
        if (budget > 0 && lay->largest_sum > 0) {
            const int32_t y = plot.bottom - scale(budget, lay->largest_sum, height);
            for (int32_t x = plot.left; x < plot.right; x += 2 * DASH)
                fill(px, x, y, x + DASH, y + 1, CHART_INK);
        }
        const int32_t marked = in->marks ? chart_column_of(in, lay, in->mark_pass) : -1;
        if (marked >= 0 && lay->largest_sum > 0)
            for (int32_t k = 0; k < MARK_HEIGHT; ++k)
                fill(px, plot.left + marked - (MARK_HEIGHT - 1 - k), plot.top - MARK_HEIGHT + k,
                     plot.left + marked + MARK_HEIGHT - k, plot.top - MARK_HEIGHT + k + 1, CHART_INK);
        fill(px, plot.left - 1, plot.top, plot.left, plot.bottom + 1, CHART_INK);
        fill(px, plot.left - 1, plot.bottom, plot.right, plot.bottom + 1, CHART_INK);
        for (int32_t k = 0; k <= lay->scale.ticks; ++k) {
            const int32_t y = tick_row(lay, in->unit_frequency, k);
            fill(px, plot.left - 1 - TICK, y, plot.left - 1, y + 1, CHART_INK);
        }
    }
    for (int32_t r = 0; r < legend->shown; ++r) {
        const POINT at = legend_item(lay, legend, r);
        const int32_t top = at.y + (legend->grid.row_height - lay->swatch) / 2;
        fill(px, at.x, top, at.x + lay->swatch, top + lay->swatch, colour_of(in, r));
    }
}

// The texts, with GDI, after every pixel is written: the scale's labels (or "-" for an empty
// plot), the pass numbers and the legend's labels, black on the background.
void draw_texts(HDC dc, const ChartInput* in, const ChartLayout* lay, const Legend* legend)
{
    const RECT& plot = lay->plot;
    const int32_t width = plot.right - plot.left;
    if (width > 0) {
        if (lay->largest_sum == 0) {
            SIZE size = {0, 0};
            GetTextExtentPoint32A(dc, "-", 1, &size);
            TextOutA(dc, plot.left + (width - size.cx) / 2,
                     plot.top + (plot.bottom - plot.top - size.cy) / 2, "-", 1);
        }
        for (int32_t k = 0; k <= lay->scale.ticks; ++k) {
            const int32_t y = tick_row(lay, in->unit_frequency, k);
            char text[CHART_TEXT_BYTES];
            const int32_t n = chart_ms_text((uint64_t)k * lay->scale.step_us, text);
            TextOutA(dc, plot.left - 1 - TICK - LABEL_GAP - text_width(dc, text, n),
                     y - lay->text_height / 2, text, n);
        }
    }
    if (lay->numbers_top < lay->legend.top && width > 0) {
        char text[INT_TEXT_BYTES];
        int32_t n = int_text((int32_t)in->first_number + lay->first_pass, text);
        TextOutA(dc, plot.left, lay->numbers_top, text, n);
        n = int_text((int32_t)in->first_number + lay->first_pass + lay->shown_passes - 1, text);
        TextOutA(dc, plot.right - text_width(dc, text, n), lay->numbers_top, text, n);
    }
    for (int32_t r = 0; r < legend->shown; ++r) {
        const POINT at = legend_item(lay, legend, r);
        char text[LABEL_BYTES];
        const int32_t x = at.x + lay->swatch + SWATCH_GAP;
        const int32_t n = legend_label(dc, in, r, legend->grid.item_width - ITEM_GAP - (x - at.x), text);
        TextOutA(dc, x, at.y + 1, text, n);
    }
}

}  // namespace

HBITMAP render_chart(HDC reference, int32_t width, int32_t height, const ChartInput* in)
{
    if (width < 1 || height < 1) return 0;
    BITMAPINFOHEADER header;
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = -height;  // top-down: row 0 first
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = 0;
    header.biXPelsPerMeter = 0;
    header.biYPelsPerMeter = 0;
    header.biClrUsed = 0;
    header.biClrImportant = 0;
    HDC dc = CreateCompatibleDC(reference);
    if (!dc) return 0;
    void* bits = 0;
    HBITMAP bitmap = CreateDIBSection(dc, (const BITMAPINFO*)&header, DIB_RGB_COLORS, &bits, 0, 0);
    if (bitmap) {
        HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
        HGDIOBJ old_font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        const RECT area = {0, 0, width, height};
        ChartLayout lay;
        chart_layout(dc, &area, in, &lay);
        const Pixels px = {(uint8_t*)bits, width, height, (width * 3 + 3) & ~3};
        const Legend legend = legend_of(in, &lay);
        draw_shapes(&px, in, &lay, &legend);
        draw_texts(dc, in, &lay, &legend);
        SelectObject(dc, old_font);
        SelectObject(dc, old_bitmap);
    }
    DeleteDC(dc);
    return bitmap;
}
