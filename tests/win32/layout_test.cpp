// The host records' layout, checked at run time in the 32-bit build as well as by the compiler.
#include <gtest/gtest.h>
#include <stddef.h>

#include "host/filter_record.h"

namespace {

// One row of the table: the name printed on a failure, the byte offset and size the compiler gave,
// and the index expected, counted in 4-byte words.
struct Field {
    const char* name;
    size_t offset, size, word;
};

// The null pointer is never followed, because sizeof doesn't evaluate its operand.
// FIELD(FilterRecord, flags, 0) is named "FilterRecord.flags".
#define FIELD(type, field, word) {#type "." #field, offsetof(type, field), sizeof(((type*)0)->field), word}

TEST(Layout, EveryNamedWordSitsAtItsIndex)
{
    const Field fields[] = {
        FIELD(FilterRecord, flags, 0),           FIELD(FilterRecord, window_width, 1),
        FIELD(FilterRecord, window_height, 2),   FIELD(FilterRecord, display_name, 3),
        FIELD(FilterRecord, track_count, 4),     FIELD(FilterRecord, track_names, 5),
        FIELD(FilterRecord, track_defaults, 6),  FIELD(FilterRecord, track_minima, 7),
        FIELD(FilterRecord, track_maxima, 8),    FIELD(FilterRecord, check_count, 9),
        FIELD(FilterRecord, func_proc, 12),      FIELD(FilterRecord, func_startup, 13),
        FIELD(FilterRecord, func_message, 16),   FIELD(FilterRecord, track_values, 17),
        FIELD(FilterRecord, information, 21),    FIELD(FilterRecord, services, 24),
        FIELD(FilterRecord, filter_window, 25),  FIELD(FilterRecord, module_instance, 26),
        FIELD(ProcRecord, edit_handle, 15),      FIELD(SysInfoRecord, filter_count, 2),
        FIELD(HostServices, is_saving_output, 5), FIELD(HostServices, refresh_filter_window, 21),
        FIELD(HostServices, is_filter_enabled, 25), FIELD(HostServices, query_system_info, 40),
        FIELD(HostServices, filter_at, 41),
    };
    for (const Field& f : fields) {
        // func_proc, word 12, must start at byte 48. EXPECT lets the loop go on, so one run
        // reports every misplaced field.
        EXPECT_EQ(f.word * 4, f.offset) << f.name;
        // Offsets alone can miss a narrowed field, since alignment padding may keep the next one
        // in place.
        EXPECT_EQ(4u, f.size) << f.name;
    }
}

TEST(Layout, RecordSizes)
{
    // 140 bytes; this also catches a change after module_instance, the last word of this record in
    // the table above.
    EXPECT_EQ(35u * 4, sizeof(FilterRecord));
    EXPECT_EQ(19u * 4, sizeof(SysInfoRecord));
    EXPECT_EQ(16u * 4, sizeof(ProcRecord));
    EXPECT_EQ(4u, sizeof(void*));
}

TEST(Layout, MessageValues)
{
    // The cast gives both sides the same unsigned type for the comparison.
    EXPECT_EQ(0x0467u, (unsigned)HOSTMSG_WINDOW_READY);
    EXPECT_EQ(0x046Du, (unsigned)HOSTMSG_ENABLE_CHANGED);
    EXPECT_EQ(0x046Fu, (unsigned)HOSTMSG_SETTING_CHANGED);
}

}  // namespace
