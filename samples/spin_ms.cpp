// Sample filters "spin 2ms" and "spin 5ms" (built with SPIN_MS 2 and 5): the processing callback
// busy-waits SPIN_MS milliseconds of the performance counter, so that a timing plug-in has a
// known time to show, and the filter list says which is which.
#include "samples/spin_wait.h"

#define SPIN_TEXT(ms) SPIN_TEXT_(ms)
#define SPIN_TEXT_(ms) #ms

static int64_t wait_ticks;

static int HOST_CDECL spin_startup(FilterRecord*)
{
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0;
    wait_ticks = frequency.QuadPart * SPIN_MS / 1000;
    return 1;
}

static int HOST_CDECL spin_proc(FilterRecord*, ProcRecord*)
{
    spin_wait(wait_ticks);
    return 1;
}

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION, 0, 0, "spin " SPIN_TEXT(SPIN_MS) "ms", 0, nullptr, nullptr, nullptr,
    nullptr, 0, nullptr, nullptr, spin_proc, spin_startup, {0, 0}, nullptr, nullptr, {0, 0, 0},
    "spin " SPIN_TEXT(SPIN_MS) "ms: waits " SPIN_TEXT(SPIN_MS) " ms of the performance counter",
};

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
