// The contract between the host application and its filter plug-ins: the records the host and a
// plug-in share, the host services table and the window messages. 32-bit Windows only; every
// function that crosses between host and plug-in is cdecl.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#define HOST_CDECL __cdecl

static_assert(sizeof(void*) == 4, "the host interface is 32-bit: build for i686");

struct FilterRecord;
struct ProcRecord;
struct SysInfoRecord;
struct HostServices;

// Filter callbacks, in the record the plug-in hands over.
typedef int(HOST_CDECL* FuncProc)(FilterRecord* filter, ProcRecord* proc);
typedef int(HOST_CDECL* FuncStartup)(FilterRecord* filter);
typedef int(HOST_CDECL* FuncMessage)(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                     void* ignored, FilterRecord* filter);

// The plug-in's one export besides its own: returns the address of its static filter record.
typedef FilterRecord*(HOST_CDECL* GetFilterTableFn)(void);

// Host services, called through the table in word 24 of a filter record.
typedef int(HOST_CDECL* IsSavingOutputFn)(void* edit_handle);
typedef int(HOST_CDECL* RefreshFilterWindowFn)(FilterRecord* filter);
typedef int(HOST_CDECL* IsFilterEnabledFn)(FilterRecord* filter);
typedef int(HOST_CDECL* QuerySystemInfoFn)(void* edit_handle, SysInfoRecord* info);
typedef FilterRecord*(HOST_CDECL* FilterAtFn)(int index);

// Flags word.
enum : uint32_t {
    FILTER_FLAG_WINDOW_SIZE = 0x00004000,  // words 1-2 give the filter window's size
    FILTER_FLAG_INFORMATION = 0x00040000,  // word 21 is set
};

// Messages the host sends to func_message.
enum : UINT {
    HOSTMSG_WINDOW_READY = 0x0467,     // the filter window (first argument) exists
    HOSTMSG_ENABLE_CHANGED = 0x046D,   // the filter was switched on or off
    HOSTMSG_SETTING_CHANGED = 0x046F,  // a track moved
};

// 35 words. Words marked "host" are filled in the host's copy; a plug-in's static record leaves
// every word it does not set at zero.
struct FilterRecord {
    uint32_t flags;                    // 0
    int32_t window_width;              // 1
    int32_t window_height;             // 2
    const char* display_name;          // 3, code page 932
    int32_t track_count;               // 4
    const char* const* track_names;    // 5
    int32_t* track_defaults;           // 6
    int32_t* track_minima;             // 7
    int32_t* track_maxima;             // 8
    int32_t check_count;               // 9
    const char* const* check_names;    // 10
    int32_t* check_defaults;           // 11
    FuncProc func_proc;                // 12, may be null
    FuncStartup func_startup;          // 13
    uint32_t reserved_14_15[2];        // 14-15
    FuncMessage func_message;          // 16
    int32_t* track_values;             // 17, host
    uint32_t reserved_18_20[3];        // 18-20
    const char* information;           // 21
    uint32_t reserved_22_23[2];        // 22-23
    HostServices* services;            // 24, host
    HWND filter_window;                // 25, host
    HINSTANCE module_instance;         // 26, host
    uint32_t reserved_27_34[8];        // 27-34
};

// Second argument of func_proc; plug-ins read only edit_handle.
struct ProcRecord {
    uint32_t reserved_0_14[15];        // 0-14
    void* edit_handle;                 // 15
};

// Filled by query_system_info.
struct SysInfoRecord {
    uint32_t reserved_0_1[2];          // 0-1
    int32_t filter_count;              // 2: filters the host holds, indices 0 .. filter_count - 1
    uint32_t reserved_3_18[16];        // 3-18
};

enum { HOST_SERVICE_SLOTS = 48 };

// The services table; slots not named here belong to the host.
struct HostServices {
    void* reserved_0_4[5];                          // 0-4
    IsSavingOutputFn is_saving_output;              // 5
    void* reserved_6_20[15];                        // 6-20
    RefreshFilterWindowFn refresh_filter_window;    // 21
    void* reserved_22_24[3];                        // 22-24
    IsFilterEnabledFn is_filter_enabled;            // 25
    void* reserved_26_39[14];                       // 26-39
    QuerySystemInfoFn query_system_info;            // 40
    FilterAtFn filter_at;                           // 41
    void* reserved_42_47[HOST_SERVICE_SLOTS - 42];  // 42-47
};

#define HOST_WORD(type, field, word) \
    static_assert(offsetof(type, field) == (word) * 4, #type "." #field " must be word " #word)

HOST_WORD(FilterRecord, flags, 0);
HOST_WORD(FilterRecord, window_width, 1);
HOST_WORD(FilterRecord, window_height, 2);
HOST_WORD(FilterRecord, display_name, 3);
HOST_WORD(FilterRecord, track_count, 4);
HOST_WORD(FilterRecord, track_names, 5);
HOST_WORD(FilterRecord, track_defaults, 6);
HOST_WORD(FilterRecord, track_minima, 7);
HOST_WORD(FilterRecord, track_maxima, 8);
HOST_WORD(FilterRecord, check_count, 9);
HOST_WORD(FilterRecord, check_names, 10);
HOST_WORD(FilterRecord, check_defaults, 11);
HOST_WORD(FilterRecord, func_proc, 12);
HOST_WORD(FilterRecord, func_startup, 13);
HOST_WORD(FilterRecord, func_message, 16);
HOST_WORD(FilterRecord, track_values, 17);
HOST_WORD(FilterRecord, information, 21);
HOST_WORD(FilterRecord, services, 24);
HOST_WORD(FilterRecord, filter_window, 25);
HOST_WORD(FilterRecord, module_instance, 26);
static_assert(sizeof(FilterRecord) == 35 * 4, "the filter record is 35 words");

HOST_WORD(ProcRecord, edit_handle, 15);
static_assert(sizeof(ProcRecord) == 16 * 4, "the processing record ends at edit_handle");

HOST_WORD(SysInfoRecord, filter_count, 2);
static_assert(sizeof(SysInfoRecord) == 19 * 4, "the system-information record is 19 words");

HOST_WORD(HostServices, is_saving_output, 5);
HOST_WORD(HostServices, refresh_filter_window, 21);
HOST_WORD(HostServices, is_filter_enabled, 25);
HOST_WORD(HostServices, query_system_info, 40);
HOST_WORD(HostServices, filter_at, 41);
static_assert(sizeof(HostServices) == HOST_SERVICE_SLOTS * 4, "one word per services slot");

#undef HOST_WORD
