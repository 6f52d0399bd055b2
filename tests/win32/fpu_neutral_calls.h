// Window calls that give the x87 environment back as they found it, put into a plug-in's imports
// by a test that checks the floating-point state around a callback: the window functions are the
// platform's, and wine's clear the condition code C1, which is not the plug-in's doing.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "refhost/refhost.h"

namespace fpu_neutral {

inline FARPROC g_send_message;
inline FARPROC g_set_window_text;

// fnstenv masks every exception; the fldenv right after it puts the caller's masks back.
#define FPU_NEUTRAL_SAVE(env) __asm__ __volatile__("fnstenv %0\n\tfldenv %0" : "+m"(env))
#define FPU_NEUTRAL_RESTORE(env) __asm__ __volatile__("fldenv %0" ::"m"(env) : "memory")

inline LRESULT WINAPI send_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    uint32_t env[7];
    FPU_NEUTRAL_SAVE(env);
    LRESULT result =
        ((decltype(&SendMessageA))(void*)g_send_message)(window, message, wparam, lparam);
    FPU_NEUTRAL_RESTORE(env);
    return result;
}

inline BOOL WINAPI set_window_text(HWND window, LPCSTR text)
{
    uint32_t env[7];
    FPU_NEUTRAL_SAVE(env);
    BOOL result = ((decltype(&SetWindowTextA))(void*)g_set_window_text)(window, text);
    FPU_NEUTRAL_RESTORE(env);
    return result;
}

// For its scope, the module's SendMessageA and SetWindowTextA (where it imports them) go through
// the stand-ins above.
struct WindowCalls {
    HMODULE module;
    explicit WindowCalls(HMODULE m) : module(m)
    {
        g_send_message = (FARPROC)refhost::patch_import(module, "user32.dll", "SendMessageA",
                                                        (void*)send_message);
        g_set_window_text = (FARPROC)refhost::patch_import(module, "user32.dll",
                                                           "SetWindowTextA", (void*)set_window_text);
    }
    ~WindowCalls()
    {
        if (g_send_message)
            refhost::patch_import(module, "user32.dll", "SendMessageA", (void*)g_send_message);
        if (g_set_window_text)
            refhost::patch_import(module, "user32.dll", "SetWindowTextA",
                                  (void*)g_set_window_text);
        g_send_message = g_set_window_text = nullptr;
    }
};

}  // namespace fpu_neutral
