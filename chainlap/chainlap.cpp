// chainlap: times stretches of the host's filter chain. The module loaded as "chainlap.auf" is the
// start point (captures a start count, exports ChainlapDiff); every copy under another name turns
// itself into a lap point at attach and shows the seconds since the start in its window title.
#include <shlwapi.h>
#include <string.h>

#include "common/mmx_state.h"
#include "common/seconds_text.h"
#include "host/filter_record.h"

typedef int64_t(HOST_CDECL* ChainlapDiffFn)(void);

// The start point's file name, terminator included: the role test compares all 13 bytes.
static const char START_FILE_NAME[] = "chainlap.auf";
enum { START_FILE_NAME_BYTES = sizeof START_FILE_NAME };
static_assert(START_FILE_NAME_BYTES == 13, "the role test compares the name with its terminator");

// Longest name plus suffix is 127 bytes, so every display name keeps its terminator.
enum { DISPLAY_NAME_SIZE = 128 };
// MAX_PATH, the longest module path the ANSI call reports; a longer one arrives cut.
enum { PATH_SIZE = 260 };
// display_name (at most 127 bytes) + " sec:" + a seconds text of at most 13 bytes fits easily.
enum { TITLE_SIZE = 256 };

// "ペルナモ" in code page 932; a lap point appends one byte of its file stem.
static char display_name[DISPLAY_NAME_SIZE] = "\x83\x79\x83\x8B\x83\x69\x83\x82";
static double counter_frequency = 1.0;
static int64_t start_count = 0;
// Equals the sentinel from a capture until the next reading; every reading adds one.
static volatile LONG capture_flag = 0;

// Lap point only: the start module's ChainlapDiff once found, and the reference that keeps that
// module loaded while we may call it (null when the found module is this one).
static ChainlapDiffFn clock_source = nullptr;
static HMODULE clock_module = nullptr;
static HMODULE own_module = nullptr;

// The address of capture_flag: never 0, so the initial flag is armed.
static inline LONG capture_sentinel(void)
{
    return (LONG)(uintptr_t)&capture_flag;
}

static int HOST_CDECL frequency_setup(FilterRecord*)
{
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    QueryPerformanceFrequency(&frequency);
    // A missing counter leaves 1.0, so lap points show raw ticks.
    if (frequency.QuadPart > 0) counter_frequency = (double)frequency.QuadPart;
    return 1;
}

static int HOST_CDECL start_proc(FilterRecord*, ProcRecord*)
{
    // An unread capture stays: the start is the first call since the last reading.
    if (capture_flag != capture_sentinel()) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        start_count = now.QuadPart;
        InterlockedExchange(&capture_flag, capture_sentinel());
    }
    return 1;
}

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION, 0, 0, display_name, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
    nullptr, start_proc, frequency_setup, {0, 0}, nullptr, nullptr, {0, 0, 0},
    "chainlap: lap times along the filter chain, ver1.1",
};

extern "C" __declspec(dllexport) int64_t HOST_CDECL ChainlapDiff(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    InterlockedIncrement(&capture_flag);
    return tick_difference(now.QuadPart, start_count);
}

// Finds the start module's clock and pins that module so that it cannot unload under us.
static bool find_clock_source(void)
{
    HMODULE start = nullptr;
    if (!GetModuleHandleExA(0, START_FILE_NAME, &start)) return false;
    ChainlapDiffFn found = (ChainlapDiffFn)(void*)GetProcAddress(start, "ChainlapDiff");
    if (!found) {
        FreeLibrary(start);
        return false;
    }
    // A reference on ourselves would keep us loaded for ever; the host's reference suffices.
    if (start == own_module)
        FreeLibrary(start);
    else
        clock_module = start;
    clock_source = found;
    return true;
}

static int HOST_CDECL lap_proc(FilterRecord* filter, ProcRecord* proc)
{
    if (!clock_source && !find_clock_source()) return 0;
    // The reading comes first, so our own checks and window work fall into later laps' readings.
    int64_t ticks = clock_source();
    clear_mmx_state();
    if (filter->services->is_saving_output(proc->edit_handle)) return 1;
    double seconds = ticks_to_seconds(ticks, counter_frequency);
    char title[TITLE_SIZE];
    bounded_format(title, sizeof title, "%s sec:%.5E", filter_record.display_name, seconds);
    SetWindowTextA(filter->filter_window, title);
    return 1;
}

// Decides the role from our own file name: exactly "chainlap.auf" starts, any other name laps.
static void choose_role(HMODULE module)
{
    char path[PATH_SIZE] = {0};
    if (GetModuleFileNameA(module, path, PATH_SIZE - 1) == 0) return;
    // Older systems leave a cut path unterminated.
    path[PATH_SIZE - 1] = '\0';
    PathStripPathA(path);
    if (memcmp(path, START_FILE_NAME, START_FILE_NAME_BYTES) == 0) return;
    filter_record.func_proc = lap_proc;
    PathRemoveExtensionA(path);
    size_t stem = strlen(path);
    if (stem == 0) return;
    char* end = (char*)memchr(display_name, '\0', DISPLAY_NAME_SIZE);
    // No terminator, or no room for a byte and a terminator: the name stays as it is.
    if (!end || end == display_name + DISPLAY_NAME_SIZE - 1) return;
    end[0] = path[stem - 1];
    end[1] = '\0';
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        own_module = instance;
        choose_role(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr && clock_module) {
        // Unloaded by FreeLibrary: let the start module go after its last lap point.
        FreeLibrary(clock_module);
        clock_module = nullptr;
    }
    return TRUE;
}

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
