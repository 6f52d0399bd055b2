// chainwatch's picture, rendered off screen into its DIB section under wine, with the object the
// plug-in links. The checks are properties a wrong picture breaks, each column measured against
// its pass worked out here in floating point, not pixels by heart: stack heights, bands in chain
// order, colours at the bands' middles, the largest pass at the plot's top, ticks where their
// times are, swatches, a filter's colour nowhere else; and, in integers, every band's pixels
// exactly as rounding gives them. The GDI objects a picture makes are counted through this
// program's imports.
#include <gtest/gtest.h>
#include <windows.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "chainwatch/chart.h"
#include "refhost/refhost.h"

namespace {

// The picture render_chart gives, with its pixels read through the DIB section's own memory.
struct Canvas {
    HBITMAP bitmap = nullptr;
    const uint8_t* bits = nullptr;
    int width = 0, height = 0, stride = 0;

    Canvas(int w, int h, const ChartInput* in)
    {
        bitmap = render_chart(nullptr, w, h, in);
        DIBSECTION dib = {};
        if (!bitmap || GetObjectA(bitmap, sizeof dib, &dib) != sizeof dib) return;
        GdiFlush();
        bits = (const uint8_t*)dib.dsBm.bmBits;
        width = dib.dsBm.bmWidth;
        height = dib.dsBm.bmHeight;
        stride = dib.dsBm.bmWidthBytes;
    }
    ~Canvas() { DeleteObject(bitmap); }
    COLORREF at(int x, int y) const
    {
        // Top-down, as render_chart makes it: row 0 first in memory.
        const uint8_t* p = bits + y * stride + x * 3;
        return RGB(p[2], p[1], p[0]);
    }
};

// The layout the picture of this size follows, laid out with the font it draws with.
ChartLayout layout_of(int w, int h, const ChartInput* in)
{
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    const RECT area = {0, 0, w, h};
    ChartLayout lay;
    chart_layout(dc, &area, in, &lay);
    DeleteDC(dc);
    return lay;
}

// The filter row a colour belongs to, or -1.
int row_of(COLORREF c, int filters)
{
    for (int r = 0; r < filters; ++r)
        if (chart_colour(r) == c) return r;
    return -1;
}

struct Data {
    int filters, passes;
    std::vector<int64_t> values;
    std::vector<int32_t> indices;
    uint32_t frequency;
    ChartInput input() const
    {
        return ChartInput{filters, passes, values.data(), indices.data(), frequency};
    }
    double value(int pass, int f) const
    {
        int64_t v = values[(size_t)pass * filters + f];
        return v > 0 ? (double)v : 0;
    }
    double sum(int pass) const
    {
        double s = 0;
        for (int f = 0; f < filters; ++f) s += value(pass, f);
        return s;
    }
};

// values(pass, filter) for each pass and filter; indices 3 * row + 1, so that a label is not
// its row.
template <class F>
Data make(int filters, int passes, uint32_t frequency, F values)
{
    Data d{filters, passes, {}, {}, frequency};
    for (int p = 0; p < passes; ++p)
        for (int f = 0; f < filters; ++f) d.values.push_back(values(p, f));
    for (int f = 0; f < filters; ++f) d.indices.push_back(3 * f + 1);
    if (d.values.empty()) d.values.push_back(0);
    if (d.indices.empty()) d.indices.push_back(0);
    return d;
}

bool inside(const RECT& r, int x, int y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// Every check on one drawn picture; `what` names the case in each message.
void check_picture(const std::string& what, const Data& d, const Canvas& c, const RECT& area,
                   const ChartLayout& lay)
{
    SCOPED_TRACE(what);
    // The plot and the legend inside the picture, the legend below the plot.
    ASSERT_EQ(area.right, c.width);
    ASSERT_EQ(area.bottom, c.height);
    const RECT& plot = lay.plot;
    ASSERT_TRUE(plot.left >= area.left && plot.right <= area.right && plot.top >= area.top &&
                plot.bottom < area.bottom);
    ASSERT_GT(plot.right - plot.left, 0);
    ASSERT_GT(plot.bottom - plot.top, 0);
    ASSERT_GT(lay.legend.top, plot.bottom);
    ASSERT_LE(lay.legend.bottom, area.bottom);

    // The passes shown: the latest 1000.
    const int shown = d.passes < 1000 ? d.passes : 1000, first = d.passes - shown;
    EXPECT_EQ(first, lay.first_pass);
    EXPECT_EQ(shown, lay.shown_passes);
    double largest = 0;
    for (int p = first; p < d.passes; ++p) largest = fmax(largest, d.sum(p));
    EXPECT_EQ(largest, (double)lay.largest_sum);
    ASSERT_GT(largest, 0);

    // Step 1: each pixel column against the pass it shows: its group's largest, the first of
    // equal ones.
    const int width = plot.right - plot.left, height = plot.bottom - plot.top;
    const double per_unit = height / largest;
    int tallest = 0;
    for (int x = 0; x < width; ++x) {
        const int from = first + x * shown / width;
        const int to = std::max(from + 1, first + (x + 1) * shown / width);
        int pass = from;
        for (int p = from + 1; p < to; ++p)
            if (d.sum(p) > d.sum(pass)) pass = p;
        const int px = plot.left + x;
        // The coloured stack from the bottom up, its rows in chain order, each one called.
        int h = 0, last_row = -1;
        for (; h < height; ++h) {
            const int row = row_of(c.at(px, plot.bottom - 1 - h), d.filters);
            if (row < 0) break;
            if (row < last_row || d.value(pass, row) <= 0) {
                ADD_FAILURE() << "column " << x << " (pass " << pass << "): row " << row
                              << " at height " << h << " above row " << last_row;
                return;
            }
            last_row = row;
        }
        for (int y = plot.top; y < plot.bottom - h; ++y)
            if (row_of(c.at(px, y), d.filters) >= 0) {
                ADD_FAILURE() << "column " << x << ": a filter's colour above its stack at row " << y;
                return;
            }
        const double expected = d.sum(pass) * per_unit;
        if (fabs(h - expected) > 1) {
            ADD_FAILURE() << "column " << x << " (pass " << pass << "): height " << h
                          << ", expected " << expected;
            return;
        }
        tallest = std::max(tallest, h);
        // Each band of two pixels or more holds its filter's colour at its middle.
        double below = 0;
        for (int f = 0; f < d.filters; ++f) {
            const double v = d.value(pass, f);
            if (v * per_unit >= 2) {
                const int y = (int)floor(plot.bottom - (below + v / 2) * per_unit);
                if (c.at(px, y) != chart_colour(f)) {
                    ADD_FAILURE() << "column " << x << " (pass " << pass << "): row " << y
                                  << " holds " << std::hex << c.at(px, y) << ", filter " << std::dec
                                  << f << "'s colour " << std::hex << chart_colour(f);
                    return;
                }
            }
            below += v;
        }
    }
    EXPECT_EQ(height, tallest) << "the largest pass fills the plot's height";

    // Step 2: the scale: ticks within the largest pass, the next one beyond it, each tick mark
    // where its time is, with a label beside it.
    const double top_us = largest * 1e6 / d.frequency;
    const ChartScale& s = lay.scale;
    ASSERT_GE(s.ticks, 1);
    EXPECT_LE(s.ticks * (double)s.step_us, top_us);
    EXPECT_LE(s.ticks, 8);
    for (int k = 0; k <= s.ticks; ++k) {
        const int y = plot.bottom - (int)lround(k * (double)s.step_us * d.frequency * per_unit / 1e6);
        bool mark = false;
        for (int dy = -1; dy <= 1; ++dy) mark |= c.at(plot.left - 3, y + dy) == CHART_INK;
        EXPECT_TRUE(mark) << "tick " << k << " at row " << y;
        int label = 0;
        for (int yy = y - lay.text_height / 2; yy < y + lay.text_height / 2; ++yy)
            for (int x = area.left; x < plot.left - 5; ++x) label += c.at(x, yy) == CHART_INK;
        EXPECT_GT(label, 0) << "tick " << k << "'s label";
    }

    // Step 3: each filter's swatch, a square of its colour in the legend, in reading order;
    // no filter's colour outside the plot but there.
    std::vector<RECT> boxes(d.filters, RECT{INT_MAX, INT_MAX, INT_MIN, INT_MIN});
    std::vector<int> counts(d.filters, 0);
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x) {
            if (inside(plot, x, y)) continue;
            const int row = row_of(c.at(x, y), d.filters);
            if (row < 0) continue;
            if (!inside(lay.legend, x, y)) {
                ADD_FAILURE() << "filter " << row << "'s colour at " << x << "," << y
                              << ", outside the plot and the legend";
                return;
            }
            RECT& b = boxes[row];
            b = RECT{std::min<LONG>(b.left, x), std::min<LONG>(b.top, y),
                     std::max<LONG>(b.right, x + 1), std::max<LONG>(b.bottom, y + 1)};
            ++counts[row];
        }
    for (int r = 0; r < d.filters; ++r) {
        EXPECT_EQ(lay.swatch * lay.swatch, counts[r]) << "filter " << r << "'s swatch";
        EXPECT_EQ(lay.swatch, boxes[r].right - boxes[r].left) << "filter " << r;
        EXPECT_EQ(lay.swatch, boxes[r].bottom - boxes[r].top) << "filter " << r;
        if (r > 0) {
            EXPECT_TRUE(boxes[r].top > boxes[r - 1].top ||
                        (boxes[r].top == boxes[r - 1].top && boxes[r].left > boxes[r - 1].left))
                << "filter " << r << "'s swatch after filter " << r - 1 << "'s";
        }
    }
}

struct Case {
    const char* name;
    Data data;
    int width, height;  // the picture's
};

std::vector<Case> picture_cases()
{
    std::vector<Case> cases;
    const int32_t base[] = {20000, 50000, 8000, 1, 30000};
    cases.push_back({"constant passes", make(5, 100, 10000000, [&](int, int f) { return base[f]; }),
                     400, 240});
    cases.push_back({"a stutter every 30th pass", make(4, 200, 10000000, [](int p, int f) {
                         return (f == 2 && p % 30 == 0) ? 400000 : 10000 + 5000 * f;
                     }), 300, 200});
    cases.push_back({"filters not called in some passes", make(6, 60, 3579545, [](int p, int f) {
                         if ((p + f) % 4 == 0) return (int64_t)CHART_NOT_CALLED;
                         if ((p + f) % 7 == 0) return (int64_t)-5;
                         return (int64_t)(3000 + 700 * ((p * 7 + f * 3) % 11));
                     }), 360, 220});
    cases.push_back({"one pass", make(3, 1, 10000000, [](int, int f) { return 12345 * (f + 1); }),
                     200, 160});
    cases.push_back({"1000 passes into a narrow area", make(8, 1000, 10000000, [](int p, int f) {
                         return (p % 97 == 5 && f == 6) ? 900000 : 2000 + 1000 * ((p + f) % 9);
                     }), 130, 200});
    cases.push_back({"merged passes of equal sums, split two ways", make(2, 1000, 10000000,
                         [](int p, int f) { return (p % 2 == f) ? 30000 : 10000; }), 200, 160});
    cases.push_back({"1200 passes show the latest 1000", make(2, 1200, 10000000, [](int p, int f) {
                         return p < 200 ? 5000000 : 10000 * (f + 1) + 100 * (p % 13);
                     }), 500, 180});
    cases.push_back({"a huge value next to tiny ones", make(32, 50, 10000000, [](int p, int f) {
                         if (p == 20) return (int32_t)INT32_MAX;
                         if (p == 35 && f == 4) return (int32_t)INT32_MAX;
                         return 1 + (p * 31 + f * 17) % 100;
                     }), 640, 320});
    cases.push_back({"a slow counter", make(3, 40, 1000, [](int p, int f) {
                         return 1 + (p + f) % 3;
                     }), 300, 200});
    return cases;
}

TEST(Chart, PaletteHas32DistinctColoursApartFromTheOthers)
{
    std::map<COLORREF, int> seen;
    for (int r = 0; r < CHART_MAX_FILTERS; ++r) {
        const COLORREF c = chart_colour(r);
        EXPECT_TRUE(seen.emplace(c, r).second) << "rows " << seen[c] << " and " << r;
        for (COLORREF other : {CHART_BACKGROUND, CHART_INK, CHART_GRID})
            EXPECT_NE(other, c) << "row " << r;
        EXPECT_EQ(c, chart_colour(r + CHART_MAX_FILTERS)) << "row " << r;
    }
}

TEST(Chart, ScaleStepsAndTheirLabels)
{
    struct ScaleCase {
        uint64_t largest;
        uint32_t frequency;
        int32_t max_ticks;
        uint64_t step_us;
        int32_t ticks;
    } scales[] = {
        {70000, 10000000, 5, 2000, 3},          // 7 ms: 2, 4, 6 ms
        {50000, 10000000, 5, 1000, 5},          // 5 ms exactly: the top tick at the top
        {49999, 10000000, 5, 1000, 4},          // just below it
        {3, 1000000, 8, 1, 3},                  // 3 us
        {1, 10000000, 5, 0, 0},                 // below a microsecond: no tick but 0
        {3579545, 3579545, 5, 200000, 5},       // 1 s on a 3.58 MHz counter
        {32ull * INT32_MAX, 1, 4, 20000000000000000ull, 3},  // the largest sum on a 1 Hz counter
        {70000, 0, 5, 0, 0},                    // no frequency
        {0, 10000000, 5, 0, 0},                 // nothing called
        {70000, 10000000, 1, 10000, 0},         // one tick allowed, beyond 7 ms
    };
    for (const ScaleCase& s : scales) {
        const ChartScale got = chart_scale(s.largest, s.frequency, s.max_ticks);
        EXPECT_EQ(s.step_us, got.step_us) << s.largest << " at " << s.frequency << " Hz";
        EXPECT_EQ(s.ticks, got.ticks) << s.largest << " at " << s.frequency << " Hz";
    }
    struct TextCase {
        uint64_t us;
        const char* text;
    } texts[] = {
        {0, "0 ms"}, {1, "0.001 ms"}, {10, "0.01 ms"}, {500, "0.5 ms"}, {1000, "1 ms"},
        {2500, "2.5 ms"}, {20000, "20 ms"}, {123456, "123.456 ms"},
        {UINT64_MAX, "18446744073709551.615 ms"},
    };
    for (const TextCase& t : texts) {
        char text[CHART_TEXT_BYTES];
        memset(text, '#', sizeof text);
        const int32_t n = chart_ms_text(t.us, text);
        EXPECT_STREQ(t.text, text) << t.us;
        EXPECT_EQ((int32_t)strlen(t.text), n) << t.us;
    }
}

TEST(Chart, ColumnsBandsScaleAndLegend)
{
    for (const Case& k : picture_cases()) {
        const ChartInput in = k.data.input();
        Canvas c(k.width, k.height, &in);
        ASSERT_NE(nullptr, c.bits) << k.name;
        const RECT area = {0, 0, k.width, k.height};
        check_picture(k.name, k.data, c, area, layout_of(k.width, k.height, &in));
    }
}

// Each column's stack, and each band in it, exactly as high as rounding to the nearest pixel
// gives: a band's top is the running sum of its pass's filters times the plot's height over the
// largest pass's sum. That sum is odd, so that no height lies halfway between two pixels; the
// passes make rounding and truncation differ in many columns.
TEST(Chart, BandsAreRoundedToTheNearestPixel)
{
    const int64_t largest = 1001;
    const Data d = make(3, 50, 10000000, [](int p, int f) -> int64_t {
        if (p == 7) return f == 0 ? 333 : 334;
        if ((p + f) % 5 == 3) return CHART_NOT_CALLED;
        return 1 + (p * 37 + f * 53) % 300;
    });
    const int w = 300, h = 200;
    const ChartInput in = d.input();
    Canvas c(w, h, &in);
    ASSERT_NE(nullptr, c.bits);
    const ChartLayout lay = layout_of(w, h, &in);
    const RECT& plot = lay.plot;
    const int width = plot.right - plot.left, height = plot.bottom - plot.top;
    ASSERT_EQ((uint64_t)largest, lay.largest_sum);
    ASSERT_GT(width, d.passes) << "a pass a column or more";
    ASSERT_GT(height, 0);
    auto rounded = [&](int64_t units) {
        return (int)((2 * units * height + largest) / (2 * largest));
    };
    int differ = 0;
    for (int x = 0; x < width; ++x) {
        const int pass = x * d.passes / width;
        // The filter each pixel of the column shows, from the axis up; -1 for none.
        std::vector<int> expected(height, -1);
        int64_t sum = 0;
        for (int f = 0; f < d.filters; ++f) {
            const int below = rounded(sum);
            sum += (int64_t)d.value(pass, f);
            for (int y = below; y < rounded(sum); ++y) expected[y] = f;
        }
        differ += rounded(sum) != sum * height / largest;
        for (int y = 0; y < height; ++y) {
            const int got = row_of(c.at(plot.left + x, plot.bottom - 1 - y), d.filters);
            if (got != expected[y]) {
                ADD_FAILURE() << "column " << x << " (pass " << pass << ", sum " << sum
                              << ", a stack of " << rounded(sum) << " pixels): pixel " << y
                              << " above the axis shows filter " << got << ", expected "
                              << expected[y];
                return;
            }
        }
    }
    EXPECT_GT(differ, width / 4) << "columns where rounding and truncation differ";
}

TEST(Chart, EmptyAndCrampedInputsDrawAxesAndNoFilter)
{
    struct EmptyCase {
        const char* name;
        Data data;
        int width, height;
        bool axes;  // the area leaves room for a plot
    } cases[] = {
        {"no filters", make(0, 10, 10000000, [](int, int) { return 1; }), 200, 120, true},
        {"no passes", make(3, 0, 10000000, [](int, int) { return 1; }), 200, 120, true},
        {"nothing called", make(3, 20, 10000000, [](int, int) { return (int64_t)CHART_NOT_CALLED; }),
         200, 120, true},
        {"all zero", make(3, 20, 10000000, [](int, int) { return 0; }), 200, 120, true},
        {"a tiny area", make(32, 20, 10000000, [](int p, int f) { return p + f + 1; }), 12, 9, false},
        {"an area narrower than a legend item", make(3, 20, 10000000, [](int p, int f) {
             return p + f + 1; }), 14, 200, false},
    };
    for (const EmptyCase& k : cases) {
        SCOPED_TRACE(k.name);
        const ChartInput in = k.data.input();
        Canvas c(k.width, k.height, &in);
        ASSERT_NE(nullptr, c.bits);
        const ChartLayout lay = layout_of(k.width, k.height, &in);
        int background = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) background += c.at(x, y) == CHART_BACKGROUND;
        EXPECT_GT(background, 0);
        if (!k.axes) continue;
        const RECT& plot = lay.plot;
        ASSERT_GT(plot.right, plot.left);
        EXPECT_EQ(CHART_INK, c.at(plot.left - 1, plot.top)) << "the time axis";
        EXPECT_EQ(CHART_INK, c.at(plot.right - 1, plot.bottom)) << "the pass axis";
        int filter_pixels = 0, dash = 0;
        for (int y = plot.top; y < plot.bottom; ++y)
            for (int x = plot.left; x < plot.right; ++x) {
                filter_pixels += row_of(c.at(x, y), k.data.filters) >= 0;
                dash += c.at(x, y) == CHART_INK;
            }
        EXPECT_EQ(0, filter_pixels);
        EXPECT_GT(dash, 0) << "the dash in the plot";
    }
}

