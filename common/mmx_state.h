// Clearing the processor's MMX state before floating-point work. A filter we call may leave the
// MMX registers in use, which leaves the x87 register stack full; the first x87 load after that
// would produce garbage. The clobbers keep the compiler from holding x87 values across it.
#pragma once

static inline void clear_mmx_state(void)
{
#if defined(__i386__) || defined(__x86_64__)
    __asm__ __volatile__("emms" ::: "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)",
                         "st(6)", "st(7)");
#endif
}
