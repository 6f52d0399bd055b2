// Sample filter "noproc": a filter without a processing callback.
#include "host/filter_record.h"

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION, 0, 0, "noproc", 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
    nullptr, nullptr, nullptr, {0, 0}, nullptr, nullptr, {0, 0, 0},
    "noproc: has no processing callback",
};

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