// render_chart gives a 24-bit picture of the size asked for, and none for an empty size.
TEST(Chart, RenderedBitmapIs24BitsOfTheSizeAskedFor)
{
    const Case k = picture_cases()[1];
    const ChartInput in = k.data.input();
    HDC screen = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = render_chart(screen, k.width, k.height, &in);
    ASSERT_NE(nullptr, bitmap);
    BITMAP info = {};
    ASSERT_NE(0, GetObjectA(bitmap, sizeof info, &info));
    EXPECT_EQ(k.width, info.bmWidth);
    EXPECT_EQ(k.height, info.bmHeight);
    EXPECT_EQ(24, info.bmBitsPixel);
    DeleteObject(bitmap);
    EXPECT_EQ(nullptr, render_chart(screen, 0, 100, &in));
    EXPECT_EQ(nullptr, render_chart(screen, 100, -1, &in));
    DeleteDC(screen);
}

// --- GDI objects --------------------------------------------------------------------------------

// The DCs, bitmaps and fonts this program makes through its gdi32 imports (which the chart's
// object, linked in, shares) and has not deleted yet, and the DCs deleted with one of them still
// selected.
struct GdiObjects {
    std::set<HGDIOBJ> live;
    int deleted_holding = 0;
    bool refuse_bitmaps = false;
};
GdiObjects g_gdi;

