// Measuring entries in pages of their own: reserved 64 KiB at a time (the granularity at which
// Windows hands out address space), committed a page at a time as entries fill them, executable
// and writable for the process's life. A page never loses its execute right, since a record on
// another thread may be calling into it while a later entry is written beside it. An entry no
// hook uses any more is handed out again for the same callback, so switching on and off over
// the same filters makes no new entries.
#include "common/measuring_entry.h"

enum : uint32_t {
    REGION_SIZE = 0x10000,
    PAGE_SIZE_BYTES = 0x1000,
    ENTRIES_PER_REGION = REGION_SIZE / sizeof(MeasuringEntry),
    ENTRIES_PER_PAGE = PAGE_SIZE_BYTES / sizeof(MeasuringEntry),
    // 32,768 entries: with entries handed out again, far beyond what the filters of a chain take.
    MAX_REGIONS = 16,
};

// mov eax, imm32 (the entry); jmp rel32 (the target); int3 up to the signature.
enum : uint8_t { OP_MOV_EAX = 0xB8, OP_JMP_REL32 = 0xE9, OP_INT3 = 0xCC };
enum : uint32_t { JMP_AT = 5, CODE_BYTES = 10 };
static_assert(CODE_BYTES <= (uint32_t)ENTRY_CODE_SIZE, "the entry's code fits its code bytes");

static MeasuringEntry* regions[MAX_REGIONS];
static uint32_t region_count = 0;
static uint32_t last_region_used = ENTRIES_PER_REGION;  // full: the first entry reserves a region

static uint32_t used_in(uint32_t region)
{
    return region + 1 == region_count ? last_region_used : ENTRIES_PER_REGION;
}

static MeasuringEntry* next_free_entry(void)
{
    if (last_region_used == ENTRIES_PER_REGION) {
        if (region_count == MAX_REGIONS) return nullptr;
        void* fresh = VirtualAlloc(nullptr, REGION_SIZE, MEM_RESERVE, PAGE_NOACCESS);
        if (!fresh) return nullptr;
        regions[region_count++] = (MeasuringEntry*)fresh;
        last_region_used = 0;
    }
    MeasuringEntry* entry = regions[region_count - 1] + last_region_used;
    // Committing a page already committed leaves its contents and rights as they are.
    if (last_region_used % ENTRIES_PER_PAGE == 0 &&
        !VirtualAlloc(entry, PAGE_SIZE_BYTES, MEM_COMMIT, PAGE_EXECUTE_READWRITE))
        return nullptr;
    ++last_region_used;
    return entry;
}

EntryTarget entry_target(const MeasuringEntry* entry)
{
    uint32_t jump = 0;
    for (uint32_t i = 0; i < 4; ++i) jump |= (uint32_t)entry->code[JMP_AT + 1 + i] << (8 * i);
    return (EntryTarget)(void*)(uintptr_t)((uint32_t)(uintptr_t)entry->code + CODE_BYTES + jump);
}

// Entries that no hook uses, of any timing plug-in, followed down at most this far.
enum { MAX_UNUSED_CHAIN = 8 };

// The callback that `word` reaches through entries no hook uses (each calls what it saved,
// untimed): an entry of ours bound to such an entry of another plug-in's, which was bound to
// the filter's callback, calls that callback all the same.
static FuncProc reached(FuncProc word)
{
    for (int32_t depth = 0; depth < MAX_UNUSED_CHAIN; ++depth) {
        MeasuringEntry* entry = entry_at(word);
        if (!entry || entry->in_use || !entry->saved) return word;
        word = entry->saved;
    }
    return word;
}

// An entry of this module for `target` that no hook uses and that calls `saved`, itself or
// through unused entries.
static MeasuringEntry* unused_entry(EntryTarget target, FuncProc saved)
{
    for (uint32_t r = 0; r < region_count; ++r) {
        for (uint32_t i = 0; i < used_in(r); ++i) {
            MeasuringEntry* entry = regions[r] + i;
            if (entry->in_use || !entry->saved || entry_target(entry) != target) continue;
            if (entry->saved == saved || reached(entry->saved) == saved) return entry;
        }
    }
    return nullptr;
}

