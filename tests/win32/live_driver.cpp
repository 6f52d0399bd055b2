// Drives `demo --live` from another process as a user would: finds hookwatch's filter window,
// moves its ID track with the keyboard to the 5 ms filter, reads the ○ status, makes the window
// the active one and clicks its on/off box, waits for a reading of at least 5 ms in the text
// box, checks that every filter window of the demo lies wholly in the screen's work area, and
// closes the window. Exit 0 when every step saw what it expected.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "refhost/refhost.h"

namespace {

const int kTextBox = 2234;        // hookwatch's text box
const int kTarget = 3;            // the 5 ms filter's place in the demo's chain
const DWORD kFindMs = 30000;      // the demo's windows appear within this
const DWORD kReadingMs = 10000;   // a reading appears within this once hookwatch is on

const int kFilterWindows = 8;     // the demo's chain
HWND g_hookwatch;
std::vector<HWND> g_filter_windows;

bool is_filter_window(HWND window)
{
    char cls[64];
    return GetClassNameA(window, cls, sizeof cls) && strcmp(cls, "RefHostFilterWindow") == 0;
}

BOOL CALLBACK collect_filter_window(HWND window, LPARAM)
{
    if (is_filter_window(window) && IsWindowVisible(window)) g_filter_windows.push_back(window);
    return TRUE;
}

BOOL CALLBACK find_hookwatch(HWND window, LPARAM)
{
    if (is_filter_window(window) && GetDlgItem(window, kTextBox)) {
        g_hookwatch = window;
        return FALSE;
    }
    return TRUE;
}

std::string text_of(HWND window)
{
    char text[1024] = "";
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, (LPARAM)text, SMTO_ABORTIFHUNG, 2000,
                        nullptr);
    return text;
}

int fail(const char* what, const std::string& text)
{
    printf("live_driver: %s; text box: %s\n", what, refhost::hex(text).c_str());
    if (g_hookwatch) PostMessageA(g_hookwatch, WM_CLOSE, 0, 0);
    return 1;
}

}  // namespace

int main()
{
    DWORD start = GetTickCount();
    while (!g_hookwatch && GetTickCount() - start < kFindMs) {
        EnumWindows(find_hookwatch, 0);
        if (!g_hookwatch) Sleep(100);
    }
    if (!g_hookwatch) return fail("no hookwatch window appeared", "");
    HWND track = GetDlgItem(g_hookwatch, refhost::CONTROL_TRACK);
    HWND on = GetDlgItem(g_hookwatch, refhost::CONTROL_ENABLE);
    HWND box = GetDlgItem(g_hookwatch, kTextBox);
    if (!track || !on) return fail("hookwatch's window has no track bar or on/off box", "");

    // Home, then the right arrow to the target, as a user with the keyboard on the track bar.
    SendMessageA(track, WM_KEYDOWN, VK_HOME, 0);
    for (int i = 0; i < kTarget; ++i) SendMessageA(track, WM_KEYDOWN, VK_RIGHT, 0);
    std::string status = text_of(box);
    if (status != "spin 5ms\x81\x46\x81\x9B")
        return fail("after moving the track, expected spin 5ms：○", status);
    printf("live_driver: track at %d, text box shows the 5 ms filter with ○\n", kTarget);

    // A user's click first makes the window the active one. A click sent to an inactive
    // window's box can be lost while wine moves the activation to it: the box never checks, or
    // checks without telling the host (no reading comes). Then the user clicks again.
    double seconds = 0;
    std::string reading;
    for (int attempt = 0; attempt < 3 && seconds < 0.005; ++attempt) {
        if (attempt > 0) printf("live_driver: no reading after click %d, clicking again\n", attempt);
        SetForegroundWindow(g_hookwatch);
        start = GetTickCount();
        while (GetForegroundWindow() != g_hookwatch && GetTickCount() - start < 2000) Sleep(20);
        if (SendMessageA(on, BM_GETCHECK, 0, 0) == BST_CHECKED) SendMessageA(on, BM_CLICK, 0, 0);
        SendMessageA(on, BM_CLICK, 0, 0);
        if (SendMessageA(on, BM_GETCHECK, 0, 0) != BST_CHECKED) continue;
        start = GetTickCount();
        while (GetTickCount() - start < kReadingMs / 3) {
            reading = text_of(box);
            if (refhost::seconds_in_text(reading, "\x81\x46", "(sec)", &seconds)) break;
            Sleep(100);
        }
    }
    if (seconds < 0.005) return fail("after switching on, expected a reading of at least 5 ms", reading);
    printf("live_driver: switched on, text box reads %.6f s\n", seconds);
    // Passes run, so the demo has laid its windows out: each one wholly in the work area.
    RECT area;
    if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0)) return fail("no work area", "");
    EnumWindows(collect_filter_window, 0);
    if (g_filter_windows.size() != (size_t)kFilterWindows)
        return fail(("expected " + std::to_string(kFilterWindows) + " filter windows, found " +
                     std::to_string(g_filter_windows.size())).c_str(), "");
    for (HWND window : g_filter_windows) {
        RECT r;
        GetWindowRect(window, &r);
        if (r.left < area.left || r.top < area.top || r.right > area.right || r.bottom > area.bottom) {
            char what[160];  // the numbers and a few words
            snprintf(what, sizeof what, "a filter window at (%ld,%ld)-(%ld,%ld), outside the work area (%ld,%ld)-(%ld,%ld)",
                     r.left, r.top, r.right, r.bottom, area.left, area.top, area.right, area.bottom);
            return fail(what, "");
        }
    }
    printf("live_driver: %d filter windows wholly in the %ldx%ld work area\n", kFilterWindows,
           area.right - area.left, area.bottom - area.top);
    PostMessageA(g_hookwatch, WM_CLOSE, 0, 0);
    return 0;
}
