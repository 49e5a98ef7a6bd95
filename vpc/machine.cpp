// Memory, the emulated CPU and the run loop.
//
// The guest runs on Unicorn in 16-bit mode over one 1 MiB array that native code shares. An INT
// instruction stops the emulation (interrupt hook); the run loop then either vectors through the
// interrupt table as the CPU would, or, when the INT is the first instruction of one of our trap
// stubs in the ROM, serves the stub in C++. Nested guest calls (interrupt(), far_call()) push a
// return frame pointing at the "return" stub and run the loop until it is reached; they are made
// from the run loop or from host code, never from inside an emulator callback.
//
// Virtual time is counted in executed instructions by a code hook, which also ends each
// uc_emu_start at the next tick (see TICK_INSNS); measured, the hook costs about 15% of the
// emulator's speed against free running, and slicing itself adds well under a microsecond per
// slice.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vpc/bios/pc_bios.h"
#include "vpc/dos_memory.h"
#include "vpc/impl.h"
#include "vpc/pci/pci.h"
#include "vpc/net/pktdrv.h"
#include "vpc/serial/line.h"

namespace vpc {

namespace {

machine::impl* self(void* user) { return static_cast<machine::impl*>(user); }

std::string timeout_message(double seconds) {
    char text[96];
    std::snprintf(text, sizeof text, "the run did not end within its time-out of %g seconds", seconds);
    return text;
}

void hook_code(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto* p = self(user);
    if (++p->slice_count >= p->slice_limit) {
        p->count_stop = true;
        uc_emu_stop(uc);
        return; // not executed now: it runs first in the next slice
    }
    if (address == p->watch.ret_at || p->watch.at_entry(address) || address == p->watch.lol_return ||
        address == p->watch.sda_return)
        watch_code(*p, address);
}

void hook_intr(uc_engine* uc, uint32_t intno, void* user) {
    self(user)->intno = int(intno);
    uc_emu_stop(uc);
}

void hook_out(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user) {
    auto* p = self(user);
    if (p->tracer) p->trace_port(true, uint16_t(port), value, size);
    // Served at once: the host side only reads and writes guest memory (nested() refuses to run
    // guest code from here).
    struct hook_scope {
        bool& flag;
        hook_scope(bool& f) : flag(f) { flag = true; }
        ~hook_scope() { flag = false; }
    } scope{p->in_hook};
    try {
        if (p->boot && size == 1) boot_port_out(*p, uint16_t(port), uint8_t(value));
        p->port_out(uint16_t(port), value, size);
    } catch (...) {
        p->hook_error = std::current_exception();
        uc_emu_stop(uc);
    }
}

uint32_t hook_in(uc_engine* uc, uint32_t port, int size, void* user) {
    uint32_t value = size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFF;
    auto* p = self(user);
    try {
        value = p->port_in(uint16_t(port), size);
    } catch (...) {
        p->hook_error = std::current_exception();
        uc_emu_stop(uc);
    }
    if (p->tracer) p->trace_port(false, uint16_t(port), value, size);
    return value;
}

} // namespace

machine::impl::impl(machine& mm, config c) : m(mm), cfg(std::move(c)) {
    mem = static_cast<uint8_t*>(std::aligned_alloc(4096, 0x100000));
    if (!mem) throw failure("out of host memory");
    std::memset(mem, 0, 0x100000);
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) throw failure("cannot start the CPU emulator");
    if (uc_mem_map_ptr(uc, 0, 0x100000, UC_PROT_ALL, mem) != UC_ERR_OK)
        throw failure("cannot map the guest memory");
    // The A20 line is off, as on a PC after power-on (and always on an 8086): FFFF:0010 to
    // FFFF:FFFF wrap around to 0000:0000-FFEF. The same memory, mapped again above 1 MiB.
    if (uc_mem_map_ptr(uc, 0x100000, 0x10000, UC_PROT_ALL, mem) != UC_ERR_OK)
        throw failure("cannot map the guest memory");
    uc_hook_add(uc, &hooks[0], UC_HOOK_CODE, reinterpret_cast<void*>(hook_code), this, 1, 0);
    uc_hook_add(uc, &hooks[1], UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0);
    uc_hook_add(uc, &hooks[2], UC_HOOK_INSN, reinterpret_cast<void*>(hook_out), this, 1, 0, UC_X86_INS_OUT);
    uc_hook_add(uc, &hooks[3], UC_HOOK_INSN, reinterpret_cast<void*>(hook_in), this, 1, 0, UC_X86_INS_IN);
}