decltype(&CreateCompatibleDC) real_create_dc;
decltype(&DeleteDC) real_delete_dc;
decltype(&CreateDIBSection) real_create_dib;
decltype(&CreateCompatibleBitmap) real_create_bitmap;
decltype(&CreateFontA) real_create_font;
decltype(&CreateFontIndirectA) real_create_font_indirect;
decltype(&DeleteObject) real_delete_object;

HGDIOBJ made(HGDIOBJ object)
{
    if (object) g_gdi.live.insert(object);
    return object;
}

HDC WINAPI counted_create_dc(HDC reference)
{
    return (HDC)made(real_create_dc(reference));
}

BOOL WINAPI counted_delete_dc(HDC dc)
{
    if (g_gdi.live.count(GetCurrentObject(dc, OBJ_BITMAP)) ||
        g_gdi.live.count(GetCurrentObject(dc, OBJ_FONT)))
        ++g_gdi.deleted_holding;
    BOOL done = real_delete_dc(dc);
    if (done) g_gdi.live.erase(dc);
    return done;
}

HBITMAP WINAPI counted_create_dib(HDC dc, const BITMAPINFO* info, UINT usage, void** bits,
                                  HANDLE section, DWORD offset)
{
    if (g_gdi.refuse_bitmaps) {
        if (bits) *bits = nullptr;
        return nullptr;
    }
    return (HBITMAP)made(real_create_dib(dc, info, usage, bits, section, offset));
}

