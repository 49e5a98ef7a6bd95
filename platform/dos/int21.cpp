// DOS services (INT 21h) on the program's near data: DS:DX buffers are DS-relative offsets.
#include "platform/platform.h"

namespace {

// The four registers these calls use, full width, so the compiler assumes nothing about the
// high words after DOS returns.
struct dos_regs {
    uint32_t ax, bx, cx, dx;
};

// INT 21h with AX..DX; returns the carry flag. bridge calls DOS through it only while installing.
PLAT_INIT_CODE(int21) inline bool int21(dos_regs& r) {
    bool cf;
    asm volatile("pushl %%ebp\n\tint $0x21\n\tpopl %%ebp"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(cf)
                 :
                 : "esi", "edi", "memory");
    return cf;
}

inline uint16_t near_off(const void* p) { return (uint16_t)(uintptr_t)p; }

// A call that answers in ES:BX; ES is put back. Only installation asks for these.
PLAT_INIT_CODE(int21_esbx) inline far_ptr int21_esbx(uint32_t ax) {
    uint32_t bx = 0;
    uint16_t es;
    asm volatile("pushl %%ebp\n\tpushw %%es\n\tint $0x21\n\tmovw %%es, %w2\n\tpopw %%es\n\tpopl %%ebp"
                 : "+a"(ax), "+b"(bx), "=d"(es)
                 :
                 : "ecx", "esi", "edi", "cc", "memory");
    return far_make(es, (uint16_t)bx);
}

} // namespace

void dos_putc(char c) {
    dos_regs r{0x0200, 0, 0, (uint8_t)c};
    int21(r);
}

void dos_print(const char* text) {
    dos_regs r{0x0900, 0, 0, near_off(text)};
    int21(r);
}

uint16_t dos_write(uint16_t handle, const void* buf, uint16_t n, uint16_t* written) {
    dos_regs r{0x4000, handle, n, near_off(buf)};
    bool failed = int21(r);
    if (written) *written = failed ? 0 : (uint16_t)r.ax;
    return failed ? (uint16_t)r.ax : 0;
}

far_ptr dos_getvect(uint8_t n) { return int21_esbx(0x3500u | n); }

void dos_setvect(uint8_t n, far_ptr handler) {
    uint32_t ax = 0x2500u | n, dx = handler.off;
    asm volatile("pushl %%ebp\n\tpushw %%ds\n\tmovw %w2, %%ds\n\tint $0x21\n\tpopw %%ds\n\tpopl %%ebp"
                 : "+a"(ax), "+d"(dx)
                 : "b"(handler.seg)
                 : "ecx", "esi", "edi", "cc", "memory");
}

// These set their registers one by one: an initialiser of constants becomes a 16-byte
// constant in the merged resident constants, which installation code must not keep resident.
PLAT_INIT_CODE(dos_version) uint16_t dos_version() {
    dos_regs r;
    r.ax = 0x3000;
    r.bx = r.cx = r.dx = 0;
    int21(r);
    return (uint16_t)r.ax;
}

PLAT_INIT_CODE(dos_oem) uint8_t dos_oem() {
    dos_regs r;
    r.ax = 0x3000;
    r.bx = r.cx = r.dx = 0;
    int21(r);
    return (uint8_t)(r.bx >> 8);
}

PLAT_INIT_CODE(dos_true_version) uint16_t dos_true_version() {
    dos_regs r;
    r.ax = 0x3306;
    r.bx = r.cx = r.dx = 0;
    int21(r);
    return (uint8_t)r.ax == 0xFF ? 0 : (uint16_t)r.bx;
}

// DS comes back pointing at DOS's data: it is put back at once.
PLAT_INIT_CODE(dos_sda) far_ptr dos_sda() {
    uint32_t ax = 0x5D06, si = 0;
    uint16_t ds;
    bool cf;
    asm volatile("pushl %%ebp\n\tpushw %%ds\n\tint $0x21\n\tmovw %%ds, %w2\n\tpopw %%ds\n\tpopl %%ebp"
                 : "+a"(ax), "+S"(si), "=d"(ds), "=@ccc"(cf)
                 :
                 : "ebx", "ecx", "edi", "memory");
    return cf ? far_make(0, 0) : far_make(ds, (uint16_t)si);
}

PLAT_INIT_CODE(dos_keep) void dos_keep(uint8_t code, uint16_t paras) {
    dos_regs r{0x3100u | code, 0, 0, paras};
    int21(r);
    __builtin_unreachable(); // DOS does not come back from AH=31h/4Ch
}

PLAT_INIT_CODE(dos_exit) void dos_exit(uint8_t code) {
    dos_regs r{0x4C00u | code, 0, 0, 0};
    int21(r);
    __builtin_unreachable(); // DOS does not come back from AH=31h/4Ch
}

PLAT_INIT_CODE(dos_free) uint16_t dos_free(uint16_t seg) {
    uint32_t ax = 0x4900, bx = seg;
    bool cf;
    asm volatile("pushl %%ebp\n\tpushw %%es\n\tmovw %w1, %%es\n\tint $0x21\n\tpopw %%es\n\tpopl %%ebp"
                 : "+a"(ax), "+b"(bx), "=@ccc"(cf)
                 :
                 : "ecx", "edx", "esi", "edi", "memory");
    return cf ? (uint16_t)ax : 0;
}

uint16_t dos_chdir(const char* path) {
    dos_regs r{0x3B00, 0, 0, near_off(path)};
    return int21(r) ? (uint16_t)r.ax : 0;
}

uint16_t dos_findfirst(const char* path, uint16_t attr, void* dta) {
    dos_regs set{0x1A00, 0, 0, near_off(dta)};
    int21(set);
    dos_regs r{0x4E00, 0, attr, near_off(path)};
    return int21(r) ? (uint16_t)r.ax : 0;
}

PLAT_INIT_CODE(dos_lists) far_ptr dos_lists() { return int21_esbx(0x5200); }

void dos_get_machine_name(char* buf) {
    dos_regs r{0x5E00, 0, 0, near_off(buf)};
    int21(r);
}

void dos_set_machine_name(const char* name) {
    // CH = 1: the name is defined; CL = 0: NetBIOS name number 0. The name then reads back as
    // set, an empty one as empty.
    dos_regs r{0x5E01, 0, 0x0100, near_off(name)};
    int21(r);
}

uint16_t dos_get_psp() {
    dos_regs r{0x6200, 0, 0, 0};
    int21(r);
    return (uint16_t)r.bx;
}

// Its own INT: a dos_regs initialiser here became a constant among the resident data.
PLAT_INIT_CODE(dos_get_drive) uint8_t dos_get_drive() {
    uint32_t ax = 0x1900;
    asm volatile("pushl %%ebp\n\tint $0x21\n\tpopl %%ebp"
                 : "+a"(ax)
                 :
                 : "ebx", "ecx", "edx", "esi", "edi", "cc", "memory");
    return (uint8_t)ax;
}

// The long-name functions' (bridge -L) calls of DOS while they serve one (neither reaches a
// redirector): they lie with them, after the resident data, kept only with -L.
__attribute__((section(".lfn.text.dos_cur_drive"))) uint8_t dos_cur_drive() {
    uint16_t ax = 0x1900;
    asm volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
    return (uint8_t)ax;
}

__attribute__((section(".lfn.text.dos_cur_psp"))) uint16_t dos_cur_psp() {
    uint16_t ax = 0x6200, bx;
    asm volatile("int $0x21" : "+a"(ax), "=b"(bx) : : "cc", "memory");
    return bx;
}
