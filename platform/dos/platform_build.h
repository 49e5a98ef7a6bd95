// Real-mode build of the platform types: a far pointer is DOS's own four-byte form, and far
// memory is reached through FS, a segment register that the compiled code never uses itself.
//
// The program runs in the tiny model: CS = DS = ES = SS = the PSP segment, near pointers are
// 16-bit offsets held in 32-bit values. The compiler may use ES for string instructions, so
// every routine that changes ES or DS puts it back before it returns.
#pragma once
#include <stdint.h>

struct far_ptr {
    uint16_t off;
    uint16_t seg;
};
static_assert(sizeof(far_ptr) == 4, "a far pointer is two words");
static_assert(__builtin_offsetof(far_ptr, off) == 0, "offset word first");
static_assert(__builtin_offsetof(far_ptr, seg) == 2, "segment word second");

constexpr far_ptr far_make(uint16_t seg, uint16_t off) { return far_ptr{off, seg}; }

// Code that a resident program runs only while it installs (the vector hook, the stay-resident
// exit and what only they use): the link puts it after data_end, in the part of the image that
// is given back (platform/dos/com.ld). A transient program keeps its whole image, so for it the
// place changes nothing. Each function gets a section of its own.
#define PLAT_INIT_CODE(name) __attribute__((section(".text.init." #name)))

// One argument cell of the resident formatter. The arguments of a variadic call lie on the stack
// as 4-byte cells in order, and a va_list points at the first: the formatter reads them in place.
typedef uint32_t msg_word;
#define PLAT_VARARG_CELLS 1

inline uint16_t plat_ds() {
    uint16_t ds;
    asm("movw %%ds, %0" : "=r"(ds));
    return ds;
}

// The offset of near data is its 16-bit address within DS.
inline far_ptr far_near(const void* p) { return far_ptr{(uint16_t)(uintptr_t)p, plat_ds()}; }
inline far_ptr far_add(far_ptr p, uint16_t n) { return far_ptr{(uint16_t)(p.off + n), p.seg}; }
inline far_ptr far_norm(far_ptr p) {
    return far_ptr{(uint16_t)(p.off & 15), (uint16_t)(p.seg + (p.off >> 4))};
}
inline bool far_is_null(far_ptr p) { return p.off == 0 && p.seg == 0; }
inline uint32_t far_bits(far_ptr p) { return (uint32_t)p.seg << 16 | p.off; }

// Far reads and writes: load FS, then one move addressed through SI alone. 16-bit addressing
// keeps the offset within the segment whatever the high word of ESI holds, and it makes
// smaller code than a zero-extended 32-bit offset or out-of-line routines (measured on bridge
// and hostdisk with both compilers).
inline uint8_t far_rd8(far_ptr p) {
    uint8_t v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%w2), %0" : "=q"(v) : "r"(p.seg), "S"(p.off) : "memory");
    return v;
}
inline uint16_t far_rd16(far_ptr p) {
    uint16_t v;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%w2), %0" : "=r"(v) : "r"(p.seg), "S"(p.off) : "memory");
    return v;
}
inline uint32_t far_rd32(far_ptr p) {
    uint32_t v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%w2), %0" : "=r"(v) : "r"(p.seg), "S"(p.off) : "memory");
    return v;
}
inline void far_wr8(far_ptr p, uint8_t v) {
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%w1)" : : "r"(p.seg), "S"(p.off), "q"(v) : "memory");
}
inline void far_wr16(far_ptr p, uint16_t v) {
    asm volatile("movw %w0, %%fs\n\tmovw %2, %%fs:(%w1)" : : "r"(p.seg), "S"(p.off), "r"(v) : "memory");
}
inline void far_wr32(far_ptr p, uint32_t v) {
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%w1)" : : "r"(p.seg), "S"(p.off), "r"(v) : "memory");
}
inline far_ptr far_rdptr(far_ptr p) {
    uint32_t v = far_rd32(p);
    return far_ptr{(uint16_t)v, (uint16_t)(v >> 16)};
}
inline void far_wrptr(far_ptr at, far_ptr v) { far_wr32(at, far_bits(v)); }

