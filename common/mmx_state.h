// Clearing the processor's MMX state after a filter we call. It may leave the MMX registers in
// use, which leaves the x87 register stack full; the first x87 load after that would produce
// garbage. A processor without MMX has no MMX state to clear and faults on EMMS, so the
// processor is asked once per module, at startup; the answer cannot change while the process runs.
#pragma once

#include <windows.h>

// The plug-ins' code holds no x87 value, here or anywhere: the compiler may use only the general
// registers (a double is moved as two integers), so EMMS is the one instruction of the unit.
#if !defined(_SOFT_FLOAT)
#error "the plug-ins are compiled with -mgeneral-regs-only"
#endif

// -1: not asked yet. A race of two first askers only asks twice.
static volatile LONG mmx_present = -1;

static inline void ask_mmx_present(void)
{
    if (mmx_present < 0)
        mmx_present = IsProcessorFeaturePresent(PF_MMX_INSTRUCTIONS_AVAILABLE) ? 1 : 0;
}

// Called after the timed call returns; asks only if startup has not.
static inline void clear_mmx_state(void)
{
    ask_mmx_present();
    if (mmx_present)
        __asm__ __volatile__("emms" ::: "memory");
}
