// The static runtime's threads library asks for GetTickCount64, which Windows XP does not have:
// this import slot, linked before the runtime's libraries, takes its place, so that the program
// imports only what Windows XP exports. On Vista and later it calls the real function.
#include <windows.h>

namespace {

ULONGLONG WINAPI tick_count64()
{
    typedef ULONGLONG(WINAPI * TickCount64Fn)(void);
    TickCount64Fn real = (TickCount64Fn)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                                              "GetTickCount64");
    // On XP the 32-bit count: it wraps after 49.7 days, and only the runtime's timed waits,
    // which this program does not use, would notice.
    return real ? real() : GetTickCount();
}

}  // namespace

extern "C" void* imp_tick_count64 __asm__("__imp__GetTickCount64@0");
void* imp_tick_count64 = (void*)&tick_count64;
