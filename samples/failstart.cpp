// Sample filter "failstart": its startup callback reports failure.
#include "host/filter_record.h"

// Gives the host a filter table whose only callback is a startup that returns 0; the processing
// callback is null.
static int HOST_CDECL failstart_startup(FilterRecord*) { return 0; }

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION, 0, 0, "failstart", 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
    nullptr, nullptr, failstart_startup, {0, 0}, nullptr, nullptr, {0, 0, 0},
    "failstart: returns 0 from its startup",
};

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    // Static storage keeps this pointer valid while the module stays loaded.
    return &filter_record;
}
