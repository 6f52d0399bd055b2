// Measuring entries: a few bytes of code of their own for every hook, bound to the one callback
// that hook replaced. A record holding an entry, wherever it was copied, moved or chained to,
// reaches that callback and no other, so removing a hook never has to guess which records are
// whose. 32-bit Windows only; entries live in executable pages that are never freed.
#pragma once

#include <stdint.h>

#include "host/filter_record.h"

struct MeasuringEntry;

// What every entry of a plug-in jumps to: the entry in EAX, the host's two arguments and return
// address on the stack just as the host's call left them (cdecl leaves EAX free at entry).
typedef int(__attribute__((regparm(1))) HOST_CDECL* EntryTarget)(MeasuringEntry* entry,
                                                                FilterRecord* filter,
                                                                ProcRecord* proc);

enum { ENTRY_CODE_SIZE = 16 };

// 32 bytes: 128 to a page. Only the code and `saved` are the entry's own business; `context` is
// the plug-in's.
struct MeasuringEntry {
    uint8_t code[ENTRY_CODE_SIZE];  // mov eax, this entry; jmp target; int3 padding
    FuncProc volatile saved;        // the hooked callback; null once its code has gone
    uint32_t context;               // set at creation, for the plug-in
    uint32_t reserved[2];
};
static_assert(sizeof(MeasuringEntry) == 32, "an entry is 32 bytes");

// A new entry bound to `saved` that jumps to `target`, with its code flushed to the instruction
// stream: it may be written into a record at once. Null when no memory can be had. Every page
// that holds an entry is executable from before its first entry until the process ends. One
// caller at a time (the plug-ins make entries on the window thread only).
MeasuringEntry* make_entry(EntryTarget target, FuncProc saved, uint32_t context);

// The address a record's func_proc word gets.
static inline FuncProc entry_callback(MeasuringEntry* entry)
{
    return (FuncProc)(void*)entry->code;
}

// At the end of a hook: an entry whose callback's code has gone (its memory no longer committed,
// or no-access, or a guard page) returns 0 from now on instead of calling into freed memory; any
// other entry goes on calling its callback. True when it does: the callback may then be written
// back. Execute rights are not asked for: a host built without execution protection runs
// callbacks from memory without them.
bool retire_entry(MeasuringEntry* entry);

// Keeps the calling plug-in's module mapped until the process ends, from before its first entry
// is written: then no entry in any record, copy of one or other party's chain can jump into
// unmapped code. False when Windows refuses; true at once after the first success.
bool pin_own_module(void);

// A record's func_proc word, written with one store, after every store before it.
static inline void set_func_proc(FilterRecord* target, FuncProc proc)
{
    *(FuncProc volatile*)&target->func_proc = proc;
}