HBITMAP WINAPI counted_create_bitmap(HDC dc, int width, int height)
{
    return (HBITMAP)made(real_create_bitmap(dc, width, height));
}

HFONT WINAPI counted_create_font(int height, int width, int escapement, int orientation,
                                 int weight, DWORD italic, DWORD underline, DWORD strike,
                                 DWORD charset, DWORD precision, DWORD clip, DWORD quality,
                                 DWORD pitch, LPCSTR face)
{
    return (HFONT)made(real_create_font(height, width, escapement, orientation, weight, italic,
                                        underline, strike, charset, precision, clip, quality,
                                        pitch, face));
}

HFONT WINAPI counted_create_font_indirect(const LOGFONTA* font)
{
    return (HFONT)made(real_create_font_indirect(font));
}

BOOL WINAPI counted_delete_object(HGDIOBJ object)
{
    BOOL done = real_delete_object(object);
    if (done) g_gdi.live.erase(object);
    return done;
}

// This program's gdi32 imports go through the counters while it lives; those it does not import
// are left out.
struct CountedGdi {
    std::vector<std::pair<const char*, void*>> originals;
    CountedGdi()
    {
        g_gdi = GdiObjects();
        patch("CreateCompatibleDC", (void*)counted_create_dc, (void**)&real_create_dc);
        patch("DeleteDC", (void*)counted_delete_dc, (void**)&real_delete_dc);
        patch("CreateDIBSection", (void*)counted_create_dib, (void**)&real_create_dib);
        patch("CreateCompatibleBitmap", (void*)counted_create_bitmap, (void**)&real_create_bitmap);
        patch("CreateFontA", (void*)counted_create_font, (void**)&real_create_font);
        patch("CreateFontIndirectA", (void*)counted_create_font_indirect,
              (void**)&real_create_font_indirect);
        patch("DeleteObject", (void*)counted_delete_object, (void**)&real_delete_object);
    }
    ~CountedGdi()
    {
        for (const auto& o : originals)
            refhost::patch_import(GetModuleHandleA(nullptr), "gdi32.dll", o.first, o.second);
    }
    void patch(const char* name, void* counter, void** real)
    {
        void* original =
            refhost::patch_import(GetModuleHandleA(nullptr), "gdi32.dll", name, counter);
        if (!original) return;
        *real = original;
        originals.push_back({name, original});
    }
    bool counts(const char* name) const
    {
        for (const auto& o : originals)
            if (strcmp(o.first, name) == 0) return true;
        return false;
    }
};

