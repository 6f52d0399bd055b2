// Sample filter "fail": its processing callback does nothing and reports failure.
#include "host/filter_record.h"

static int HOST_CDECL fail_proc(FilterRecord*, ProcRecord*) { return 0; }

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION, 0, 0, "fail", 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
    nullptr, fail_proc, nullptr, {0, 0}, nullptr, nullptr, {0, 0, 0},
    "fail: returns 0 from every processing call",
};

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
