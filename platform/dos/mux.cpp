// The multiplex interrupt (INT 2Fh), the calls into DOS made on the INT 2Fh caller's stack, and
// the host ROM service.
#include "dosdefs/device.h"
#include "platform/platform.h"

// Asked once, before installing.
PLAT_INIT_CODE(mux_net_check) uint8_t mux_net_check() {
    uint32_t ax = 0xB800;
    asm volatile("pushl %%ebp\n\tint $0x2f\n\tpopl %%ebp"
                 : "+a"(ax)
                 :
                 : "ebx", "ecx", "edx", "esi", "edi", "cc", "memory");
    return (uint8_t)ax;
}

// Only BRIDGE -U asks the resident copy: not resident.
PLAT_INIT_CODE(mux_ctl) uint16_t mux_ctl(uint8_t al, uint16_t bx, far_ptr esdi) {
    uint32_t ax = 0x5100u | al, b = bx, es = esdi.seg, di = esdi.off;
    asm volatile("pushl %%ebp\n\tpushw %%es\n\tmovw %w2, %%es\n\tint $0x2f\n\tpopw %%es\n\tpopl %%ebp"
                 : "+a"(ax), "+b"(b), "+d"(es), "+D"(di)
                 :
                 : "ecx", "esi", "cc", "memory");
    return (uint16_t)b;
}

// Both calls below switch to the caller's stack (SS:SP of `stack`), push the own SS and SP
// there so that nothing depends on registers DOS may change, make the call, pop the own SS:SP
// and load them back. DS and ES are kept on the own stack: MS-DOS 4.00's AX=120Dh comes back
// with DS changed (measured), and the handlers' near data lies in DS. MOV SS holds off interrupts for one instruction, so each switch is the
// pair MOV SS, then ESP loaded whole with its high word zero.

uint32_t mux_now_on(far_ptr stack) {
    uint32_t ax = 0x120D, dx = 0, seg = stack.seg, sp = stack.off;
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movw %%ss, %%bx\n\t"
                 "movl %%esp, %%ecx\n\t"
                 "movw %w2, %%ss\n\t"
                 "movzwl %w3, %%esp\n\t"
                 "pushw %%bx\n\t"
                 "pushw %%cx\n\t"
                 "int $0x2f\n\t"
                 "popw %%cx\n\t"
                 "popw %%bx\n\t"
                 "movw %%bx, %%ss\n\t"
                 "movzwl %%cx, %%esp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popl %%ebp"
                 : "+a"(ax), "+d"(dx), "+S"(seg), "+D"(sp)
                 :
                 : "ebx", "ecx", "cc", "memory");
    // AX = date, DX = time.
    return (uint32_t)(uint16_t)ax << 16 | (uint16_t)dx;
}

// The device header INT 24h gets in BP:SI: a block device's (attribute 0), for the shells that
// look there to tell a disk from a character device (Enhanced DR-DOS's reads the attribute and,
// with bit 15 set, prints the header's name in place of the drive).
static const dev_header CRIT_DISK = {{0xFFFF, 0xFFFF}, 0, 0, 0, {0}};

uint8_t mux_crit_on(far_ptr stack, uint16_t ax_value, uint16_t error_code) {
    uint32_t ax = stack.seg, sp = stack.off, value = ax_value, di = error_code;
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movw %%ss, %%bx\n\t"
                 "movl %%esp, %%ecx\n\t"
                 "movw %w0, %%ss\n\t"
                 "movzwl %w1, %%esp\n\t"
                 "pushw %%bx\n\t"
                 "pushw %%cx\n\t"
                 "pushw %w2\n\t"
                 "movw %%ds, %%bp\n\t"
                 "movw %[disk], %%si\n\t"
                 "movw $0x1206, %%ax\n\t"
                 "int $0x2f\n\t"
                 "addw $2, %%sp\n\t"
                 "popw %%cx\n\t"
                 "popw %%bx\n\t"
                 "movw %%bx, %%ss\n\t"
                 "movzwl %%cx, %%esp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popl %%ebp"
                 : "+a"(ax), "+S"(sp), "+d"(value), "+D"(di)
                 : [disk] "i"(&CRIT_DISK)
                 : "ebx", "ecx", "cc", "memory");
    return (uint8_t)ax; // the action byte
}

uint16_t rom_getenv(const char* name, char* value) {
    // Far call F000:4000, AL = 1Eh, AH = 01h, BX = 1, DS:SI = name, ES:DI = value buffer with
    // ES = DS. The service keeps DS, SS and SP; everything else, ES included, is restored here.
    uint32_t ax = 0x011E, bx = 1, si = (uint16_t)(uintptr_t)name, di = (uint16_t)(uintptr_t)value;
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%es\n\t"
                 "pushw %%ds\n\t"
                 "popw %%es\n\t"
                 "lcallw $0xF000, $0x4000\n\t"
                 "popw %%es\n\t"
                 "popl %%ebp"
                 : "+a"(ax), "+b"(bx), "+S"(si), "+D"(di)
                 :
                 : "ecx", "edx", "cc", "memory");
    return (uint16_t)bx;
}
