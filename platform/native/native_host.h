// What the virtual PC hands a native build of a DOS program: the guest's memory and the few
// services through which the program's platform layer reaches the guest machine.
#pragma once
#include <stdint.h>

// The guest CPU's registers.
struct native_cpu {
    uint16_t ax, bx, cx, dx, si, di, bp, sp, ds, es, ss, cs, ip, flags;
};

struct native_host {
    void* ctx;             // the virtual PC; passed back to every service
    uint8_t* mem;          // the guest's 1 MiB of memory
    uint16_t psp;          // this program's PSP segment (its command tail, its environment)
    uint16_t scratch_seg;  // guest memory of this program's own (stays with it when resident)
    uint16_t scratch_size; // bytes available at scratch_seg:0000 for passing buffers to DOS
    // Runs INT n in the guest as the CPU does (through the vector table) with the registers in *r
    // (SS:SP is the stack the interrupt pushes on; CS:IP are ignored) and returns when the handler
    // has returned; *r then holds the registers the caller gets back.
    void (*interrupt)(void* ctx, uint8_t n, native_cpu* r);
    // A far call to seg:off in the guest with the registers in *r, returning like interrupt().
    void (*far_call)(void* ctx, uint16_t seg, uint16_t off, native_cpu* r);
    void (*port_out)(void* ctx, uint16_t port, uint8_t value);
    uint8_t (*port_in)(void* ctx, uint16_t port); // a UART's registers, as the CPU's IN reads them
    // Ends the program with a return code; keep != 0 leaves it resident with `paras` paragraphs.
    // Never returns.
    void (*terminate)(void* ctx, uint8_t code, int keep, uint16_t paras);
    // A guest address (segment << 16 | offset) whose execution calls fn(user, cpu) with the CPU
    // state at that moment; fn may change every register, CS:IP and the stack, and the guest goes on
    // from the CS:IP that fn leaves.
    uint32_t (*trap)(void* ctx, void (*fn)(void* user, native_cpu* cpu), void* user);
    // The 32-bit port accesses (OUT DX,EAX and IN EAX,DX), as the CPU's make them.
    void (*port_out32)(void* ctx, uint16_t port, uint32_t value);
    uint32_t (*port_in32)(void* ctx, uint16_t port);
};

// Every native program module exports this: the virtual PC calls it to run the program once.
extern "C" void native_program_start(const native_host* host);