machine::impl::~impl() {
    serial.reset(); // its host end may still write to the trace
    net.reset();
    if (uc) uc_close(uc);
    std::free(mem);
    if (trace) std::fclose(trace);
}

uint32_t machine::impl::make_stub(stub s, uint8_t last_byte, uint32_t at) {
    uint16_t off;
    if (at) {
        off = uint16_t(at);
    } else {
        if (stub_next + 4 > STUB_LIMIT) throw failure("out of trap stubs in the guest ROM");
        off = stub_next;
        stub_next = uint16_t(stub_next + 4);
    }
    uint32_t lin = linear(ROM_SEG, off);
    mem[lin] = 0xCD;
    mem[lin + 1] = STUB_INT;
    mem[lin + 2] = last_byte;
    mem[lin + 3] = 0x90;
    uc_ctl_remove_cache(uc, lin, lin + 4);
    stubs.push_back(std::move(s));
    stub_at[lin] = stubs.size() - 1;
    return uint32_t(ROM_SEG) << 16 | off;
}

uint32_t machine::impl::rom_bytes(uint16_t n) {
    if (stub_next + n > STUB_LIMIT) throw failure("out of trap stubs in the guest ROM");
    uint16_t off = stub_next;
    stub_next = uint16_t(stub_next + ((n + 3) & ~3));
    return uint32_t(ROM_SEG) << 16 | off;
}

cpu_state machine::impl::save() {
    cpu_state s{};
    int ids[] = {UC_X86_REG_EAX,    UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                 UC_X86_REG_ESI,    UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP,
                 UC_X86_REG_EFLAGS, UC_X86_REG_EIP, UC_X86_REG_CS,  UC_X86_REG_DS,
                 UC_X86_REG_ES,     UC_X86_REG_SS,  UC_X86_REG_FS,  UC_X86_REG_GS};
    uint32_t* vals[] = {&s.eax,    &s.ebx, &s.ecx, &s.edx, &s.esi, &s.edi, &s.ebp, &s.esp,
                        &s.eflags, &s.eip, &s.cs,  &s.ds,  &s.es,  &s.ss,  &s.fs,  &s.gs};
    for (size_t i = 0; i < std::size(ids); i++) uc_reg_read(uc, ids[i], vals[i]);
    return s;
}

void machine::impl::restore(const cpu_state& s) {
    // Segment registers first: in real mode writing one also sets its base.
    int ids[] = {UC_X86_REG_CS,  UC_X86_REG_DS,  UC_X86_REG_ES,     UC_X86_REG_SS,
                 UC_X86_REG_FS,  UC_X86_REG_GS,  UC_X86_REG_EAX,    UC_X86_REG_EBX,
                 UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,    UC_X86_REG_EDI,
                 UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EFLAGS, UC_X86_REG_EIP};
    const uint32_t* vals[] = {&s.cs,  &s.ds,  &s.es,  &s.ss,  &s.fs,  &s.gs,  &s.eax,    &s.ebx,
                              &s.ecx, &s.edx, &s.esi, &s.edi, &s.ebp, &s.esp, &s.eflags, &s.eip};
    for (size_t i = 0; i < std::size(ids); i++) uc_reg_write(uc, ids[i], vals[i]);
}

regs machine::impl::read_regs() {
    regs r{};
    int ids[] = {UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX,   UC_X86_REG_SI,
                 UC_X86_REG_DI, UC_X86_REG_BP, UC_X86_REG_SP, UC_X86_REG_DS,   UC_X86_REG_ES,
                 UC_X86_REG_SS, UC_X86_REG_CS, UC_X86_REG_IP, UC_X86_REG_FLAGS};
    uint16_t* vals[] = {&r.ax, &r.bx, &r.cx, &r.dx, &r.si, &r.di, &r.bp,
                        &r.sp, &r.ds, &r.es, &r.ss, &r.cs, &r.ip, &r.flags};
    for (size_t i = 0; i < std::size(ids); i++) uc_reg_read(uc, ids[i], vals[i]);
    return r;
}