std::string kinds_of(const std::set<HGDIOBJ>& objects)
{
    std::string kinds;
    for (HGDIOBJ o : objects) {
        const DWORD type = GetObjectType(o);
        kinds += type == OBJ_MEMDC    ? " a DC"
                 : type == OBJ_BITMAP ? " a bitmap"
                 : type == OBJ_FONT   ? " a font"
                                      : " another object";
    }
    return kinds.empty() ? " nothing" : kinds;
}

// Over many pictures, each leaves one object of those it makes: the bitmap it returns, selected
// in no DC. Its DC is deleted, also when GDI refuses the bitmap.
TEST(Chart, EachPictureLeavesOnlyTheBitmapItReturns)
{
    CountedGdi counted;
    for (const char* name : {"CreateCompatibleDC", "DeleteDC", "CreateDIBSection", "DeleteObject"})
        ASSERT_TRUE(counted.counts(name)) << name << " is not imported: nothing would be counted";
    std::vector<Case> cases = picture_cases();
    cases.push_back({"no passes", make(3, 0, 10000000, [](int, int) { return 1; }), 200, 120});
    cases.push_back({"a tiny area", make(32, 20, 10000000, [](int p, int f) { return p + f + 1; }),
                     12, 9});
    for (const Case& k : cases) {
        const ChartInput in = k.data.input();
        HBITMAP bitmap = render_chart(nullptr, k.width, k.height, &in);
        ASSERT_NE(nullptr, bitmap) << k.name;
        EXPECT_EQ(1u, g_gdi.live.count(bitmap)) << k.name << ": a bitmap it did not make";
        DeleteObject(bitmap);
        EXPECT_TRUE(g_gdi.live.empty()) << k.name << ": left" << kinds_of(g_gdi.live);
        g_gdi.live.clear();
    }
    g_gdi.refuse_bitmaps = true;
    const ChartInput in = cases[0].data.input();
    EXPECT_EQ(nullptr, render_chart(nullptr, cases[0].width, cases[0].height, &in));
    EXPECT_TRUE(g_gdi.live.empty()) << "no bitmap: left" << kinds_of(g_gdi.live);
    EXPECT_EQ(0, g_gdi.deleted_holding) << "DCs deleted with a picture's bitmap or font selected";
}

