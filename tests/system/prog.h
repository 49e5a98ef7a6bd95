// What the DOS test programs share: INT 21h with the registers they need, and output through
// DOS in a fixed, build-independent form (names and hexadecimal numbers).
//
// The programs are tiny-model .COM files: DS = ES = SS = CS, so a near pointer's low 16 bits are
// its offset in every segment register DOS takes a buffer from.
#pragma once
#include "platform/platform.h"

namespace prog {

struct regs {
    uint32_t ax, bx, cx, dx, si, di;
    bool cf;
};

// INT 21h with AX to DI as given; the carry comes back in cf. Only the low words count: DOS keeps
// the high words of 32-bit registers as they were, or not.
inline regs int21(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, uint16_t si = 0,
                  uint16_t di = 0) {
    regs r{ax, bx, cx, dx, si, di, false};
    asm volatile("int $0x21"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di), "=@ccc"(r.cf)
                 :
                 : "memory");
    r.ax &= 0xFFFF;
    r.bx &= 0xFFFF;
    r.cx &= 0xFFFF;
    r.dx &= 0xFFFF;
    r.si &= 0xFFFF;
    r.di &= 0xFFFF;
    return r;
}

inline uint16_t off(const void* p) { return (uint16_t)(uintptr_t)p; }

inline uint16_t len(const char* s) {
    uint16_t n = 0;
    while (s[n]) ++n;
    return n;
}

inline void out(const char* s) { dos_write(1, s, len(s), nullptr); }
inline void out_char(char c) { dos_write(1, &c, 1, nullptr); }
inline void out_hex(uint32_t v, int digits) {
    out_char(' ');
    for (int i = digits - 1; i >= 0; --i) out_char("0123456789ABCDEF"[(v >> (i * 4)) & 15]);
}
inline void end_line() { out("\r\n"); }

// "what" and the call's outcome: the carry as 0 or 1 and AX.
inline void result(const char* what, const regs& r) {
    out(what);
    out_hex(r.cf ? 1 : 0, 1);
    out_hex(r.ax, 4);
}

inline void fill(uint8_t* p, uint16_t n, uint8_t v) {
    for (uint16_t i = 0; i < n; ++i) p[i] = v;
}

} // namespace prog