void machine::impl::write_regs(const regs& r) {
    // 16-bit writes keep the high words of the 32-bit registers, as a real-mode CPU does.
    int ids[] = {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_AX,
                 UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX, UC_X86_REG_SI, UC_X86_REG_DI,
                 UC_X86_REG_BP, UC_X86_REG_SP, UC_X86_REG_IP};
    const uint16_t* vals[] = {&r.cs, &r.ds, &r.es, &r.ss, &r.ax, &r.bx, &r.cx,
                              &r.dx, &r.si, &r.di, &r.bp, &r.sp, &r.ip};
    for (size_t i = 0; i < std::size(ids); i++) uc_reg_write(uc, ids[i], vals[i]);
    uint32_t ef = 0;
    uc_reg_read(uc, UC_X86_REG_EFLAGS, &ef);
    ef = (ef & 0xFFFF0000u) | r.flags | 0x0002;
    uc_reg_write(uc, UC_X86_REG_EFLAGS, &ef);
}

void machine::impl::guest_error(const std::string& what) { throw failure(what); }

void machine::impl::tick() {
    next_tick += TICK_INSNS;
    elapsed_ticks++;
    tick_pending = true;
    if (serial) serial->tick();
    if (net) net->tick();
    if (boot) return; // a booted PC's BIOS counts the ticks in its INT 08h
    uint32_t t = m.rd32(0, 0x400 + BDA_TICKS) + 1;
    if (t >= TICKS_PER_DAY) {
        t = 0;
        m.wr8(0, 0x400 + BDA_MIDNIGHT, 1);
    }
    m.wr32(0, 0x400 + BDA_TICKS, t);
}

void machine::impl::start_budget() { budget_end = vtime + cfg.budget; }

// One slice of guest execution: up to the next tick or the next stop, then whatever the stop asks.
void machine::impl::step() {
    if (vtime >= budget_end)
        guest_error("the guest ran out of its instruction budget (a program that never ends?)");
    if (cfg.timeout > 0 && (++steps & 255) == 0 && std::chrono::steady_clock::now() > deadline)
        guest_error(timeout_message(cfg.timeout));
    // IRQ 0, unless a booted kernel has masked it at the interrupt controller.
    if (tick_pending && timer_irq && !(boot && (boot->pic_mask & 1))) {
        regs r = read_regs();
        if (r.flags & FLAG_IF) {
            tick_pending = false;
            vector_to(0x08, r);
            write_regs(r);
        }
    }
    // A frame for the guest's receiver, as the card's interrupt would bring it: between
    // instructions, with interrupts on, never inside another delivery.
    if (net && net->ready() && !in_hook && (read_regs().flags & FLAG_IF)) {
        net->deliver();
        return;
    }
    uint16_t cs = 0, ip = 0;
    uc_reg_read(uc, UC_X86_REG_CS, &cs);
    uc_reg_read(uc, UC_X86_REG_IP, &ip);
    uint64_t until = std::min(next_tick, budget_end);
    slice_count = 0;
    slice_limit = until - vtime + 1; // the hook runs before each instruction
    count_stop = false;
    intno = -1;
    hook_error = nullptr;
    uc_err e = uc_emu_start(uc, linear(cs, ip), 0, 0, 0);
    uint64_t executed = count_stop ? slice_count - 1 : slice_count;
    vtime += executed;
    if (count_stop) {
        // Stopped from the code hook, Unicorn leaves the linear address in EIP: make it IP again.
        uint32_t eip = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &eip);
        uc_reg_read(uc, UC_X86_REG_CS, &cs);
        uint32_t fixed = (eip - (uint32_t(cs) << 4)) & 0xFFFF;
        uc_reg_write(uc, UC_X86_REG_EIP, &fixed);
    }
    if (hook_error) std::rethrow_exception(hook_error);
    if (e != UC_ERR_OK) {
        regs r = read_regs();
        std::string where = hex(r.cs, 4) + ":" + hex(r.ip, 4);
        switch (e) {
        case UC_ERR_INSN_INVALID: guest_error("invalid opcode at " + where);
        case UC_ERR_FETCH_UNMAPPED: guest_error("code fetch outside the guest memory at " + where);
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED: guest_error("memory access outside the guest memory at " + where);
        default: guest_error(std::string("CPU emulation failed at ") + where + ": " + uc_strerror(e));
        }
    }
    if (vtime >= next_tick) tick();
    if (count_stop) return;
    if (intno >= 0) {
        handle_interrupt(intno);
        return;
    }
    // Neither a count nor an interrupt: the guest executed HLT and waits for the next interrupt,
    // which is the next timer tick.
    regs r = read_regs();
    if (mem[linear(r.cs, uint16_t(r.ip - 1))] == 0xF4) {
        if (!(r.flags & FLAG_IF))
            guest_error("the guest halted with interrupts disabled at " + hex(r.cs, 4) + ":" + hex(r.ip, 4));
        m.advance_to_next_tick();
        return;
    }
    guest_error("the CPU emulation stopped at " + hex(r.cs, 4) + ":" + hex(r.ip, 4));
}

