// Far copies and the facts about the running program.
#include "platform/platform.h"

uint16_t prog_psp_seg;

// Where the linker script ends the resident data.
extern char data_end_mark[] asm("data_end");

void far_copy(far_ptr dst, far_ptr src, uint16_t n) {
    // Forward, one byte at a time, offsets wrapping within their segments like the CPU's.
    asm volatile("pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movw %w3, %%ds\n\t"
                 "movw %w4, %%es\n\t"
                 "rep movsb\n\t"
                 "popw %%es\n\t"
                 "popw %%ds"
                 : "+S"(src.off), "+D"(dst.off), "+c"(n)
                 : "r"(src.seg), "r"(dst.seg)
                 : "memory");
}

uint16_t prog_psp() { return prog_psp_seg; }
uint16_t prog_ds() { return plat_ds(); }
uint16_t prog_data_end() { return (uint16_t)(uintptr_t)data_end_mark; }
