// The floating-point state a host process can leave for a plug-in's callback, for the tests:
// x87 control word, x87 status word (exception flags and condition codes) and MXCSR. x86 only.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

struct FpuState {
    uint16_t control;
    uint16_t status;
    uint32_t mxcsr;
};

// Status word planted before a call: precision, underflow and denormal flags (masked in every
// host state below, so they cannot trap) and condition codes C1 and C3.
const uint16_t kPlantedStatus = 0x4232;

struct HostFpu {
    const char* name;
    FpuState state;
};

// Control words as Windows programs leave them: 0x027F (the usual default), 0x007F (24-bit
// precision), 0x0E7F (rounding toward zero), 0x1332 (invalid, zero-divide and overflow
// unmasked); MXCSR 0x1900 unmasks SSE zero-divide, invalid and overflow.
const HostFpu kHostStates[] = {
    {"x87 0x027F", {0x027F, kPlantedStatus, 0x1F80}},
    {"x87 0x007F, 24-bit precision", {0x007F, kPlantedStatus, 0x1F80}},
    {"x87 0x0E7F, toward zero", {0x0E7F, kPlantedStatus, 0x1F80}},
    {"x87 0x1332, exceptions unmasked", {0x1332, kPlantedStatus, 0x1F80}},
    {"MXCSR 0x1900", {0x027F, kPlantedStatus, 0x1900}},
    {"x87 0x1332 and MXCSR 0x1900", {0x1332, kPlantedStatus, 0x1900}},
};
const int kHostStateCount = sizeof kHostStates / sizeof kHostStates[0];

// The state the test programs themselves run under.
const FpuState kTestDefault = {0x027F, 0x0000, 0x1F80};

inline FpuState fpu_read()
{
    FpuState s;
    __asm__ __volatile__("fnstcw %0\n\tfnstsw %1\n\tstmxcsr %2"
                         : "=m"(s.control), "=m"(s.status), "=m"(s.mxcsr));
    return s;
}

// Loads the control and status words through the environment, then MXCSR.
inline void fpu_load(const FpuState& s)
{
    uint32_t env[7];
    __asm__ __volatile__("fnstenv %0" : "=m"(env));
    env[0] = (env[0] & 0xFFFF0000u) | s.control;
    env[1] = (env[1] & 0xFFFF0000u) | s.status;
    __asm__ __volatile__("fldenv %0\n\tldmxcsr %1" ::"m"(env), "m"(s.mxcsr) : "memory");
}

// Runs call() under `host`; `before` gets the state as loaded (the x87 control word's reserved
// bit 6 reads as 1 whatever was loaded), `after` the state call() left. The test's own state is
// back afterwards.
struct FpuSpan {
    FpuState before, after;
};

template <class Call>
FpuSpan fpu_around(const FpuState& host, Call call)
{
    FpuSpan span;
    fpu_load(host);
    span.before = fpu_read();
    call();
    span.after = fpu_read();
    fpu_load(kTestDefault);
    return span;
}

inline std::string fpu_text(const FpuState& s)
{
    char text[64];
    snprintf(text, sizeof text, "control %04X status %04X mxcsr %08X", s.control, s.status,
             (unsigned)s.mxcsr);
    return text;
}

inline bool fpu_same(const FpuState& a, const FpuState& b)
{
    return a.control == b.control && a.status == b.status && a.mxcsr == b.mxcsr;
}

// "" when the span left the state as it found it, else both states.
inline std::string fpu_changed(const FpuSpan& span)
{
    if (fpu_same(span.before, span.after)) return "";
    return "before: " + fpu_text(span.before) + ", after: " + fpu_text(span.after);
}
