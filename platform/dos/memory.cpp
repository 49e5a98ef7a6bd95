// Far copies and the facts about the running program.
#include "platform/platform.h"

uint16_t prog_psp_seg;

// Where the linker script ends the resident data, and the serial line's code and data after it.
extern char data_end_mark[] asm("data_end");
extern char serial_end_mark[] asm("serial_end");
extern char lfn_end_mark[] asm("lfn_end");
extern char pktdrv_end_mark[] asm("pktdrv_end");

void far_copy(far_ptr dst, far_ptr src, uint16_t n) {
    // Forward, offsets wrapping within their segments like the CPU's. The bulk moves in double
    // words, which ends as a byte copy does unless the target starts one to three bytes above
    // the source (a byte copy repeats those bytes; judged on the low 16 bits of the linear
    // addresses, which errs only towards bytes) or an offset would wrap inside the copy.
    asm volatile("pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movw %w4, %%es\n\t"
                 "movw %w3, %%ds\n\t"
                 "movw %w4, %%bx\n\t"
                 "subw %w3, %%bx\n\t"
                 "shlw $4, %%bx\n\t"
                 "addw %%di, %%bx\n\t"
                 "subw %%si, %%bx\n\t"
                 "decw %%bx\n\t"
                 "cmpw $3, %%bx\n\t"
                 "jb 1f\n\t"
                 "movw %%si, %%bx\n\t"
                 "addw %%cx, %%bx\n\t"
                 "jc 1f\n\t"
                 "movw %%di, %%bx\n\t"
                 "addw %%cx, %%bx\n\t"
                 "jc 1f\n\t"
                 "movw %%cx, %%bx\n\t"
                 "shrw $2, %%cx\n\t"
                 "rep movsl\n\t"
                 "andw $3, %%bx\n\t"
                 "movw %%bx, %%cx\n"
                 "1:\t"
                 "rep movsb\n\t"
                 "popw %%es\n\t"
                 "popw %%ds"
                 : "+S"(src.off), "+D"(dst.off), "+c"(n)
                 : "r"(src.seg), "r"(dst.seg)
                 : "bx", "cc", "memory");
}

// What a resident program needs to stay resident, asked when it installs.
PLAT_INIT_CODE(prog_psp) uint16_t prog_psp() { return prog_psp_seg; }
uint16_t prog_ds() { return plat_ds(); }
PLAT_INIT_CODE(prog_data_end) uint16_t prog_data_end() { return (uint16_t)(uintptr_t)data_end_mark; }
PLAT_INIT_CODE(prog_serial_end) uint16_t prog_serial_end() { return (uint16_t)(uintptr_t)serial_end_mark; }
PLAT_INIT_CODE(prog_lfn_end) uint16_t prog_lfn_end() { return (uint16_t)(uintptr_t)lfn_end_mark; }
PLAT_INIT_CODE(prog_pktdrv_end) uint16_t prog_pktdrv_end() { return (uint16_t)(uintptr_t)pktdrv_end_mark; }
