// What the native platform layer shares with the native entry code and with tests: the bound
// virtual PC and the helpers for reaching guest memory and making guest calls.
#pragma once
#include "platform/native/native_host.h"
#include "platform/platform.h"

// The virtual PC this program runs in; set once by native_program_start or native_bind.
extern const native_host* host_ctx;

// Binds the platform to a virtual PC (or a test's fake) without running program_main: for tests
// that link a program's objects directly.
void native_bind(const native_host* host);

// Defined by the native INT 2Fh entry code: the guest address (segment << 16 | offset) that
// trap() gave for the entry. int2f_entry() returns it.
uint32_t native_entry_address();

// The host address of the byte at p: guest memory (segment * 16 + offset, wrapping at 1 MiB as
// an 8086 does) or the program's near data.
uint8_t* native_addr(far_ptr p);

// Registers for a guest call made by this program: DS = ES = SS = the scratch segment, SP at the
// top of the part of the scratch area kept for the guest stack, IF as cpu_cli/cpu_sti left it.
native_cpu native_regs();

// INT n / far call in the guest with r. A call made while another one of this program is in
// progress (the guest called back into the program through a trap) gets a stack below the
// outer one's.
void native_int(uint8_t n, native_cpu& r);
void native_far_call(uint16_t seg, uint16_t off, native_cpu& r);

// Buffers in the scratch area for DOS calls that take near buffers. native_scratch_put copies n
// bytes of near data into the next free place and returns its offset in the scratch segment;
// native_scratch_mark / native_scratch_release free everything placed after a mark.
uint16_t native_scratch_put(const void* data, uint16_t n);
uint16_t native_scratch_mark();
void native_scratch_release(uint16_t mark);
// Bytes still free for buffers.
uint16_t native_scratch_free();
