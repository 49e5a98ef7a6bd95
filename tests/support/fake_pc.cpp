#include "tests/support/fake_pc.h"

#include <cstring>

namespace {

const uint16_t FLAG_ZF = 0x0040;

fake_pc* self(void* ctx) { return static_cast<fake_pc*>(ctx); }

void fake_interrupt(void* ctx, uint8_t n, native_cpu* r) {
    fake_pc* pc = self(ctx);
    if (pc->interrupts.size() > 100000) throw fake_runaway{};
    pc->interrupts.push_back(*r);
    uint8_t ah = (uint8_t)(r->ax >> 8);
    switch (n) {
    case 0x28: {
        if (++pc->idle_calls % pc->ticks_every == 0) {
            uint32_t t = pc->ticks() + 1;
            std::memcpy(&pc->mem[0x46C], &t, 4);
        }
        break;
    }
    case 0x10:
        if (ah == 0x0E) pc->screen += (char)(uint8_t)r->ax;
        break;
    case 0x16:
        if (ah == 0x01) {
            if (pc->typed.empty()) {
                r->flags |= FLAG_ZF;
            } else {
                r->flags &= (uint16_t)~FLAG_ZF;
                r->ax = pc->typed.front();
            }
        } else if (ah == 0x00) {
            if (!pc->typed.empty()) {
                r->ax = pc->typed.front();
                pc->typed.pop_front();
            } else if (!pc->later.empty()) {
                pc->key_waits++;
                r->ax = pc->later.front();
                pc->later.pop_front();
            } else {
                throw fake_no_key{};
            }
        }
        break;
    case 0x21:
        if (ah == 0x52) {
            r->es = fake_pc::DOS_SEG;
            r->bx = 0x26;
        }
        break;
    case 0x2F:
        if (r->ax == 0x120D) {
            r->ax = (uint16_t)(pc->now >> 16);
            r->dx = (uint16_t)pc->now;
        } else if (r->ax == 0x1206) {
            uint16_t ax_value = pc->rd16(r->ss, r->sp);
            // A copy runs: a handler may replace pc->crit_error for the prompts nested in it.
            auto handler = pc->crit_error;
            uint8_t action = handler ? handler(ax_value, r->di) : 3;
            r->ax = (uint16_t)((r->ax & 0xFF00) | action);
        }
        break;
    default: break;
    }
}

void fake_far_call(void*, uint16_t, uint16_t, native_cpu*) {}

void fake_port_out(void* ctx, uint16_t port, uint8_t value) {
    fake_pc* pc = self(ctx);
    pc->ports.push_back({port, value});
    if (port == 0xFCE0 && value == 3) {
        pc->doorbells++;
        if (pc->on_doorbell) pc->on_doorbell(pc->window());
    }
}

void fake_terminate(void*, uint8_t code, int keep, uint16_t paras) {
    throw fake_exit{code, keep != 0, paras};
}

uint32_t fake_trap(void* ctx, void (*fn)(void*, native_cpu*), void* user) {
    fake_pc* pc = self(ctx);
    pc->trap_fn = fn;
    pc->trap_user = user;
    return 0xF000u << 16 | 0x0100;
}

} // namespace

fake_pc::fake_pc() {
    host.ctx = this;
    host.mem = mem.data();
    host.psp = PSP;
    host.scratch_seg = SCRATCH;
    host.scratch_size = 0x4000;
    host.interrupt = fake_interrupt;
    host.far_call = fake_far_call;
    host.port_out = fake_port_out;
    host.terminate = fake_terminate;
    host.trap = fake_trap;
    mem[(uint32_t)DOS_SEG << 4] = 0xE9;
    native_bind(&host);
}

fake_pc::~fake_pc() { native_bind(nullptr); }

uint32_t fake_pc::ticks() {
    uint32_t t;
    std::memcpy(&t, &mem[0x46C], 4);
    return t;
}
