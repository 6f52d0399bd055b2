// Filter windows and their texts: the window class, the windows' places on the screen, the
// message pump, and reading back what the plug-ins wrote into titles and text boxes.
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "refhost/internal.h"

namespace refhost {
namespace detail {

namespace {

const char kWindowClass[] = "RefHostFilterWindow";
const int kDefaultWidth = 320, kDefaultHeight = 120;

}  // namespace

bool register_window_class()
{
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    return RegisterClassA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND create_filter_window(const FilterRecord& record, int slot)
{
    int width = kDefaultWidth, height = kDefaultHeight;
    if (record.flags & FILTER_FLAG_WINDOW_SIZE) {
        width = record.window_width;
        height = record.window_height;
    }
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    RECT r = {0, 0, width, height};
    AdjustWindowRect(&r, style, FALSE);
    int x = 8 + (slot % 3) * 344, y = 8 + (slot / 3) * 150;
    return CreateWindowExA(0, kWindowClass, record.display_name ? record.display_name : "", style,
                           x, y, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

}  // namespace detail

// --- window texts ----------------------------------------------------------------------------------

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

std::string utf8_from_cp932(const std::string& bytes)
{
    if (bytes.empty()) return bytes;
    int wn = MultiByteToWideChar(932, 0, bytes.data(), (int)bytes.size(), nullptr, 0);
    std::wstring wide(wn, L'\0');
    MultiByteToWideChar(932, 0, bytes.data(), (int)bytes.size(), &wide[0], wn);
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wn, nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wn, &out[0], n, nullptr, nullptr);
    return out;
}

}  // namespace refhost
