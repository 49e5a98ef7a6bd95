// BIOS, DOS, INT 2Fh and ROM services of the native build, made as guest calls through the
// virtual PC. Near buffers are copied into the program's scratch area in guest memory for the
// call and copied back afterwards.
#include "dosdefs/device.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/native/native.h"

namespace {

const uint16_t FLAG_CF = 0x0001, FLAG_ZF = 0x0040, FLAG_IF = 0x0200;

bool interrupts_on = true;  // IF as cpu_cli/cpu_sti leave it
uint16_t scratch_used = 0;  // bytes of buffers placed in the scratch area
uint16_t stack_lowered = 0; // how far nested guest calls have moved the stack down

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "native platform: %s\n", what);
    std::abort();
}

// The top part of the scratch area is the guest stack of this program's calls, the rest holds
// buffers.
uint16_t stack_bytes() {
    uint16_t size = host_ctx->scratch_size;
    return size >= 2048 ? 1024 : size / 2;
}
uint16_t buffer_limit() { return (uint16_t)((host_ctx->scratch_size - stack_bytes()) & ~1u); }
uint16_t stack_top() { return (uint16_t)((host_ctx->scratch_size & ~1u) - stack_lowered); }

// A nested guest call (one made while the guest has called back into the program) must not
// overwrite the stack of the call it is nested in.
const uint16_t NESTED_STACK_STEP = 256;
struct stack_guard {
    uint16_t saved = stack_lowered;
    stack_guard() {
        if (stack_top() >= buffer_limit() + NESTED_STACK_STEP + 64) stack_lowered += NESTED_STACK_STEP;
    }
    ~stack_guard() { stack_lowered = saved; }
};

// Frees the buffers of one call when it ends, also when the call unwinds.
struct scratch_scope {
    uint16_t mark = native_scratch_mark();
    ~scratch_scope() { native_scratch_release(mark); }
};

far_ptr scratch_at(uint16_t off) { return far_make(host_ctx->scratch_seg, off); }

uint16_t put_text(const char* s) { return native_scratch_put(s, (uint16_t)(std::strlen(s) + 1)); }

// Copies a NUL-terminated text of at most max bytes (NUL included) from the scratch area back
// into near data; without a NUL in those bytes, the max bytes are copied.
void get_text(char* dst, uint16_t off, uint16_t max) {
    for (uint16_t i = 0; i < max; ++i) {
        dst[i] = (char)far_rd8(scratch_at((uint16_t)(off + i)));
        if (!dst[i]) break;
    }
}

void get_bytes(void* dst, uint16_t off, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) static_cast<uint8_t*>(dst)[i] = far_rd8(scratch_at((uint16_t)(off + i)));
}

native_cpu int21(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    native_cpu r = native_regs();
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    native_int(0x21, r);
    return r;
}

// Calls on the INT 2Fh caller's stack: `words` are what the real-mode code pushes there (own
// SS, own SP, then any parameter word), written into guest memory below the caller's SP; the
// call then runs with SP at the last of them.
native_cpu int2f_on(far_ptr stack, uint16_t ax, const uint16_t* words, int count) {
    native_cpu r = native_regs();
    uint16_t sp = stack.off;
    for (int i = 0; i < count; ++i) {
        sp = (uint16_t)(sp - 2);
        far_wr16(far_make(stack.seg, sp), words[i]);
    }
    r.ss = stack.seg;
    r.sp = sp;
    r.ax = ax;
    return r;
}

} // namespace

// ---- scratch area and guest calls ----

uint16_t native_scratch_mark() { return scratch_used; }
void native_scratch_release(uint16_t mark) { scratch_used = mark; }
uint16_t native_scratch_free() { return (uint16_t)(buffer_limit() - scratch_used); }

uint16_t native_scratch_put(const void* data, uint16_t n) {
    if (n > native_scratch_free()) fatal("the scratch area is too small for a buffer passed to DOS");
    uint16_t off = scratch_used;
    far_copy(scratch_at(off), far_near(data), n);
    scratch_used = (uint16_t)((off + n + 1) & ~1u);
    return off;
}

