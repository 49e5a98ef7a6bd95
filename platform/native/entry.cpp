// The INT 2Fh entry of the native build: the same algorithm as the real-mode entry code, run when
// the guest reaches the trap address that stands in the interrupt vector.
//
// The guest arrives with the interrupt's return frame (IP, CS, flags) on its stack. The entry
// either returns to the caller itself (an interrupt return, or a far return that drops the saved
// flags), serves the call through dispatch() with the frame in host memory, or passes it on to
// the previous handler with the caller's stack exactly as it arrived. There is no own processor
// stack here: the served call runs on the host's stack, so the own stack's fill stays untouched.
#include "platform/entry.h"
#include "platform/native/native.h"

entry_vars_t entry_vars = {0, 0, 1, {}, {}, {}, 0, {}, 0};

namespace {

const uint16_t FLAG_CF = 0x0001, FLAG_IF = 0x0200, FLAG_DF = 0x0400;

uint16_t guest_rd16(uint16_t seg, uint16_t off) { return far_rd16(far_make(seg, off)); }

void interrupt_return(native_cpu* c) {
    c->ip = guest_rd16(c->ss, c->sp);
    c->cs = guest_rd16(c->ss, (uint16_t)(c->sp + 2));
    c->flags = guest_rd16(c->ss, (uint16_t)(c->sp + 4));
    c->sp = (uint16_t)(c->sp + 6);
}

// A far return that drops the flags the interrupt saved: the caller gets the entry's flags.
void far_return_drop_flags(native_cpu* c) {
    c->ip = guest_rd16(c->ss, c->sp);
    c->cs = guest_rd16(c->ss, (uint16_t)(c->sp + 2));
    c->sp = (uint16_t)(c->sp + 6);
}

void pass_on(native_cpu* c) {
    c->cs = entry_vars.prev_int2f.seg;
    c->ip = entry_vars.prev_int2f.off;
}

// AH=05h hands out a text the guest can read: a text in the program's near data is copied into
// its scratch area, where it stays until the next buffer is placed there.
far_ptr guest_text(far_ptr text) {
    if (!text.host) return text;
    const char* s = reinterpret_cast<const char*>(native_addr(text));
    uint16_t n = 0;
    while (s[n]) n++;
    uint16_t mark = native_scratch_mark();
    uint16_t off = native_scratch_put(s, (uint16_t)(n + 1));
    native_scratch_release(mark);
    return far_make(host_ctx->scratch_seg, off);
}

// The caller's registers as the entry saves them, and back after the call.
int_frame frame_of(const native_cpu* c) {
    return {c->ds, c->es, c->bp, c->di, c->si, c->dx, c->cx, c->bx, c->ax};
}
void put_frame(native_cpu* c, const int_frame& f) {
    c->ds = f.ds;
    c->es = f.es;
    c->bp = f.bp;
    c->di = f.di;
    c->si = f.si;
    c->dx = f.dx;
    c->cx = f.cx;
    c->bx = f.bx;
    c->ax = f.ax;
}

// A trap's address in the virtual PC the program is bound to: one trap per PC, made on first use.
struct bound_trap {
    uint32_t address = 0;
    const native_host* bound = nullptr;
};
uint32_t trap_address(bound_trap& t, void (*fn)(void*, native_cpu*)) {
    if (t.bound != host_ctx) {
        t.address = host_ctx->trap(host_ctx->ctx, fn, nullptr);
        t.bound = host_ctx;
    }
    return t.address;
}

void serve(native_cpu* c) {
    entry_vars.busy_count++;
    entry_vars.caller_stack = far_make(c->ss, c->sp);
    int_frame f = frame_of(c);
    entry_vars.error_flag = 0;
    do
        entry_vars.chain_result = dispatch(far_near(&f));
    while (entry_vars.chain_result == DISPATCH_AGAIN);
    put_frame(c, f);
    entry_vars.busy_count--;
    c->ss = entry_vars.caller_stack.seg;
    c->sp = entry_vars.caller_stack.off;
    if (entry_vars.chain_result) {
        pass_on(c);
        return;
    }
    // Carry = error; interrupts on and the direction flag clear, as a served call leaves them.
    c->flags =
        (uint16_t)((c->flags & ~(FLAG_CF | FLAG_DF)) | FLAG_IF | (entry_vars.error_flag ? FLAG_CF : 0));
    entry_vars.error_flag = (uint8_t)(entry_vars.error_flag + 0xFF);
    far_return_drop_flags(c);
}

void entry(void*, native_cpu* c) {
    uint8_t ah = (uint8_t)(c->ax >> 8);
    uint8_t al = (uint8_t)c->ax;
    if (ah == 0x05) {
        if (al == 0) {
            c->ax = (uint16_t)(c->ax | 0x00FF);
            interrupt_return(c);
            return;
        }
        if (entry_vars.message_code && c->bx != entry_vars.message_code) {
            c->flags = (uint16_t)(c->flags | FLAG_CF | FLAG_IF);
            far_return_drop_flags(c);
            return;
        }
        c->ax = (uint16_t)((c->ax & 0xFF00) | 0x01);
        far_ptr text = guest_text(entry_vars.error_message);
        c->es = text.seg;
        c->di = text.off;
        c->flags = (uint16_t)((c->flags & ~FLAG_CF) | FLAG_IF);
        far_return_drop_flags(c);
        return;
    }
    if (ah != 0x51) {
        if (!entry_vars.enabled_flag) {
            pass_on(c);
            return;
        }
        if (ah == 0xB8) {
            c->ax = (uint16_t)((c->ax & 0xFF00) | 0x01);
            interrupt_return(c);
            return;
        }
        if (ah != 0x11) {
            pass_on(c);
            return;
        }
    }
    if (entry_vars.busy_count) {
        pass_on(c);
        return;
    }
    serve(c);
}

// The INT 21h entry (-L), as platform/dos/start/lfn_entry.S: AH=71h served while no call of either
// entry is and no prompt is outstanding, everything else passed on as it came.
void pass_on21(native_cpu* c) {
    c->cs = lfn_prev21.seg;
    c->ip = lfn_prev21.off;
}

void entry21(void*, native_cpu* c) {
    if ((c->ax >> 8) != 0x71 || !entry_vars.enabled_flag || entry_vars.busy_count ||
        entry_vars.own_stack.off != lfn_own_top) {
        pass_on21(c);
        return;
    }
    entry_vars.busy_count++;
    entry_vars.caller_stack = far_make(c->ss, c->sp);
    int_frame f = frame_of(c);
    entry_vars.error_flag = 0;
    lfn_action = 0;
    uint16_t result = dispatch21(far_near(&f));
    entry_vars.busy_count--;
    if (result == 1) {
        pass_on21(c);
        return;
    }
    if (result == LFN_AGAIN) {
        // The path goes to the guest's memory, where DOS can read it, for the one call.
        native_cpu r = *c;
        put_frame(&r, f);
        const char* path = lfn_again_path();
        uint16_t n = 0;
        while (path[n]) n++;
        uint16_t mark = native_scratch_mark();
        uint16_t off = native_scratch_put(path, (uint16_t)(n + 1));
        r.ds = host_ctx->scratch_seg;
        if ((r.ax >> 8) == 0x6C)
            r.si = off;
        else
            r.dx = off;
        native_int(0x21, r); // not AH=71h: this entry passes it on to lfn_prev21
        native_scratch_release(mark);
        bool failed = r.flags & FLAG_CF;
        c->ax = r.ax;
        c->bx = r.bx;
        c->cx = (!failed && lfn_action) ? lfn_action : r.cx;
        c->dx = r.dx;
        c->flags = (uint16_t)((c->flags & ~FLAG_CF) | FLAG_IF | (failed ? FLAG_CF : 0));
        far_return_drop_flags(c);
        return;
    }
    put_frame(c, f);
    c->flags =
        (uint16_t)((c->flags & ~(FLAG_CF | FLAG_DF)) | FLAG_IF | (entry_vars.error_flag ? FLAG_CF : 0));
    far_return_drop_flags(c);
}

} // namespace