void machine::impl::handle_interrupt(int n) {
    regs r = read_regs();
    uint32_t at = linear(r.cs, uint16_t(r.ip - 2));
    auto found = stub_at.find(at);
    if (found != stub_at.end() && mem[at] == 0xCD && mem[at + 1] == STUB_INT) {
        size_t index = found->second;
        switch (stubs[index].kind) {
        case stub::IRET:
        case stub::RETF: {
            service fn = stubs[index].fn; // the table may grow while it runs
            trace_scope traced = stub_trace(at);
            fn(r);
            if (tracer) {
                // An IRET stub hands back the flags in its frame, a RETF stub those of the CPU.
                uint16_t flags = stubs[index].kind == stub::IRET ? m.rd16(r.ss, uint16_t(r.sp + 4)) : r.flags;
                traced.done(r, flags & FLAG_CF);
            }
            write_regs(r);
            return;
        }
        case stub::TRAP: {
            uint16_t trap_ip = uint16_t(r.ip - 2);
            r.ip = trap_ip;
            service fn = stubs[index].fn;
            trace_scope traced = stub_trace(at);
            fn(r);
            if (r.cs == ROM_SEG && r.ip == trap_ip)
                guest_error("a trap handler left the guest at its own trap " + hex(r.cs, 4) + ":" +
                            hex(r.ip, 4));
            write_regs(r);
            return;
        }
        case stub::RETURN:
            if (depth == 0) guest_error("the guest reached the return stub outside a call");
            return_hit = true;
            return;
        case stub::DEAD: guest_error("the guest called a handler of a native program that has ended");
        }
    }
    if (tracer) trace_int(uint8_t(n), r);
    if (boot) boot_observe(*this, uint8_t(n), r);
    vector_to(uint8_t(n), r);
    write_regs(r);
}

// A guest INT n instruction: traced at once, or, when its vector leads straight to a C++
// service, when the service returns (the run loop serves that stub next).
void machine::impl::trace_int(uint8_t n, const regs& r) {
    uint32_t at = linear(m.rd16(0, uint16_t(n * 4 + 2)), m.rd16(0, uint16_t(n * 4)));
    auto found = stub_at.find(at);
    bool served = found != stub_at.end() && stubs[found->second].kind == stub::IRET;
    trace_call c = tracer->begin(n, r, false);
    if (!served) {
        tracer->abandon(c); // a guest handler: its return is not seen
        return;
    }
    tracer->abandon(tracer->armed);
    tracer->armed = c;
    tracer->armed_at = at;
}

// The trace of the C++ service at the stub at linear address `at`: the call of the guest INT that
// led straight to it, or a service reached some other way (only counted in the depth), or the
// target of a call the machine makes itself (which interrupt() counts already).
trace_scope machine::impl::stub_trace(uint32_t at) {
    if (!tracer) return trace_scope(nullptr, {});
    trace_call c = tracer->armed;
    bool armed_here = tracer->armed_at == at, direct = tracer->host_entry == at;
    tracer->armed = {};
    tracer->armed_at = tracer->host_entry = 0;
    if (!armed_here) {
        tracer->abandon(c);
        c = {};
    }
    return trace_scope(direct ? nullptr : tracer.get(), c);
}

