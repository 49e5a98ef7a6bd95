#include "tests/files/fake_pc.h"

#include <stdexcept>

#include "platform/native/native.h"

namespace files_test {

namespace {

const uint16_t FLAG_ZF = 0x0040;

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}

fake_pc& pc_of(void* ctx) { return *static_cast<fake_pc*>(ctx); }

uint16_t rd16(fake_pc& pc, uint16_t seg, uint16_t off) {
    uint32_t a = ((uint32_t)seg << 4) + off;
    return (uint16_t)(pc.mem[a] | pc.mem[a + 1] << 8);
}

void interrupt(void* ctx, uint8_t n, native_cpu* r) {
    fake_pc& pc = pc_of(ctx);
    uint8_t ah = (uint8_t)(r->ax >> 8);
    switch (n) {
    case 0x08:
        put32(&pc.mem[0x46C], get32(&pc.mem[0x46C]) + 1);
        return;
    case 0x10:
        if (ah == 0x0E)
            pc.screen += (char)(uint8_t)r->ax;
        return;
    case 0x16:
        if (ah == 0x01) {
            r->flags |= FLAG_ZF;            // no key waiting: key_wait's drain ends at once
        } else {
            pc.key_waits++;
            r->ax = 0x1C0D;
        }
        return;
    case 0x2F:
        if (r->ax == 0x120D) {
            r->ax = (uint16_t)(pc.now >> 16);
            r->dx = (uint16_t)pc.now;
            return;
        }
        if (r->ax == 0x1206) {
            uint16_t ax_value = rd16(pc, r->ss, r->sp);
            uint8_t action = pc.crit_error ? pc.crit_error(ax_value, r->di) : 3;
            r->ax = (uint16_t)((r->ax & 0xFF00) | action);
            return;
        }
        throw std::logic_error("fake PC: unexpected INT 2Fh");
    default:
        throw std::logic_error("fake PC: unexpected interrupt");
    }
}

void far_call(void*, uint16_t, uint16_t, native_cpu*) { throw std::logic_error("fake PC: unexpected far call"); }

void port_out(void* ctx, uint16_t port, uint8_t value) {
    fake_pc& pc = pc_of(ctx);
    if (port != 0xFCE0 || value != 3)
        throw std::logic_error("fake PC: unexpected port write");
    request rq = read_request(pc.window());
    pc.requests.push_back(rq);
    reply rp = pc.host_fn ? pc.host_fn(rq) : reply::error(1);
    write_reply(pc.window(), rp);
}

void terminate(void*, uint8_t, int, uint16_t) { throw std::logic_error("fake PC: unexpected terminate"); }

uint32_t trap(void*, void (*)(void*, native_cpu*), void*) { return 0xF0000100; }

}  // namespace

fake_pc::fake_pc() : mem(1 << 20) {
    host.ctx = this;
    host.mem = mem.data();
    host.psp = 0x1000;
    host.scratch_seg = 0x2000;
    host.scratch_size = 0x4000;
    host.interrupt = interrupt;
    host.far_call = far_call;
    host.port_out = port_out;
    host.terminate = terminate;
    host.trap = trap;
    native_bind(&host);
}

fake_pc::~fake_pc() { native_bind(nullptr); }

std::vector<uint32_t> fake_pc::codes() const {
    std::vector<uint32_t> v;
    for (const request& r : requests)
        v.push_back(r.code);
    return v;
}

}  // namespace files_test