native_cpu native_regs() {
    native_cpu r{};
    r.ds = r.es = r.ss = host_ctx->scratch_seg;
    r.sp = stack_top();
    r.flags = (uint16_t)(0x0002 | (interrupts_on ? FLAG_IF : 0));
    return r;
}

void native_int(uint8_t n, native_cpu& r) {
    stack_guard guard;
    host_ctx->interrupt(host_ctx->ctx, n, &r);
}

void native_far_call(uint16_t seg, uint16_t off, native_cpu& r) {
    stack_guard guard;
    host_ctx->far_call(host_ctx->ctx, seg, off, &r);
}

// ---- I/O ports, BIOS, interrupt flag ----

void port_out8(uint16_t port, uint8_t value) { host_ctx->port_out(host_ctx->ctx, port, value); }
uint8_t port_in8(uint16_t port) { return host_ctx->port_in(host_ctx->ctx, port); }
void port_out32(uint16_t port, uint32_t value) { host_ctx->port_out32(host_ctx->ctx, port, value); }
uint32_t port_in32(uint16_t port) { return host_ctx->port_in32(host_ctx->ctx, port); }

void bios_tty(uint8_t ch) {
    native_cpu r = native_regs();
    r.ax = (uint16_t)(0x0E00 | ch);
    r.bx = 0;
    native_int(0x10, r);
}

bool bios_key_ready() {
    native_cpu r = native_regs();
    r.ax = 0x0100;
    native_int(0x16, r);
    return !(r.flags & FLAG_ZF);
}

uint16_t bios_key_read() {
    native_cpu r = native_regs();
    r.ax = 0x0000;
    native_int(0x16, r);
    return r.ax;
}

uint32_t bios_ticks() { return far_rd32(far_make(0x0000, 0x046C)); }

void cpu_idle() {
    // The real-mode idle step opens a window for a pending interrupt whatever IF says. Native
    // code executes no guest instructions for the timer to count, so its idle step is the
    // guest's idle call, INT 28h, during which the virtual PC lets time run to the next tick.
    native_cpu r = native_regs();
    r.flags |= FLAG_IF;
    native_int(0x28, r);
}

void cpu_cli() { interrupts_on = false; }
void cpu_sti() { interrupts_on = true; }

// ---- the running program ----

uint16_t prog_psp() { return host_ctx->psp; }
uint16_t prog_ds() { return host_ctx->psp; }

uint16_t prog_data_end() {
    // The program's guest memory ends with its scratch area, which must stay when it is
    // resident: counted from the PSP, as the resident size is.
    uint32_t end = 0x100;
    if (host_ctx->scratch_seg >= host_ctx->psp)
        end = ((uint32_t)(host_ctx->scratch_seg - host_ctx->psp) << 4) + host_ctx->scratch_size;
    return end > 0xFFF0 ? 0xFFF0 : (uint16_t)end;
}

// Native code keeps nothing in guest memory: the serial line's code costs the guest no more.
uint16_t prog_serial_end() { return prog_data_end(); }
uint16_t prog_lfn_end() { return prog_data_end(); }
uint16_t prog_pktdrv_end() { return prog_data_end(); }

// ---- a packet driver ----

bool pkt_int(uint8_t n, pkt_regs* r) {
    native_cpu c = native_regs();
    c.ax = r->ax;
    c.bx = r->bx;
    c.cx = r->cx;
    c.dx = r->dx;
    c.si = r->si;
    c.di = r->di;
    c.ds = r->ds;
    c.es = r->es;
    native_int(n, c);
    *r = {c.ax, c.bx, c.cx, c.dx, c.si, c.di, c.ds, c.es, c.flags};
    return c.flags & FLAG_CF;
}

// In the scratch area, for good: the driver reaches guest memory only.
far_ptr pkt_frames(uint16_t n) {
    if (n > native_scratch_free()) return far_make(0, 0);
    uint16_t off = scratch_used;
    scratch_used = (uint16_t)((off + n + 1) & ~1u);
    for (uint16_t i = 0; i < n; i++) far_wr8(scratch_at((uint16_t)(off + i)), 0);
    return scratch_at(off);
}

