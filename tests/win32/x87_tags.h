// The x87 tag word as the filter after a plug-in finds it, for the tests of the EMMS step: 0xFFFF
// when every register is empty; while the MMX state is in use no register is (no tag is 11).
#pragma once

#include <stdint.h>

#include "tests/win32/test_filter.h"

namespace x87_tags {

const uint16_t kAllEmpty = 0xFFFF;

inline uint16_t read()
{
    uint32_t env[7];
    // fnstenv masks every exception; the fldenv right after it puts the masks back.
    __asm__ __volatile__("fnstenv %0\n\tfldenv %0" : "+m"(env));
    return (uint16_t)env[2];
}

// A filter that keeps the tag word it finds in g_seen.
inline uint16_t g_seen;
inline int HOST_CDECL probe_proc(FilterRecord*, ProcRecord*)
{
    g_seen = read();
    return 1;
}
inline FilterRecord probe = test_filter("tags", probe_proc);

}  // namespace x87_tags