// --- the texts, the budget and the mark -------------------------------------------------------

// The texts a picture draws and where, through this program's TextOutA import.
struct DrawnText {
    int x, y;
    std::string text;
};
std::vector<DrawnText> g_drawn;
BOOL(WINAPI* real_text_out)(HDC, int, int, LPCSTR, int);
BOOL WINAPI captured_text_out(HDC dc, int x, int y, LPCSTR text, int n)
{
    g_drawn.push_back({x, y, std::string(text, (size_t)n)});
    return real_text_out(dc, x, y, text, n);
}

std::vector<DrawnText> texts_of(int w, int h, const ChartInput* in)
{
    g_drawn.clear();
    void* original = refhost::patch_import(GetModuleHandleA(nullptr), "gdi32.dll", "TextOutA",
                                           (void*)captured_text_out);
    if (!original) return {};
    real_text_out = (BOOL(WINAPI*)(HDC, int, int, LPCSTR, int))original;
    DeleteObject(render_chart(nullptr, w, h, in));
    refhost::patch_import(GetModuleHandleA(nullptr), "gdi32.dll", "TextOutA", original);
    return g_drawn;
}

const DrawnText* drawn(const std::vector<DrawnText>& texts, const std::string& text)
{
    for (const DrawnText& t : texts)
        if (t.text == text) return &t;
    return nullptr;
}