// The same with a constant displacement folded into the move (a field of a far structure):
// 16-bit addressing wraps SI + D within the segment as far_add does.
template <uint16_t D> inline uint8_t far_rd8_at(far_ptr p) {
    uint8_t v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:%c3(%w2), %0"
                 : "=q"(v)
                 : "r"(p.seg), "S"(p.off), "i"(D)
                 : "memory");
    return v;
}
template <uint16_t D> inline uint16_t far_rd16_at(far_ptr p) {
    uint16_t v;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:%c3(%w2), %0"
                 : "=r"(v)
                 : "r"(p.seg), "S"(p.off), "i"(D)
                 : "memory");
    return v;
}
template <uint16_t D> inline uint32_t far_rd32_at(far_ptr p) {
    uint32_t v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:%c3(%w2), %0"
                 : "=r"(v)
                 : "r"(p.seg), "S"(p.off), "i"(D)
                 : "memory");
    return v;
}
template <uint16_t D> inline void far_wr8_at(far_ptr p, uint8_t v) {
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:%c3(%w1)"
                 :
                 : "r"(p.seg), "S"(p.off), "q"(v), "i"(D)
                 : "memory");
}
template <uint16_t D> inline void far_wr16_at(far_ptr p, uint16_t v) {
    asm volatile("movw %w0, %%fs\n\tmovw %2, %%fs:%c3(%w1)"
                 :
                 : "r"(p.seg), "S"(p.off), "r"(v), "i"(D)
                 : "memory");
}
template <uint16_t D> inline void far_wr32_at(far_ptr p, uint32_t v) {
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:%c3(%w1)"
                 :
                 : "r"(p.seg), "S"(p.off), "r"(v), "i"(D)
                 : "memory");
}
template <uint16_t D> inline far_ptr far_rdptr_at(far_ptr p) {
    uint32_t v = far_rd32_at<D>(p);
    return far_ptr{(uint16_t)v, (uint16_t)(v >> 16)};
}
template <uint16_t D> inline void far_wrptr_at(far_ptr p, far_ptr v) { far_wr32_at<D>(p, far_bits(v)); }

// Out of line: one rep movsb with DS and ES switched, shared by every caller.
void far_copy(far_ptr dst, far_ptr src, uint16_t n);

// The start-up stores the PSP segment (ES at entry) here; prog_psp() returns it.
extern "C" uint16_t prog_psp_seg;

// The INT 2Fh entry's control block. It lies at the very start of the code, ahead of all code,
// so that the entry reaches it through CS before it loads a data segment; the entry code
// defines it and reads its fields at these fixed offsets.
struct __attribute__((packed)) entry_vars_t {
    uint8_t busy_count;
    uint8_t error_flag;
    uint8_t enabled_flag;
    far_ptr caller_stack;
    far_ptr own_stack;
    far_ptr prev_int2f;
    uint16_t chain_result;
    far_ptr error_message;
    uint16_t message_code;
};
static_assert(__builtin_offsetof(entry_vars_t, busy_count) == 0, "entry_vars layout");
static_assert(__builtin_offsetof(entry_vars_t, error_flag) == 1, "entry_vars layout");
static_assert(__builtin_offsetof(entry_vars_t, enabled_flag) == 2, "entry_vars layout");
static_assert(__builtin_offsetof(entry_vars_t, caller_stack) == 3, "entry_vars layout");
static_assert(__builtin_offsetof(entry_vars_t, own_stack) == 7, "entry_vars layout");
static_assert(__builtin_offsetof(entry_vars_t, prev_int2f) == 11, "entry_vars layout");
static_assert(__builtin_offsetof(entry_vars_t, chain_result) == 15, "entry_vars layout");
static_assert(__builtin_offsetof(entry_vars_t, error_message) == 17, "entry_vars layout");
static_assert(__builtin_offsetof(entry_vars_t, message_code) == 21, "entry_vars layout");
static_assert(sizeof(entry_vars_t) == 23, "entry_vars layout");
extern entry_vars_t entry_vars;
