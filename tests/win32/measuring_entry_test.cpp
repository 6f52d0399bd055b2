// The measuring entries of common/, made by this program with a target of its own: enough of
// them to fill pages and regions, each called through its own code; code shaped like an entry
// that is not one; an entry handed out again taken, so that the next hook gets another.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <vector>

#include "common/measuring_entry.h"
#include "tests/win32/entry_shapes.h"
#include "tests/win32/test_filter.h"

namespace {

// What the entries' target last got: the entry in EAX and the host's two arguments.
MeasuringEntry* g_entry;
FilterRecord* g_filter;
ProcRecord* g_proc;

int __attribute__((regparm(1))) HOST_CDECL target(MeasuringEntry* entry, FilterRecord* filter,
                                                  ProcRecord* proc)
{
    g_entry = entry;
    g_filter = filter;
    g_proc = proc;
    return entry->saved(filter, proc) + (int)entry->context;
}

template <int Result>
int HOST_CDECL callback(FilterRecord*, ProcRecord*)
{
    return Result;
}

// Entries are reserved 64 KiB at a time and committed 4 KiB at a time.
const uint32_t REGION_BYTES = 0x10000, PAGE_BYTES = 0x1000;
const int PER_REGION = REGION_BYTES / sizeof(MeasuringEntry);
const int PER_PAGE = PAGE_BYTES / sizeof(MeasuringEntry);

// More entries than a region holds, all in use at once: every one lies in a committed,
// executable and writable page, is known as an entry, and its code reaches the target with
// itself in EAX and the host's arguments as the call passed them. The first entry that fails
// stops the test.
TEST(MeasuringEntry, EntriesAcrossPagesAndRegionsEachRunTheirOwnCode)
{
    const int n = PER_REGION + 2 * PER_PAGE + 1;
    std::vector<MeasuringEntry*> entries;
    for (int i = 0; i < n; ++i) {
        MeasuringEntry* e = make_entry(target, callback<1000000>, (uint32_t)i);
        ASSERT_NE(nullptr, e) << "entry " << i;
        entries.push_back(e);
    }
    std::set<uintptr_t> pages, regions;
    FilterRecord filter = test_filter("F", callback<1000000>);
    ProcRecord proc = {};
    for (int i = 0; i < n; ++i) {
        MeasuringEntry* e = entries[i];
        const uintptr_t address = (uintptr_t)e;
        pages.insert(address / PAGE_BYTES);
        regions.insert(address / REGION_BYTES);
        ASSERT_EQ(0u, address % sizeof *e) << "entry " << i;
        MEMORY_BASIC_INFORMATION info;
        ASSERT_NE(0u, VirtualQuery(e, &info, sizeof info)) << "entry " << i;
        ASSERT_EQ((DWORD)MEM_COMMIT, info.State) << "entry " << i << " at " << e;
        ASSERT_EQ((DWORD)PAGE_EXECUTE_READWRITE, info.Protect) << "entry " << i << " at " << e;
        ASSERT_EQ(e, entry_at(entry_callback(e))) << "entry " << i;
        ASSERT_EQ(target, entry_target(e)) << "entry " << i;
        g_entry = nullptr;
        ASSERT_EQ(1000000 + i, entry_callback(e)(&filter, &proc)) << "entry " << i;
        ASSERT_EQ(e, g_entry) << "entry " << i;
        ASSERT_EQ(&filter, g_filter) << "entry " << i;
        ASSERT_EQ(&proc, g_proc) << "entry " << i;
    }
    EXPECT_EQ((size_t)n, std::set<MeasuringEntry*>(entries.begin(), entries.end()).size());
    EXPECT_GE(pages.size(), (size_t)(n + PER_PAGE - 1) / PER_PAGE);
    EXPECT_GE(regions.size(), 2u);
    for (MeasuringEntry* e : entries) EXPECT_TRUE(retire_entry(e));
}

// Only the whole layout, naming its own address, is an entry; the code of every shape runs.
TEST(MeasuringEntry, OnlyTheWholeLayoutIsAnEntry)
{
    ShapePage page;
    ASSERT_NE(nullptr, page.page);
    FilterRecord filter = test_filter("F", callback<7>);
    ProcRecord proc = {};
    for (const ShapeCase& c : SHAPE_CASES) {
        void* code = c.is_entry ? (void*)target : (void*)callback<5>;
        FuncProc shaped = write_shape(page.page, c.shape, code, callback<7>);
        EXPECT_EQ(c.is_entry ? (MeasuringEntry*)page.page : nullptr, entry_at(shaped)) << c.label;
        EXPECT_EQ(c.is_entry ? 7 : 5, shaped(&filter, &proc)) << c.label;
    }
    // An entry's layout is recognised only at a 32-byte boundary of writable memory.
    write_shape(page.page, SHAPE_ENTRY, (void*)target, callback<7>);
    EXPECT_EQ(nullptr, entry_at((FuncProc)(void*)((char*)page.page + 1)));
    DWORD old;
    ASSERT_TRUE(VirtualProtect(page.page, 4096, PAGE_EXECUTE_READ, &old));
    EXPECT_EQ(nullptr, entry_at((FuncProc)page.page)) << "read-only";
}

// A retired entry goes to the next hook of its callback, and is then in use like a new one: a
// second hook of that callback while the first is live gets another entry.
TEST(MeasuringEntry, EntryHandedOutAgainIsInUse)
{
    FuncProc saved = callback<11>;
    MeasuringEntry* first = make_entry(target, saved, 1);
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(retire_entry(first));
    MeasuringEntry* again = make_entry(target, saved, 2);
    EXPECT_EQ(first, again) << "the retired entry is handed out again";
    MeasuringEntry* second = make_entry(target, saved, 3);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(again, second) << "the live hook's entry handed out to a second hook";
    // Each calls with its own hook's context.
    FilterRecord filter = test_filter("F", saved);
    ProcRecord proc = {};
    EXPECT_EQ(11 + 2, entry_callback(again)(&filter, &proc));
    EXPECT_EQ(11 + 3, entry_callback(second)(&filter, &proc));
    for (MeasuringEntry* e : {again, second}) retire_entry(e);
}

}  // namespace