void machine::impl::trace_port(bool out, uint16_t port, uint32_t value, int size) {
    // In an instruction hook Unicorn holds the linear address of the instruction in EIP.
    uint16_t cs = 0;
    uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_CS, &cs);
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    tracer->port(out, port, value, size, false, cs, uint16_t(eip - (uint32_t(cs) << 4)));
}

// What the CPU does for INT n: push FLAGS, CS, IP; clear IF and TF; load CS:IP from the vector.
void machine::impl::vector_to(uint8_t n, regs& r) {
    r.sp = uint16_t(r.sp - 2);
    m.wr16(r.ss, r.sp, r.flags);
    r.sp = uint16_t(r.sp - 2);
    m.wr16(r.ss, r.sp, r.cs);
    r.sp = uint16_t(r.sp - 2);
    m.wr16(r.ss, r.sp, r.ip);
    r.flags = uint16_t(r.flags & ~(FLAG_IF | FLAG_TF));
    r.ip = m.rd16(0, uint16_t(n * 4));
    r.cs = m.rd16(0, uint16_t(n * 4 + 2));
}

void machine::impl::run_until_return(uint16_t ss, uint16_t sp) {
    for (;;) {
        step();
        if (return_hit) {
            return_hit = false;
            regs r = read_regs();
            if (r.ss != ss || r.sp != sp)
                guest_error("a guest handler returned with the stack at " + hex(r.ss, 4) + ":" +
                            hex(r.sp, 4) + " instead of " + hex(ss, 4) + ":" + hex(sp, 4));
            return;
        }
    }
}

void machine::impl::run_program() {
    for (;;) {
        step();
        if (return_hit) guest_error("the guest reached the return stub outside a call");
    }
}

// A nested guest call from host code: the registers of r, a return frame that leads to the return
// stub (with FLAGS for an interrupt), then the guest from target_cs:target_ip until it comes back.
void machine::impl::nested(uint16_t target_cs, uint16_t target_ip, bool push_flags, regs& r) {
    if (in_hook) throw failure("guest code cannot run from inside the doorbell handler");
    cpu_state saved = save();
    struct guard {
        impl& p;
        uint16_t own_sp;
        size_t watched_calls;
        ~guard() {
            p.depth--;
            p.own_sp = own_sp;
            watch_unwind(p, watched_calls);
        }
    } g{*this, own_sp, watch.calls.size()};
    if (depth == 0 && !program_running) start_budget();
    depth++;
    if (r.ss == 0 && r.sp == 0) {
        uint16_t start = own_sp;
        if (uint16_t(saved.ss) == OWN_STACK_SEG && uint16_t(saved.esp) < start)
            start = uint16_t(saved.esp & ~1u);
        if (start < 0xE200) guest_error("the machine's own stack is exhausted (calls nested too deep)");
        r.ss = OWN_STACK_SEG;
        r.sp = start;
        own_sp = uint16_t(start - OWN_STACK_RESERVE);
    }
    uint16_t ss = r.ss, sp = r.sp;
    if (push_flags) {
        r.sp = uint16_t(r.sp - 2);
        m.wr16(r.ss, r.sp, r.flags);
    }
    r.sp = uint16_t(r.sp - 2);
    m.wr16(r.ss, r.sp, uint16_t(return_stub >> 16));
    r.sp = uint16_t(r.sp - 2);
    m.wr16(r.ss, r.sp, uint16_t(return_stub));
    regs start = r;
    start.cs = target_cs;
    start.ip = target_ip;
    if (push_flags) start.flags = uint16_t(start.flags & ~(FLAG_IF | FLAG_TF));
    write_regs(start);
    try {
        run_until_return(ss, sp);
    } catch (...) {
        restore(saved);
        throw;
    }
    r = read_regs();
    restore(saved);
}

// ---- machine: construction and the CPU-level interface ----