far_ptr lfn_prev21;
uint16_t lfn_own_top;
uint8_t lfn_action;

far_ptr int21_entry() {
    static bound_trap t;
    uint32_t address = trap_address(t, entry21);
    return far_make((uint16_t)(address >> 16), (uint16_t)address);
}

uint32_t native_entry_address() {
    static bound_trap t;
    return trap_address(t, entry);
}

far_ptr int2f_entry() {
    uint32_t a = native_entry_address();
    return far_make((uint16_t)(a >> 16), (uint16_t)a);
}

// The packet driver's receiver: a trap the driver calls far; pkt_upcall serves it on the host's
// stack, and the trap returns far to the driver.
namespace {
void receiver(void*, native_cpu* c) {
    uint32_t result = pkt_upcall(c->ax, c->cx);
    if (c->ax == 0) {
        c->es = (uint16_t)(result >> 16);
        c->di = (uint16_t)result;
    }
    c->ip = guest_rd16(c->ss, c->sp);
    c->cs = guest_rd16(c->ss, (uint16_t)(c->sp + 2));
    c->sp = (uint16_t)(c->sp + 4);
}
} // namespace

far_ptr pkt_receiver() {
    static bound_trap t;
    uint32_t address = trap_address(t, receiver);
    return far_make((uint16_t)(address >> 16), (uint16_t)address);
}
