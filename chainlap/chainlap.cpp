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
// Written by the start callback and read by ChainlapDiff, perhaps on different threads: always
// as one 64-bit unit (load_start_count, store_start_count), never as two halves.
alignas(8) static volatile int64_t start_count = 0;
// Equals the sentinel from a capture until the next reading; every reading adds one.
static volatile LONG capture_flag = 0;

// Lap point only: the start module's ChainlapDiff once found. That module is pinned when found,
// so it stays mapped, with its clock, until the process ends.
static ChainlapDiffFn clock_source = nullptr;
static HMODULE own_module = nullptr;

// The address of capture_flag: never 0, so the initial flag is armed.
static inline LONG capture_sentinel(void)
{
    return (LONG)(uintptr_t)&capture_flag;
}

// 64-bit accesses with lock cmpxchg8b, integer registers only: x87, MMX and SSE moves are out,
// since a filter before us may have left the x87 stack full, and any x86 CPU we run on has it.
static inline int64_t load_start_count(void)
{
    // Compares with 0 and writes 0 back when equal; otherwise loads the value: either way a read.
    int64_t value = 0;
    __asm__ __volatile__("lock cmpxchg8b %1" : "+A"(value), "+m"(start_count) : "b"(0), "c"(0)
                         : "cc", "memory");
    return value;
}

static inline void store_start_count(int64_t value)
{
    int64_t seen = 0;  // a failed compare loads the current value, the next one then succeeds
    __asm__ __volatile__("1: lock cmpxchg8b %1\n\tjnz 1b"
                         : "+A"(seen), "+m"(start_count)
                         : "b"((uint32_t)value), "c"((uint32_t)((uint64_t)value >> 32))
                         : "cc", "memory");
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
        store_start_count(now.QuadPart);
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
    int64_t start = load_start_count();
    int64_t ticks = tick_difference(now.QuadPart, start);
    if (ticks < 0) {
        // A start callback on another thread captured after our reading. That capture was
        // stored before we loaded it, so a counter read now is not earlier than it.
        QueryPerformanceCounter(&now);
        ticks = tick_difference(now.QuadPart, start);
        // Still earlier only if the counter itself ran backwards: no time has passed we can show.
        if (ticks < 0) ticks = 0;
    }
    return ticks;
}

// Finds the start module's clock. A module other than this one is pinned first, so that it can
// never unload under us; a module without the export is left as it is.
static bool find_clock_source(void)
{
    HMODULE start = GetModuleHandleA(START_FILE_NAME);
    if (!start) return false;
    ChainlapDiffFn found = (ChainlapDiffFn)(void*)GetProcAddress(start, "ChainlapDiff");
    if (!found) return false;
    HMODULE pinned;
    if (start != own_module &&
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            (LPCSTR)(void*)found, &pinned))
        return false;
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

// Only the role at attach: the start module is pinned, so there is nothing to give back.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        own_module = instance;
        choose_role(instance);
    }
    return TRUE;
}

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