// ---- DOS ----

void dos_putc(char c) { int21(0x0200, 0, 0, (uint8_t)c); }

void dos_print(const char* text) {
    scratch_scope scope;
    const char* end = std::strchr(text, '$');
    if (!end) fatal("dos_print: text without its '$'");
    uint16_t off = native_scratch_put(text, (uint16_t)(end - text + 1));
    int21(0x0900, 0, 0, off);
}

uint16_t dos_write(uint16_t handle, const void* buf, uint16_t n, uint16_t* written) {
    // In pieces that fit the scratch area; a short write ends the loop as it ends DOS's.
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint16_t done = 0, error = 0;
    while (done < n || n == 0) {
        scratch_scope scope;
        uint16_t piece = (uint16_t)(n - done);
        if (piece > native_scratch_free()) piece = native_scratch_free();
        uint16_t off = native_scratch_put(p + done, piece);
        native_cpu r = int21(0x4000, handle, piece, off);
        if (r.flags & FLAG_CF) {
            error = r.ax;
            done = 0;
            break;
        }
        done = (uint16_t)(done + r.ax);
        if (r.ax < piece || n == 0) break;
    }
    if (written) *written = done;
    return error;
}

far_ptr dos_getvect(uint8_t n) {
    native_cpu r = int21((uint16_t)(0x3500 | n));
    return far_make(r.es, r.bx);
}

void dos_setvect(uint8_t n, far_ptr handler) {
    if (handler.host) fatal("dos_setvect: native near data is no interrupt handler");
    native_cpu r = native_regs();
    r.ax = (uint16_t)(0x2500 | n);
    r.ds = handler.seg;
    r.dx = handler.off;
    native_int(0x21, r);
}

uint16_t dos_version() { return int21(0x3000).ax; }

uint8_t dos_oem() { return (uint8_t)(int21(0x3000).bx >> 8); }

uint16_t dos_true_version() {
    native_cpu r = int21(0x3306);
    return (uint8_t)r.ax == 0xFF ? 0 : r.bx;
}

far_ptr dos_sda() {
    native_cpu r = int21(0x5D06);
    return (r.flags & FLAG_CF) ? far_make(0, 0) : far_make(r.ds, r.si);
}

void dos_keep(uint8_t code, uint16_t paras) {
    host_ctx->terminate(host_ctx->ctx, code, 1, paras);
    fatal("terminate returned");
}

void dos_exit(uint8_t code) {
    host_ctx->terminate(host_ctx->ctx, code, 0, 0);
    fatal("terminate returned");
}

uint16_t dos_free(uint16_t seg) {
    native_cpu r = native_regs();
    r.ax = 0x4900;
    r.es = seg;
    native_int(0x21, r);
    return (r.flags & FLAG_CF) ? r.ax : 0;
}

uint16_t dos_chdir(const char* path) {
    scratch_scope scope;
    native_cpu r = int21(0x3B00, 0, 0, put_text(path));
    return (r.flags & FLAG_CF) ? r.ax : 0;
}

uint16_t dos_findfirst(const char* path, uint16_t attr, void* dta) {
    const uint16_t DTA_BYTES = 43;
    scratch_scope scope;
    uint16_t dta_off = native_scratch_put(dta, DTA_BYTES);
    uint16_t path_off = put_text(path);
    int21(0x1A00, 0, 0, dta_off);
    native_cpu r = int21(0x4E00, 0, attr, path_off);
    get_bytes(dta, dta_off, DTA_BYTES);
    return (r.flags & FLAG_CF) ? r.ax : 0;
}

far_ptr dos_lists() {
    native_cpu r = int21(0x5200);
    return far_make(r.es, r.bx);
}

void dos_get_machine_name(char* buf) {
    const uint16_t NAME_BYTES = 16;
    scratch_scope scope;
    uint16_t off = native_scratch_put(buf, NAME_BYTES);
    int21(0x5E00, 0, 0, off);
    get_bytes(buf, off, NAME_BYTES);
}

