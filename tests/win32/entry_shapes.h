// Code in the 32 bytes of a measuring entry's layout: a timing plug-in's entry, or another
// party's callback that only looks like one, written by hand into executable memory of the test's
// own. Each shape runs: an entry jumps to an EntryTarget, the others to a plain callback.
#pragma once

#include <stdint.h>
#include <string.h>
#include <windows.h>

#include "common/measuring_entry.h"

enum EntryShape {
    SHAPE_ENTRY,          // the layout whole: mov eax, its own address; jmp; the signature
    SHAPE_OTHER_ADDRESS,  // mov eax names the next 32 bytes, not its own
    SHAPE_NO_SIGNATURE,   // "TME2" where the signature goes
    SHAPE_PUSH_RET,       // push imm32; ret where the jmp rel32 goes
};

struct ShapeCase {
    const char* label;
    EntryShape shape;
    bool is_entry;
};
static const ShapeCase SHAPE_CASES[] = {
    {"an entry of another timing plug-in", SHAPE_ENTRY, true},
    {"mov eax naming another address", SHAPE_OTHER_ADDRESS, false},
    {"no signature", SHAPE_NO_SIGNATURE, false},
    {"push and ret in place of the jmp", SHAPE_PUSH_RET, false},
};

// Writes `shape` at `at` (32-byte aligned, in committed executable and writable memory): it
// jumps to `code` (an EntryTarget for SHAPE_ENTRY, a FuncProc for the others), and its saved
// word holds `saved`, its in_use word 0. Returns the block as a callback.
inline FuncProc write_shape(void* at, EntryShape shape, void* code, FuncProc saved)
{
    MeasuringEntry* e = (MeasuringEntry*)at;
    memset(e, 0xCC, sizeof *e);
    const uint32_t self = (uint32_t)(uintptr_t)e;
    const uint32_t named = shape == SHAPE_OTHER_ADDRESS ? self + sizeof *e : self;
    const uint32_t to = (uint32_t)(uintptr_t)code;
    e->code[0] = 0xB8;
    memcpy(e->code + 1, &named, 4);
    if (shape == SHAPE_PUSH_RET) {
        e->code[5] = 0x68;
        memcpy(e->code + 6, &to, 4);
        e->code[10] = 0xC3;
    } else {
        const uint32_t rel = to - (self + 10);
        e->code[5] = 0xE9;
        memcpy(e->code + 6, &rel, 4);
    }
    e->signature = shape == SHAPE_NO_SIGNATURE ? 0x32454D54u : (uint32_t)ENTRY_SIGNATURE;
    e->saved = saved;
    e->context = 0;
    e->in_use = 0;
    e->owner_data = 0;
    FlushInstructionCache(GetCurrentProcess(), e, sizeof *e);
    return (FuncProc)(void*)e;
}

// A page of the test's own, executable and writable, for shapes; freed with the object.
struct ShapePage {
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    ShapePage() = default;
    ShapePage(const ShapePage&) = delete;
    ShapePage& operator=(const ShapePage&) = delete;
    ~ShapePage() { VirtualFree(page, 0, MEM_RELEASE); }
};
