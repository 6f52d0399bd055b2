// A test filter's static record: a display name and a processing callback, every other word zero.
#pragma once

#include "host/filter_record.h"

inline FilterRecord test_filter(const char* name, FuncProc proc)
{
    FilterRecord r = {};
    r.display_name = name;
    r.func_proc = proc;
    return r;
}
