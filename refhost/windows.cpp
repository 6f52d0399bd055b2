// Filter windows and their texts: the window class, the windows' places on the screen, the
// host's own controls in them (on/off box, track bars, check boxes) and what the user's moves and
// clicks on them send, the message pump, and reading back what the plug-ins wrote into titles and
// text boxes; and the program's command line as UTF-8.
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "refhost/internal.h"

#include <commctrl.h>  // after windows.h, which internal.h brings
#include <shellapi.h>

namespace refhost {
namespace detail {

namespace {

const char kWindowClass[] = "RefHostFilterWindow";
const int kDefaultWidth = 320, kDefaultHeight = 120;
// The host's controls stand in rows of 18 pixels from the top: the on/off box, each track, each
// check. With one track they end at y 36, above hookwatch's text box at y 37.
const int kRowHeight = 18, kControlHeight = 17, kMargin = 4;
const int kNameWidth = 48, kValueWidth = 64;  // a track's name; its value, up to 11 characters
// Filter windows stand in rows of three from the screen's top left, one a slot, these steps apart
// where the screen has room.
const int kGridLeft = 8, kGridTop = 8, kColumnWidth = 344, kRowSpacing = 150, kColumns = 3;

bool g_close_requested;
bool g_showing;  // show_settings is moving the controls: what they report is not the user's

Filter* filter_of(HWND window) { return (Filter*)GetWindowLongPtrA(window, GWLP_USERDATA); }

int index_of(const Filter* f)
{
    for (size_t i = 0; i < g_filters.size(); ++i)
        if (g_filters[i].get() == f) return (int)i;
    return -1;
}

int drawn(int32_t count) { return count <= 0 ? 0 : count < MAX_DRAWN_SETTINGS ? count : MAX_DRAWN_SETTINGS; }

HWND add_control(HWND parent, const char* cls, const char* text, DWORD style, int x, int row,
                 int width, int id)
{
    HWND h = CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, x,
                             1 + row * kRowHeight, width, kControlHeight, parent,
                             (HMENU)(INT_PTR)id, GetModuleHandleA(nullptr), nullptr);
    if (h) SendMessageA(h, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), 0);
    return h;
}

void add_controls(HWND window, const FilterRecord& r, int width)
{
    add_control(window, "BUTTON", r.display_name ? r.display_name : "",
                BS_AUTOCHECKBOX | WS_TABSTOP, kMargin, 0, width - 2 * kMargin, CONTROL_ENABLE);
    int row = 1;
    for (int t = 0; t < drawn(r.track_count); ++t, ++row) {
        const char* name = r.track_names && r.track_names[t] ? r.track_names[t] : "";
        add_control(window, "STATIC", name, SS_LEFT | SS_CENTERIMAGE, kMargin, row, kNameWidth,
                    CONTROL_TRACK_NAME + t);
        int bar_x = kMargin + kNameWidth, value_x = width - kMargin - kValueWidth;
        add_control(window, TRACKBAR_CLASSA, "", TBS_HORZ | TBS_NOTICKS | WS_TABSTOP, bar_x, row,
                    value_x - bar_x, CONTROL_TRACK + t);
        add_control(window, "STATIC", "", SS_RIGHT | SS_CENTERIMAGE, value_x, row, kValueWidth,
                    CONTROL_TRACK_VALUE + t);
    }
    for (int c = 0; c < drawn(r.check_count); ++c, ++row) {
        const char* name = r.check_names && r.check_names[c] ? r.check_names[c] : "";
        add_control(window, "BUTTON", name, BS_AUTOCHECKBOX | WS_TABSTOP, kMargin, row,
                    width - 2 * kMargin, CONTROL_CHECK + c);
    }
}

void show_track_value(HWND window, int t, int32_t value)
{
    char text[16];  // "-2147483648" and the terminator
    snprintf(text, sizeof text, "%ld", (long)value);
    SetDlgItemTextA(window, CONTROL_TRACK_VALUE + t, text);
}

// What the host does when the user moves a track, clicks a check or the on/off box: it takes the
// new value into its own state, then tells the filter.
void on_track_moved(HWND window, HWND bar)
{
    Filter* f = filter_of(window);
    int t = GetDlgCtrlID(bar) - CONTROL_TRACK;
    if (!f || t < 0 || t >= drawn(f->record->track_count)) return;
    int32_t value = (int32_t)SendMessageA(bar, TBM_GETPOS, 0, 0);
    if (value == f->track_values[t]) return;
    f->track_values[t] = value;
    show_track_value(window, t, value);
    send(index_of(f), HOSTMSG_SETTING_CHANGED);
}

void on_clicked(HWND window, int id, HWND button)
{
    Filter* f = filter_of(window);
    if (!f) return;
    bool checked = SendMessageA(button, BM_GETCHECK, 0, 0) == BST_CHECKED;
    if (id == CONTROL_ENABLE) {
        if (checked == f->enabled) return;
        f->enabled = checked;
        send(index_of(f), HOSTMSG_ENABLE_CHANGED);
        return;
    }
    int c = id - CONTROL_CHECK;
    if (c < 0 || c >= drawn(f->record->check_count) || (checked ? 1 : 0) == f->check_values[c])
        return;
    f->check_values[c] = checked ? 1 : 0;
    send(index_of(f), HOSTMSG_SETTING_CHANGED);
}

LRESULT CALLBACK filter_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_HSCROLL:
        if (lparam && !g_showing) on_track_moved(window, (HWND)lparam);
        return 0;
    case WM_COMMAND:
        if (HIWORD(wparam) == BN_CLICKED && lparam && !g_showing)
            on_clicked(window, LOWORD(wparam), (HWND)lparam);
        break;
    case WM_CLOSE:
        g_close_requested = true;  // the session ends; shutdown destroys the windows
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

bool register_window_class()
{
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    g_close_requested = false;
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = filter_window_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    return RegisterClassA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND create_filter_window(Filter& f, int slot)
{
    const FilterRecord& record = *f.record;
    int rows = 1 + drawn(record.track_count) + drawn(record.check_count);
    int width = kDefaultWidth, height = kDefaultHeight;
    if (record.flags & FILTER_FLAG_WINDOW_SIZE) {
        width = record.window_width;
        height = record.window_height;
    } else if (height < rows * kRowHeight + 2 * kMargin) {
        height = rows * kRowHeight + 2 * kMargin;
    }
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    RECT r = {0, 0, width, height};
    AdjustWindowRect(&r, style, FALSE);
    int x = kGridLeft + (slot % kColumns) * kColumnWidth;
    int y = kGridTop + (slot / kColumns) * kRowSpacing;
    HWND window = CreateWindowExA(0, kWindowClass, record.display_name ? record.display_name : "",
                                  style, x, y, r.right - r.left, r.bottom - r.top, nullptr,
                                  nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!window) return nullptr;
    SetWindowLongPtrA(window, GWLP_USERDATA, (LONG_PTR)&f);
    add_controls(window, record, width);
    f.record->filter_window = window;
    show_settings(f);
    return window;
}

void show_settings(Filter& f)
{
    HWND window = f.record->filter_window;
    if (!window) return;
    const FilterRecord& r = *f.record;
    g_showing = true;
    SendDlgItemMessageA(window, CONTROL_ENABLE, BM_SETCHECK, f.enabled ? BST_CHECKED : BST_UNCHECKED, 0);
    for (int t = 0; t < drawn(r.track_count); ++t) {
        // The ranges live in the plug-in's arrays, which its startup may change (hookwatch's).
        int32_t low = r.track_minima ? r.track_minima[t] : 0;
        int32_t high = r.track_maxima ? r.track_maxima[t] : 0;
        HWND bar = GetDlgItem(window, CONTROL_TRACK + t);
        SendMessageA(bar, TBM_SETRANGEMIN, FALSE, low);
        SendMessageA(bar, TBM_SETRANGEMAX, FALSE, high < low ? low : high);
        SendMessageA(bar, TBM_SETPOS, TRUE, f.track_values[t]);
        show_track_value(window, t, f.track_values[t]);
    }
    for (int c = 0; c < drawn(r.check_count); ++c)
        SendDlgItemMessageA(window, CONTROL_CHECK + c, BM_SETCHECK,
                            f.check_values[c] ? BST_CHECKED : BST_UNCHECKED, 0);
    g_showing = false;
}

}  // namespace detail

namespace {

RECT work_area()
{
    RECT area;
    if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0) || area.right <= area.left ||
        area.bottom <= area.top)
        area = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    return area;
}

