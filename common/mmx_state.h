// Clearing the processor's MMX state before floating-point work. A filter we call may leave the
// MMX registers in use, which leaves the x87 register stack full; the first x87 load after that
// would produce garbage. The clobbers keep the compiler from holding x87 values across it.
// A processor without MMX has no MMX state to clear and faults on EMMS, so the processor is
// asked once per module, at startup; the answer cannot change while the process runs.
#pragma once

#include <windows.h>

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
        __asm__ __volatile__("emms" ::: "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)",
                             "st(5)", "st(6)", "st(7)");
}