MeasuringEntry* make_entry(EntryTarget target, FuncProc saved, uint32_t context)
{
    MeasuringEntry* entry = unused_entry(target, saved);
    if (entry) {
        entry->saved = saved;
        entry->context = context;
        entry->owner_data = 0;
        entry->in_use = 1;
        return entry;
    }
    entry = next_free_entry();
    if (!entry) return nullptr;
    // The data first, then the code that reads it; the caller publishes the entry after this.
    entry->signature = ENTRY_SIGNATURE;
    entry->saved = saved;
    entry->context = context;
    entry->in_use = 1;
    entry->owner_data = 0;
    uint8_t* code = entry->code;
    uint32_t self = (uint32_t)(uintptr_t)entry;
    uint32_t jump = (uint32_t)(uintptr_t)(void*)target - ((uint32_t)(uintptr_t)code + CODE_BYTES);
    for (uint32_t i = 0; i < (uint32_t)ENTRY_CODE_SIZE; ++i) code[i] = OP_INT3;
    code[0] = OP_MOV_EAX;
    code[JMP_AT] = OP_JMP_REL32;
    for (uint32_t i = 0; i < 4; ++i) {
        code[1 + i] = (uint8_t)(self >> (8 * i));
        code[JMP_AT + 1 + i] = (uint8_t)(jump >> (8 * i));
    }
    FlushInstructionCache(GetCurrentProcess(), code, ENTRY_CODE_SIZE);
    return entry;
}

enum : DWORD {
    READ_WRITE_RIGHTS = PAGE_READWRITE | PAGE_EXECUTE_READWRITE,
    NO_RIGHTS = PAGE_NOACCESS | PAGE_GUARD,
};

MeasuringEntry* entry_at(FuncProc word)
{
    uint32_t address = (uint32_t)(uintptr_t)(void*)word;
    if (address == 0 || address % sizeof(MeasuringEntry) != 0) return nullptr;
    // Aligned, the whole entry lies in the page of its first byte.
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery((LPCVOID)(uintptr_t)address, &info, sizeof info)) return nullptr;
    if (info.State != MEM_COMMIT || (info.Protect & NO_RIGHTS) || !(info.Protect & READ_WRITE_RIGHTS))
        return nullptr;
    const MeasuringEntry* entry = (const MeasuringEntry*)(uintptr_t)address;
    uint32_t self = 0;
    for (uint32_t i = 0; i < 4; ++i) self |= (uint32_t)entry->code[1 + i] << (8 * i);
    if (entry->code[0] != OP_MOV_EAX || self != address || entry->code[JMP_AT] != OP_JMP_REL32 ||
        entry->signature != ENTRY_SIGNATURE)
        return nullptr;
    return (MeasuringEntry*)(uintptr_t)address;
}

static bool callback_code_present(FuncProc callback)
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery((LPCVOID)(void*)callback, &info, sizeof info)) return false;
    return info.State == MEM_COMMIT && !(info.Protect & NO_RIGHTS);
}

bool retire_entry(MeasuringEntry* entry)
{
    entry->in_use = 0;
    FuncProc saved = entry->saved;
    if (!saved) return false;
    if (callback_code_present(saved)) return true;
    entry->saved = nullptr;
    return false;
}

// This file is linked into each plug-in: the module holding make_entry is the plug-in's own.
static bool pinned = false;

bool pin_own_module(void)
{
    HMODULE own;
    if (!pinned)
        pinned = GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                        GET_MODULE_HANDLE_EX_FLAG_PIN,
                                    (LPCSTR)(void*)&make_entry, &own) != 0;
    return pinned;
}