machine::machine(config cfg) : p_(std::make_unique<impl>(*this, std::move(cfg))) {
    impl& p = *p_;
    p.return_stub = p.make_stub({stub::RETURN, {}}, 0xF4);
    p.start_budget();
    // CPU at rest: the shell's segments, interrupts enabled.
    regs r{};
    r.cs = r.ds = r.es = r.ss = SHELL_PSP;
    r.sp = OWN_STACK_TOP;
    r.ip = 0;
    r.flags = FLAG_IF;
    p.write_regs(r);
    bios_install(*this);
    p.dos = std::make_unique<dos_kernel>(*this);
    host_install(*this);
    command_install(*this);
    batch_install(*this);
    dos_files_install(*this, *p.dos);
    dos_memory_install(*this, *p.dos);
    dos_exec_install(*this, *p.dos);
    shell_install(*this);
    trace_install(*this);
    if (!p.cfg.keys.empty()) queue_keys(p.cfg.keys);
    if (p.cfg.booting()) boot_install(*this);
    serial_install(*this);
    pci_install(*this);
    net_install(*this);
    if (p.cfg.timeout > 0)
        p.deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(p.cfg.timeout));
}

machine::~machine() { p_->log_stack_use(); }

const config& machine::cfg() const { return p_->cfg; }
machine::impl& machine::internals() { return *p_; }
uint8_t* machine::mem() { return p_->mem; }

// Addresses wrap at 1 MiB, as on a CPU without the A20 line.
uint8_t machine::rd8(uint16_t seg, uint16_t off) { return p_->mem[linear(seg, off) & 0xFFFFF]; }
uint16_t machine::rd16(uint16_t seg, uint16_t off) {
    return uint16_t(rd8(seg, off) | rd8(seg, uint16_t(off + 1)) << 8);
}
uint32_t machine::rd32(uint16_t seg, uint16_t off) {
    return rd16(seg, off) | uint32_t(rd16(seg, uint16_t(off + 2))) << 16;
}
void machine::wr8(uint16_t seg, uint16_t off, uint8_t v) { p_->mem[linear(seg, off) & 0xFFFFF] = v; }
void machine::wr16(uint16_t seg, uint16_t off, uint16_t v) {
    wr8(seg, off, uint8_t(v));
    wr8(seg, uint16_t(off + 1), uint8_t(v >> 8));
}
void machine::wr32(uint16_t seg, uint16_t off, uint32_t v) {
    wr16(seg, off, uint16_t(v));
    wr16(seg, uint16_t(off + 2), uint16_t(v >> 16));
}
void machine::write(uint16_t seg, uint16_t off, const void* data, size_t n) {
    auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) wr8(seg, uint16_t(off + i), b[i]);
}
std::string machine::read_asciiz(uint16_t seg, uint16_t off, size_t max) {
    std::string s;
    for (size_t i = 0; i < max; i++) {
        uint8_t c = rd8(seg, uint16_t(off + i));
        if (!c) break;
        s += char(c);
    }
    return s;
}
void machine::write_asciiz(uint16_t seg, uint16_t off, std::string_view text) {
    write(seg, off, text.data(), text.size());
    wr8(seg, uint16_t(off + text.size()), 0);
}

// Only the range: flushing the whole translation cache costs Unicorn about a second.
void machine::code_changed(uint16_t seg, uint16_t off, uint32_t size) {
    uint32_t begin = linear(seg, off);
    uc_ctl_remove_cache(p_->uc, begin, std::min<uint64_t>(uint64_t(begin) + size, 0x100000));
}

void machine::interrupt(uint8_t n, regs& r) {
    guest_trace* t = p_->tracer.get();
    trace_scope traced(t, t ? t->begin(n, r, true) : trace_call{});
    if (t) t->host_entry = linear(rd16(0, uint16_t(n * 4 + 2)), rd16(0, uint16_t(n * 4)));
    try {
        p_->nested(rd16(0, uint16_t(n * 4 + 2)), rd16(0, uint16_t(n * 4)), true, r);
        traced.done(r, r.flags & FLAG_CF);
    } catch (const program_exit&) {
        if (p_->program_running) throw;
        throw failure("a guest call ended a program, but no program is running");
    }
}

void machine::far_call(uint16_t seg, uint16_t off, regs& r) {
    guest_trace* t = p_->tracer.get();
    trace_scope traced(t, {}); // counted in the depth, not traced
    if (t) t->host_entry = linear(seg, off);
    try {
        p_->nested(seg, off, false, r);
    } catch (const program_exit&) {
        if (p_->program_running) throw;
        throw failure("a guest call ended a program, but no program is running");
    }
}

