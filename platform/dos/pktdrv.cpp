// Calls into a DOS packet driver, and the guest memory its frames go through: the program's own
// data, which the driver reaches through DS:SI and ES:DI as they are.
#include "platform/platform.h"

// The call's registers: a fixed place, reached through CS once the driver's DS is loaded.
__attribute__((used)) pkt_regs* pkt_rp asm("pkt_rp") PKTDRV_DATA;
// The INT instruction below, whose second byte is the vector: written in when it changes (once,
// at installation), so the call is a plain INT.
extern uint8_t pkt_int_insn[2] asm("pkt_int_insn");

PKTDRV_CODE(pkt_int) __attribute__((noinline)) bool pkt_int(uint8_t n, pkt_regs* r) {
    if (pkt_int_insn[1] != n) {
        pkt_int_insn[1] = n;
        asm volatile("jmp 1f\n1:" ::: "memory"); // a 386 or 486 may have fetched the old byte
    }
    pkt_rp = r;
    uint32_t bx = (uint16_t)(uintptr_t)r;
    // The driver may change any register but SS:SP and CS; DS and ES are loaded from *r.
    // Stores through registers only, no pushes or pops of memory: the static stack bound follows them.
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movw 12(%%bx), %%ax\n\t"
                 "pushw %%ax\n\t"
                 "movw 14(%%bx), %%es\n\t"
                 "movw 0(%%bx), %%ax\n\t"
                 "movw 4(%%bx), %%cx\n\t"
                 "movw 6(%%bx), %%dx\n\t"
                 "movw 8(%%bx), %%si\n\t"
                 "movw 10(%%bx), %%di\n\t"
                 "movw 2(%%bx), %%bx\n\t"
                 "popw %%ds\n\t"
                 "pkt_int_insn: int $0x60\n\t"
                 "pushfw\n\t"
                 "pushw %%bx\n\t"
                 "movw %%cs:pkt_rp, %%bx\n\t"
                 "movw %%ax, %%cs:0(%%bx)\n\t"
                 "popw %%ax\n\t"
                 "movw %%ax, %%cs:2(%%bx)\n\t"
                 "movw %%cx, %%cs:4(%%bx)\n\t"
                 "movw %%dx, %%cs:6(%%bx)\n\t"
                 "movw %%si, %%cs:8(%%bx)\n\t"
                 "movw %%di, %%cs:10(%%bx)\n\t"
                 "movw %%ds, %%cs:12(%%bx)\n\t"
                 "movw %%es, %%cs:14(%%bx)\n\t"
                 "popw %%ax\n\t"
                 "movw %%ax, %%cs:16(%%bx)\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popl %%ebp"
                 : "+b"(bx)
                 :
                 : "eax", "ecx", "edx", "esi", "edi", "cc", "memory");
    return r->flags & 1;
}

// A buffer of the image's own, zeros in the file.
static uint8_t pkt_store[1600] PKTDRV_DATA;

PLAT_INIT_CODE(pkt_frames) far_ptr pkt_frames(uint16_t n) {
    return n <= sizeof pkt_store ? far_near(pkt_store) : far_make(0, 0);
}
