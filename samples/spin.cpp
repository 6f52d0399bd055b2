// Sample filter "spin": its processing callback busy-waits until the performance counter has
// advanced by the number of ticks on its track, so that a timing plug-in has something to time.
#include "samples/spin_wait.h"

static const char* const track_names[] = {"ticks"};
static int32_t track_defaults[] = {20000};
static int32_t track_minima[] = {0};
static int32_t track_maxima[] = {0x7FFFFFFF};

static int HOST_CDECL spin_proc(FilterRecord* filter, ProcRecord*)
{
    spin_wait(filter->track_values ? filter->track_values[0] : 0);
    return 1;
}

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION, 0, 0, "spin", 1, track_names, track_defaults, track_minima,
    track_maxima, 0, nullptr, nullptr, spin_proc, nullptr, {0, 0}, nullptr, nullptr, {0, 0, 0},
    "spin: waits for its track's number of counter ticks",
};

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