// How far apart `count` windows of `size` pixels stand in `room` pixels: `step` where they fit,
// closer (overlapping) where they must, never less than 0.
int step_within(int room, int size, int count, int step)
{
    if (count <= 1) return step;
    int fit = (room - size) / (count - 1);
    return fit < 0 ? 0 : fit < step ? fit : step;
}

// What a window keeps uncovered along one axis when the next one stands `step` further.
int uncovered(int step, int size, int count) { return count <= 1 || step > size ? size : step; }

struct Size {
    int width, height;
};

Size size_of(HWND window)
{
    RECT r;
    GetWindowRect(window, &r);
    return {r.right - r.left, r.bottom - r.top};
}

// Where a window of `size` at `at` ends inside [low, high): moved back in, at `low` when larger.
int inside(int at, int size, int low, int high)
{
    if (at + size > high) at = high - size;
    return at < low ? low : at;
}

}  // namespace

RECT lay_out_windows(int beside, int below_height)
{
    using namespace detail;
    const RECT area = work_area();
    const int left = area.left + kGridLeft, top = area.top + kGridTop;
    const int right = area.right - kGridLeft, bottom = area.bottom - kGridTop;
    std::vector<HWND> grid;
    Size cell = {0, 0};  // the largest window of the rows
    HWND tall = nullptr;
    Size tall_size = {0, 0};
    for (int i = 0; i < (int)g_filters.size(); ++i) {
        FilterRecord* r = record(i);
        if (!r || !r->filter_window) continue;
        Size s = size_of(r->filter_window);
        if (i == beside) {
            tall = r->filter_window;
            tall_size = {s.width < right - left ? s.width : right - left,
                         s.height < bottom - top ? s.height : bottom - top};
            continue;
        }
        grid.push_back(r->filter_window);
        if (s.width > cell.width) cell.width = s.width;
        if (s.height > cell.height) cell.height = s.height;
    }
    const int count = (int)grid.size();
    // The room asked for starts a margin under the rows, as the next row would.
    const int rows_end = below_height > 0 ? bottom - below_height - kGridTop : bottom;

    // Rows of three, two or one: the one that leaves the most of each window uncovered, rows of
    // more windows first where they tie. The tall window stands at the rows' right, moved left as
    // far as it must to end inside the area; the rows keep clear of it and of the room below.
    int best_columns = 1, best_dx = 0, best_dy = 0, best_tall_x = left;
    long best_seen = -1;
    for (int columns = kColumns; columns >= 1; --columns) {
        if (columns > count && columns > 1) continue;
        int rows = count == 0 ? 1 : (count + columns - 1) / columns;
        int tall_x = left + columns * kColumnWidth;
        if (tall) tall_x = inside(tall_x, tall_size.width, left, right);
        int rows_right = tall ? tall_x - kGridLeft : right;
        int dx = step_within(rows_right - left, cell.width, columns, kColumnWidth);
        int dy = step_within(rows_end - top, cell.height, rows, kRowSpacing);
        long seen = (long)uncovered(dx, cell.width, columns) * uncovered(dy, cell.height, rows);
        if (seen > best_seen) {
            best_seen = seen;
            best_columns = columns;
            best_dx = dx;
            best_dy = dy;
            best_tall_x = tall_x;
        }
    }
    int rows_bottom = top;
    for (int k = 0; k < count; ++k) {
        Size s = size_of(grid[k]);
        int x = inside(left + (k % best_columns) * best_dx, s.width, left, right);
        int y = inside(top + (k / best_columns) * best_dy, s.height, top, bottom);
        SetWindowPos(grid[k], nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        if (y + s.height > rows_bottom) rows_bottom = y + s.height;
    }
    if (tall)
        SetWindowPos(tall, nullptr, best_tall_x, top, tall_size.width, tall_size.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    RECT room = {left, rows_bottom + kGridTop, tall ? best_tall_x - kGridLeft : right, bottom};
    if (room.top > room.bottom) room.top = room.bottom;
    if (room.right < room.left) room.right = room.left;
    return room;
}

int tall_window()
{
    int tallest = -1, height = detail::kRowSpacing;
    for (int i = 0; i < count(); ++i) {
        FilterRecord* r = record(i);
        if (!r || !r->filter_window) continue;
        Size s = size_of(r->filter_window);
        if (s.height > height) {
            tallest = i;
            height = s.height;
        }
    }
    return tallest;
}

// --- window texts ----------------------------------------------------------------------------------

bool close_requested() { return detail::g_close_requested; }

void pump_messages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

bool seconds_in_text(const std::string& text, const char* marker, const char* tail, double* seconds,
                     std::string* number)
{
    size_t at = text.rfind(marker);
    if (at == std::string::npos) return false;
    const char* start = text.c_str() + at + strlen(marker);
    if (!(isdigit((unsigned char)*start) || *start == '-')) return false;
    char* end;
    double value = strtod(start, &end);
    if (end == start || strcmp(end, tail) != 0 || !isfinite(value)) return false;
    *seconds = value;
    if (number) number->assign(start, (size_t)(end - start));
    return true;
}

std::string window_text(HWND window)
{
    if (!window) return std::string();
    int n = GetWindowTextLengthA(window);
    std::string text(n + 1, '\0');
    int got = GetWindowTextA(window, &text[0], n + 1);
    text.resize(got > 0 ? got : 0);
    return text;
}

std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

std::string title(int index)
{
    FilterRecord* r = record(index);
    return r ? window_text(r->filter_window) : std::string();
}

HWND child(int index, int id)
{
    FilterRecord* r = record(index);
    return r && r->filter_window ? GetDlgItem(r->filter_window, id) : nullptr;
}

std::string child_text(int index, int id) { return window_text(child(index, id)); }

std::string hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

namespace {

std::wstring widen(const std::string& bytes, UINT code_page)
{
    if (bytes.empty()) return std::wstring();
    int n = MultiByteToWideChar(code_page, 0, bytes.data(), (int)bytes.size(), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(code_page, 0, bytes.data(), (int)bytes.size(), &out[0], n);
    return out;
}

}  // namespace

std::wstring wide_from_utf8(const std::string& text) { return widen(text, CP_UTF8); }
std::wstring wide_from_ansi(const std::string& text) { return widen(text, CP_ACP); }

std::string utf8_from_wide(const std::wstring& text)
{
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr,
                                nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n, nullptr, nullptr);
    return out;
}

std::vector<std::string> arguments()
{
    std::vector<std::string> out;
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return out;
    for (int i = 1; i < n; ++i) out.push_back(utf8_from_wide(argv[i]));
    LocalFree(argv);
    return out;
}

std::string utf8_from_cp932(const std::string& bytes) { return utf8_from_wide(widen(bytes, 932)); }

}  // namespace refhost