uint32_t machine::add_service(stub_kind kind, service fn) {
    return p_->make_stub({kind == stub_kind::IRET ? stub::IRET : stub::RETF, std::move(fn)},
                         kind == stub_kind::IRET ? 0xCF : 0xCB);
}

uint32_t machine::add_trap(service fn) { return p_->make_stub({stub::TRAP, std::move(fn)}, 0xF4); }

uint32_t machine::vector(uint8_t n) {
    return uint32_t(rd16(0, uint16_t(n * 4 + 2))) << 16 | rd16(0, uint16_t(n * 4));
}

void machine::set_vector(uint8_t n, uint32_t seg_off) {
    wr16(0, uint16_t(n * 4), uint16_t(seg_off));
    wr16(0, uint16_t(n * 4 + 2), uint16_t(seg_off >> 16));
}

void machine::set_frame_carry(const regs& r, bool carry) {
    uint16_t f = rd16(r.ss, uint16_t(r.sp + 4));
    wr16(r.ss, uint16_t(r.sp + 4), carry ? uint16_t(f | FLAG_CF) : uint16_t(f & ~FLAG_CF));
}

void machine::set_frame_zero(const regs& r, bool zero) {
    uint16_t f = rd16(r.ss, uint16_t(r.sp + 4));
    wr16(r.ss, uint16_t(r.sp + 4), zero ? uint16_t(f | FLAG_ZF) : uint16_t(f & ~FLAG_ZF));
}

uint64_t machine::instructions() const { return p_->vtime; }

void machine::timer_interrupts(bool on) {
    p_->timer_irq = on;
    p_->tick_pending = false;
}

void machine::advance_to_next_tick() {
    impl& p = *p_;
    p.vtime = p.next_tick;
    p.tick();
}

uint32_t machine::ticks() const {
    const uint8_t* t = p_->mem + 0x400 + BDA_TICKS;
    return uint32_t(t[0] | t[1] << 8 | t[2] << 16) | uint32_t(t[3]) << 24;
}

namespace {

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_days(int year, int month) {
    static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return len[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
}

// Days from 1 January 1980 to the given date.
int64_t days_since_1980(int y, int mo, int d) {
    int64_t days = d - 1;
    for (int i = 1980; i < y; i++) days += leap_year(i) ? 366 : 365;
    for (int i = 1; i < mo; i++) days += month_days(y, i);
    return days;
}

} // namespace

// Seconds since 1 January 1980 of the virtual clock: its start, the ticks since, and what DOS's
// set date and set time moved it by.
int64_t machine::impl::clock_seconds() const {
    int64_t start = days_since_1980(CLOCK_YEAR, CLOCK_MONTH, CLOCK_DAY) * 86400;
    return start + int64_t(elapsed_ticks * 65536 / 1193180) + clock_shift;
}

uint32_t machine::dos_now() const {
    int64_t seconds = p_->clock_seconds();
    int64_t days = seconds / 86400;
    uint32_t s = uint32_t(seconds % 86400);
    int y = 1980, mo = 1;
    while (days >= (leap_year(y) ? 366 : 365)) days -= leap_year(y++) ? 366 : 365;
    while (days >= month_days(y, mo)) days -= month_days(y, mo++);
    int d = int(days) + 1;
    uint16_t date = uint16_t((y - 1980) << 9 | mo << 5 | d);
    uint16_t time = uint16_t((s / 3600) << 11 | (s / 60 % 60) << 5 | (s % 60) / 2);
    return uint32_t(date) << 16 | time;
}

bool machine::set_dos_clock(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1 || day > month_days(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    int64_t want = days_since_1980(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    p_->clock_shift += want - p_->clock_seconds();
    return true;
}

} // namespace vpc

namespace vpc {

dos_kernel& machine::dos() { return *p_->dos; }
const std::vector<regs>& machine::int2f_calls() const { return p_->int2f_log; }
void machine::clear_int2f_calls() { p_->int2f_log.clear(); }

} // namespace vpc
