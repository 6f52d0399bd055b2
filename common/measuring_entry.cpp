// Measuring entries in pages of their own: reserved 64 KiB at a time (the granularity at which
// Windows hands out address space), committed a page at a time as entries fill them, executable
// and writable for the process's life. A page never loses its execute right, since a record on
// another thread may be calling into it while a later entry is written beside it.
#include "common/measuring_entry.h"

enum : uint32_t {
    REGION_SIZE = 0x10000,
    PAGE_SIZE_BYTES = 0x1000,
    ENTRIES_PER_REGION = REGION_SIZE / sizeof(MeasuringEntry),
    ENTRIES_PER_PAGE = PAGE_SIZE_BYTES / sizeof(MeasuringEntry),
};

// mov eax, imm32 (the entry); jmp rel32 (the target); int3 up to the entry's data.
enum : uint8_t { OP_MOV_EAX = 0xB8, OP_JMP_REL32 = 0xE9, OP_INT3 = 0xCC };
enum : uint32_t { JMP_AT = 5, CODE_BYTES = 10 };
static_assert(CODE_BYTES <= (uint32_t)ENTRY_CODE_SIZE, "the entry's code fits its code bytes");

static MeasuringEntry* region = nullptr;
static uint32_t region_used = ENTRIES_PER_REGION;  // full: the first entry reserves a region

static MeasuringEntry* next_free_entry(void)
{
    if (region_used == ENTRIES_PER_REGION) {
        void* fresh = VirtualAlloc(nullptr, REGION_SIZE, MEM_RESERVE, PAGE_NOACCESS);
        if (!fresh) return nullptr;
        region = (MeasuringEntry*)fresh;
        region_used = 0;
    }
    MeasuringEntry* entry = region + region_used;
    // Committing a page already committed leaves its contents and rights as they are.
    if (region_used % ENTRIES_PER_PAGE == 0 &&
        !VirtualAlloc(entry, PAGE_SIZE_BYTES, MEM_COMMIT, PAGE_EXECUTE_READWRITE))
        return nullptr;
    ++region_used;
    return entry;
}

MeasuringEntry* make_entry(EntryTarget target, FuncProc saved, uint32_t context)
{
    MeasuringEntry* entry = next_free_entry();
    if (!entry) return nullptr;
    // The data first, then the code that reads it; the caller publishes the entry after this.
    entry->saved = saved;
    entry->context = context;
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

static bool callback_code_present(FuncProc callback)
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery((LPCVOID)(void*)callback, &info, sizeof info)) return false;
    return info.State == MEM_COMMIT && !(info.Protect & (PAGE_NOACCESS | PAGE_GUARD));
}

bool retire_entry(MeasuringEntry* entry)
{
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