void dos_set_machine_name(const char* name) {
    // CH = 1: the name is defined; CL = 0: NetBIOS name number 0 (as the real-mode build).
    scratch_scope scope;
    int21(0x5E01, 0, 0x0100, put_text(name));
}

uint16_t dos_get_psp() { return int21(0x6200).bx; }
uint8_t dos_cur_drive() { return (uint8_t)int21(0x1900).ax; }
uint16_t dos_cur_psp() { return int21(0x6200).bx; }

uint8_t dos_get_drive() { return (uint8_t)int21(0x1900).ax; }

// ---- INT 2Fh ----

uint8_t mux_net_check() {
    native_cpu r = native_regs();
    r.ax = 0xB800;
    native_int(0x2F, r);
    return (uint8_t)r.ax;
}

uint16_t mux_ctl(uint8_t al, uint16_t bx, far_ptr esdi) {
    // The control interface's buffers: CTL_MAP passes a NUL-terminated text, CTL_GETMAP an
    // 82-byte buffer that comes back holding a NUL-terminated text.
    const uint8_t CTL_GETMAP_AL = 0x67;
    const uint16_t MAP_BYTES = 82;
    scratch_scope scope;
    native_cpu r = native_regs();
    r.ax = (uint16_t)(0x5100 | al);
    r.bx = bx;
    r.es = esdi.seg;
    r.di = esdi.off;
    uint16_t off = 0;
    bool near = esdi.host != nullptr;
    if (near) {
        char* text = reinterpret_cast<char*>(native_addr(esdi));
        uint16_t n = al == CTL_GETMAP_AL ? MAP_BYTES : (uint16_t)(strnlen(text, MAP_BYTES - 1) + 1);
        off = native_scratch_put(text, n);
        r.es = host_ctx->scratch_seg;
        r.di = off;
    }
    native_int(0x2F, r);
    if (near && al == CTL_GETMAP_AL) get_text(reinterpret_cast<char*>(native_addr(esdi)), off, MAP_BYTES);
    return r.bx;
}

uint32_t mux_now_on(far_ptr stack) {
    native_cpu own = native_regs();
    const uint16_t pushed[] = {own.ss, own.sp};
    native_cpu r = int2f_on(stack, 0x120D, pushed, 2);
    native_int(0x2F, r);
    return (uint32_t)r.ax << 16 | r.dx;
}

uint8_t mux_crit_on(far_ptr stack, uint16_t ax_value, uint16_t error_code) {
    native_cpu own = native_regs();
    const uint16_t pushed[] = {own.ss, own.sp, ax_value};
    native_cpu r = int2f_on(stack, 0x1206, pushed, 3);
    r.di = error_code;
    // BP:SI: a block device's header (attribute 0), as the real-mode build gives it.
    static const dev_header disk = {{0xFFFF, 0xFFFF}, 0, 0, 0, {0}};
    scratch_scope scope;
    r.bp = host_ctx->scratch_seg;
    r.si = native_scratch_put(&disk, sizeof disk);
    native_int(0x2F, r);
    return (uint8_t)r.ax;
}

// ---- host ROM service ----

uint16_t rom_getenv(const char* name, char* value) {
    // The value buffer: 82 bytes, its first byte as the caller set it (NUL), the rest zero.
    const uint16_t VALUE_BYTES = 82;
    static const uint8_t zeros[VALUE_BYTES] = {};
    scratch_scope scope;
    native_cpu r = native_regs();
    r.ax = 0x011E;
    r.bx = 0x0001;
    r.si = put_text(name);
    uint16_t value_off = native_scratch_put(zeros, VALUE_BYTES);
    far_wr8(scratch_at(value_off), (uint8_t)value[0]);
    r.di = value_off;
    native_far_call(0xF000, 0x4000, r);
    if (r.bx == 0) get_text(value, value_off, VALUE_BYTES);
    return r.bx;
}
