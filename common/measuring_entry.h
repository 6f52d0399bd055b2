// Measuring entries: a few bytes of code of their own for every hook, bound to the one callback
// that hook replaced. A record holding an entry, wherever it was copied, moved or chained to,
// reaches that callback and no other, so removing a hook never has to guess which records are
// whose. 32-bit Windows only; entries live in executable pages that are never freed.
//
// Every timing plug-in of ours makes its entries in this one layout, so that each can tell
// another's entry from any other callback and time beneath it (between that entry and the
// callback it calls) instead of over it:
//
//   offset  size  contents
//    0       5    B8 imm32: mov eax, <the entry's own address>
//    5       5    E9 rel32: jmp <the owner's measuring function>
//   10       2    CC CC
//   12       4    ENTRY_SIGNATURE
//   16       4    saved: the callback the entry calls (null once its code has gone)
//   20       4    context: the owner's
//   24       4    in_use: nonzero while one of the owner's hooks uses the entry
//   28       4    owner_data: the owner's second word (zero in a new entry)
//
// An entry starts on a 32-byte boundary in committed, writable and executable memory. `saved` is
// the one word another plug-in may write, and only with one store, to put an entry of its own
// (bound to what `saved` held) between this entry and its callback, or to take that entry out
// again.
#pragma once

#include <stdint.h>

#include "host/filter_record.h"

struct MeasuringEntry;

// What every entry of a plug-in jumps to: the entry in EAX, the host's two arguments and return
// address on the stack just as the host's call left them (cdecl leaves EAX free at entry).
typedef int(__attribute__((regparm(1))) HOST_CDECL* EntryTarget)(MeasuringEntry* entry,
                                                                FilterRecord* filter,
                                                                ProcRecord* proc);

enum { ENTRY_CODE_SIZE = 12 };
// "TME1" in memory.
enum : uint32_t { ENTRY_SIGNATURE = 0x31454D54 };

struct MeasuringEntry {
    uint8_t code[ENTRY_CODE_SIZE];  // mov eax, this entry; jmp target; int3 int3
    uint32_t signature;
    FuncProc volatile saved;
    uint32_t volatile context;
    uint32_t volatile in_use;
    uint32_t volatile owner_data;
};
static_assert(sizeof(MeasuringEntry) == 32, "an entry is 32 bytes");
static_assert(__builtin_offsetof(MeasuringEntry, signature) == 12 &&
                  __builtin_offsetof(MeasuringEntry, saved) == 16 &&
                  __builtin_offsetof(MeasuringEntry, context) == 20 &&
                  __builtin_offsetof(MeasuringEntry, in_use) == 24 &&
                  __builtin_offsetof(MeasuringEntry, owner_data) == 28,
              "the entry layout every timing plug-in shares");

// An entry of this module that jumps to `target`, bound to `saved`, in use, with `context`: one
// that an earlier hook made for the same callback and no longer uses, or else a new one, with
// its code flushed to the instruction stream. It may be written into a record at once. Null when
// no memory can be had. Every page that holds an entry is executable from before its first entry
// until the process ends. One caller at a time (the plug-ins make entries on the window thread
// only).
MeasuringEntry* make_entry(EntryTarget target, FuncProc saved, uint32_t context);

// The address a record's func_proc word gets.
static inline FuncProc entry_callback(MeasuringEntry* entry)
{
    return (FuncProc)(void*)entry->code;
}

// The entry, of this module or another timing plug-in's, that the callback `word` is; null when
// it is none (any other callback, or memory that cannot be read and written).
MeasuringEntry* entry_at(FuncProc word);

// The function an entry jumps to: its owner's.
EntryTarget entry_target(const MeasuringEntry* entry);

// At the end of a hook: the entry is no longer in use (make_entry may hand it out again for the
// same callback). An entry whose callback's code has gone (its memory no longer committed, or
// no-access, or a guard page) returns 0 from now on instead of calling into freed memory; any
// other entry goes on calling its callback. True when it does: the callback may then be written
// back. Execute rights are not asked for: a host built without execution protection runs
// callbacks from memory without them.
bool retire_entry(MeasuringEntry* entry);

// Keeps the calling plug-in's module mapped until the process ends, from before its first entry
// is written: then no entry in any record, copy of one or other party's chain can jump into
// unmapped code. False when Windows refuses; true at once after the first success.
bool pin_own_module(void);

// A callback word (a record's func_proc, an entry's saved), written with one store, after every
// store before it.
static inline void set_callback(FuncProc volatile* word, FuncProc proc)
{
    *word = proc;
}

static inline void set_func_proc(FilterRecord* target, FuncProc proc)
{
    set_callback((FuncProc volatile*)&target->func_proc, proc);
}
