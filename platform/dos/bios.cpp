// BIOS services, the tick count, the interrupt flag and the I/O ports.
//
// Every register an INT may touch is an output or a clobber of its asm statement, so the
// compiler keeps nothing in a register whose high word the BIOS might not preserve; BP, which
// cannot be named as a clobber, is saved around the call.
#include "platform/platform.h"

void port_out8(uint16_t port, uint8_t value) {
    asm volatile("outb %b1, %w0" : : "d"(port), "a"(value) : "memory");
}

uint8_t port_in8(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %b0" : "=a"(value) : "d"(port) : "memory");
    return value;
}

// PCI configuration is reached only at installation: these lie with the code given back then.
PLAT_INIT_CODE(port_out32) void port_out32(uint16_t port, uint32_t value) {
    asm volatile("outl %1, %w0" : : "d"(port), "a"(value) : "memory");
}

PLAT_INIT_CODE(port_in32) uint32_t port_in32(uint16_t port) {
    uint32_t value;
    asm volatile("inl %w1, %0" : "=a"(value) : "d"(port) : "memory");
    return value;
}

void bios_tty(uint8_t ch) {
    uint32_t ax = 0x0E00 | ch, bx = 0; // BL = 0 (colour in graphics modes), BH = page 0
    asm volatile("pushl %%ebp\n\tint $0x10\n\tpopl %%ebp"
                 : "+a"(ax), "+b"(bx)
                 :
                 : "ecx", "edx", "esi", "edi", "cc", "memory");
}

bool bios_key_ready() {
    uint32_t ax = 0x0100;
    bool waiting; // ZF clear: a key is waiting
    asm volatile("pushl %%ebp\n\tint $0x16\n\tpopl %%ebp"
                 : "+a"(ax), "=@ccnz"(waiting)
                 :
                 : "ebx", "ecx", "edx", "esi", "edi", "memory");
    return waiting;
}

uint16_t bios_key_read() {
    uint32_t ax = 0x0000;
    asm volatile("pushl %%ebp\n\tint $0x16\n\tpopl %%ebp"
                 : "+a"(ax)
                 :
                 : "ebx", "ecx", "edx", "esi", "edi", "cc", "memory");
    return (uint16_t)ax;
}

uint32_t bios_ticks() {
    // One 32-bit read, so the timer interrupt cannot come between the two halves.
    return far_rd32(far_make(0x0000, 0x046C));
}

void cpu_idle() {
    // STI takes effect after the next instruction: the NOP is the one-instruction window in
    // which a pending interrupt is taken; POPF then restores IF as it was.
    asm volatile("pushfw\n\tsti\n\tnop\n\tpopfw" : : : "cc", "memory");
}

void cpu_cli() { asm volatile("cli" : : : "memory"); }
void cpu_sti() { asm volatile("sti" : : : "memory"); }
