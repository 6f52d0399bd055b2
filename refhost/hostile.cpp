// What hosts and other plug-ins may do that our usual host does not: a record duplicated into a
// new filter, and callbacks that are thunks in allocated memory rather than code of a module.
#include <string.h>

#include <memory>

#include "refhost/internal.h"

namespace refhost {

using namespace detail;

int duplicate(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return -1;
    if (host_options().reuse_records && g_filters.size() >= MAX_FILTERS) return -1;
    const Filter& from = *g_filters[index];
    std::unique_ptr<Filter> f(new Filter());
    f->record = place_record(*f, g_filters.size());
    f->static_record = from.static_record;
    f->module = nullptr;
    if (from.module) {
        // The copy holds a reference of its own, as every filter of the chain does.
        char path[MAX_PATH];
        DWORD n = GetModuleFileNameA(from.module, path, sizeof path);
        if (n == 0 || n >= sizeof path || !(f->module = LoadLibraryA(path))) return -1;
    }
    *f->record = *from.record;  // every word as it stands, func_proc included
    f->track_values = from.track_values;
    f->check_values = from.check_values;
    f->record->track_values = f->track_values.data();
    f->record->filter_window = nullptr;
    f->file_name = from.file_name;
    f->enabled = from.enabled.load();
    f->startup_result = 1;
    f->refreshes = 0;
    f->call_ticks = 0;
    g_filters.push_back(std::move(f));
    return (int)g_filters.size() - 1;
}

bool detail::turn_execution_protection_off()
{
    // The process's execute flags: MEM_EXECUTE_OPTION_ENABLE lets any readable page run.
    typedef LONG(NTAPI * SetInformationProcess)(HANDLE, ULONG, PVOID, ULONG);
    enum : ULONG { PROCESS_EXECUTE_FLAGS = 34, MEM_EXECUTE_OPTION_ENABLE = 2 };
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    SetInformationProcess set =
        ntdll ? (SetInformationProcess)(void*)GetProcAddress(ntdll, "NtSetInformationProcess")
              : nullptr;
    ULONG flags = MEM_EXECUTE_OPTION_ENABLE;
    return set && set(GetCurrentProcess(), PROCESS_EXECUTE_FLAGS, &flags, sizeof flags) >= 0;
}

namespace {

// mov eax, imm32; jmp eax: the callback's own arguments and return address stay as they came.
const unsigned char kThunkCode[] = {0xB8, 0, 0, 0, 0, 0xFF, 0xE0};

}  // namespace

FuncProc make_thunk(FuncProc target)
{
    void* memory = VirtualAlloc(nullptr, sizeof kThunkCode, MEM_COMMIT | MEM_RESERVE,
                                PAGE_EXECUTE_READWRITE);
    if (!memory) return nullptr;
    unsigned char* code = (unsigned char*)memory;
    memcpy(code, kThunkCode, sizeof kThunkCode);
    memcpy(code + 1, &target, sizeof target);
    FlushInstructionCache(GetCurrentProcess(), memory, sizeof kThunkCode);
    return (FuncProc)memory;
}

void free_thunk(FuncProc thunk)
{
    if (thunk) VirtualFree((void*)thunk, 0, MEM_RELEASE);
}

}  // namespace refhost