// Under the plot, the first pass's number at its left and the last's at its right; in the legend
// each filter's index and name in chain order, cut with "…" where its item is too narrow, for 1
// to 32 filters, every label inside its item and the picture.
TEST(Chart, PassNumbersAndTheLegendsNames)
{
    const std::string ellipsis = "\x81\x63";
    for (int filters : {1, 3, 8, 32}) {
        SCOPED_TRACE(filters);
        std::vector<std::string> names;
        std::vector<const char*> name_of;
        for (int f = 0; f < filters; ++f)
            names.push_back(f == 1 ? "A name far longer than its item holds, ever" : "F" + std::to_string(f));
        for (const std::string& n : names) name_of.push_back(n.c_str());
        Data d = make(filters, 50, 10000000, [](int p, int f) { return 1000 + 10 * p + f; });
        ChartInput in = d.input();
        in.names = name_of.data();
        in.first_number = 951;
        const int w = 568, h = 260;
        std::vector<DrawnText> texts = texts_of(w, h, &in);
        ASSERT_FALSE(texts.empty()) << "TextOutA is not imported";
        const ChartLayout lay = layout_of(w, h, &in);
        const DrawnText* first = drawn(texts, "951");
        const DrawnText* last = drawn(texts, "1000");
        ASSERT_NE(nullptr, first);
        ASSERT_NE(nullptr, last);
        EXPECT_EQ(lay.plot.left, first->x);
        EXPECT_GT(first->y, lay.plot.bottom) << "under the plot";
        EXPECT_LT(first->y, lay.legend.top) << "above the legend";
        EXPECT_EQ(first->y, last->y);
        EXPECT_GT(last->x, lay.plot.right - 40);
        EXPECT_LE(last->x, lay.plot.right);
        // The labels in chain order, each "<index> <name>".
        int previous_y = -1, previous_x = -1, shown = 0;
        for (int f = 0; f < filters; ++f) {
            const std::string index = std::to_string(3 * f + 1) + " ";
            const DrawnText* label = nullptr;
            for (const DrawnText& t : texts)
                if (t.text.compare(0, index.size(), index) == 0 && t.y >= lay.legend.top) label = &t;
            ASSERT_NE(nullptr, label) << "filter " << f << "'s label";
            const std::string name = label->text.substr(index.size());
            if (f == 1) {
                ASSERT_GE(name.size(), 2u);
                EXPECT_EQ(ellipsis, name.substr(name.size() - 2)) << name;
                EXPECT_EQ(0u, names[f].find(name.substr(0, name.size() - 2))) << name;
            } else {
                EXPECT_EQ(names[f], name);
            }
            EXPECT_TRUE(label->y > previous_y || (label->y == previous_y && label->x > previous_x))
                << "filter " << f << " out of chain order";
            previous_y = label->y;
            previous_x = label->x;
            EXPECT_LT(label->y, h);
            ++shown;
        }
        EXPECT_EQ(filters, shown);
    }
}

// The frame budget's dashed line at its height (a budget above every pass is the plot's top),
// and a wedge of ink over the marked pass's column.
TEST(Chart, BudgetLineAndTheMarkedPass)
{
    const struct {
        const char* label;
        uint64_t budget;  // units
        int marked;
    } cases[] = {{"a budget under the tallest pass", 25000, 7}, {"a budget above every pass", 90000, 0},
                 {"no budget, the last pass marked", 0, 39}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Data d = make(2, 40, 1000000, [](int p, int f) { return p == 7 ? (f ? 0 : 30000) : 10000 + 100 * f; });
        ChartInput in = d.input();
        in.budget = c.budget;
        in.marks = true;
        in.mark_pass = c.marked;
        const int w = 400, h = 200;
        Canvas canvas(w, h, &in);
        const ChartLayout lay = layout_of(w, h, &in);
        const int height = lay.plot.bottom - lay.plot.top;
        const uint64_t largest = c.budget > 30000 ? c.budget : 30000;
        EXPECT_EQ(largest, lay.largest_sum);
        if (c.budget) {
            const int y = lay.plot.bottom - (int)((c.budget * height + largest / 2) / largest);
            int dashes = 0, gaps = 0;
            for (int x = lay.plot.left; x < lay.plot.right; ++x) {
                if (canvas.at(x, y) == CHART_INK) ++dashes;
                else ++gaps;
            }
            EXPECT_GT(dashes, (lay.plot.right - lay.plot.left) / 3) << "the budget's line at row " << y;
            EXPECT_GT(gaps, 0) << "dashed";
            EXPECT_NE(CHART_INK, canvas.at(lay.plot.left + 6, y - 1)) << "a line one pixel high";
        }
        const int column = chart_column_of(&in, &lay, c.marked);
        ASSERT_GE(column, 0);
        const int x = lay.plot.left + column;
        EXPECT_EQ(CHART_INK, canvas.at(x, lay.plot.top - 1)) << "the wedge's point, over the column";
        for (int other = lay.plot.left + 8; other < lay.plot.right - 8; other += 7)
            if (abs(other - x) > 4) {
                EXPECT_NE(CHART_INK, canvas.at(other, lay.plot.top - 1)) << "a mark over column " << other;
            }
    }
}

}  // namespace
