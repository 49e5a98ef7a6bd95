#include "tests/fuzz/fuzz_pc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/window.h"

namespace fuzz {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

uint8_t input::u8() {
    if (!n) return 0;
    n--;
    return *p++;
}
// Little-endian, the low part first.
uint16_t input::u16() {
    uint16_t lo = u8();
    return (uint16_t)(lo | u8() << 8);
}
uint32_t input::u32() {
    uint32_t lo = u16();
    return lo | (uint32_t)u16() << 16;
}
size_t input::take(uint8_t* dst, size_t max) {
    size_t k = std::min(max, n);
    if (k) std::memcpy(dst, p, k);
    p += k;
    n -= k;
    return k;
}

namespace {

const uint16_t FLAG_ZF = 0x0040;
const uint8_t ERR_NO_MORE_FILES = 18;

pc& self(void* ctx) { return *static_cast<pc*>(ctx); }

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

void count_call(pc& m) {
    if (++m.calls > pc::CALLS_MAX) fail("run-away: the program keeps calling and never ends");
}

void interrupt(void* ctx, uint8_t n, native_cpu* r) {
    pc& m = self(ctx);
    count_call(m);
    if (m.on_int && m.on_int(m, n, *r)) return;
    uint8_t ah = (uint8_t)(r->ax >> 8);
    switch (n) {
    case 0x10: // the teletype: nobody reads the screen here
        if (ah != 0x0E) fail("unexpected INT 10h function");
        return;
    case 0x16: // no key is ever waiting; a key read gets Enter
        if (ah == 0x01)
            r->flags |= FLAG_ZF;
        else
            r->ax = 0x1C0D;
        return;
    case 0x28: { // the idle call: time moves on by one tick
        uint32_t t = get32(m.at(0, 0x46C)) + 1;
        for (int i = 0; i < 4; i++) m.poke(0, (uint16_t)(0x46C + i), (uint8_t)(t >> (8 * i)));
        return;
    }
    case 0x2F:
        if (r->ax == 0x120D) {
            r->ax = 0x2A21;
            r->dx = 0x6000;
            return;
        }
        if (r->ax == 0x1206) { // the critical-error prompt: Retry or Fail
            r->ax = (uint16_t)((r->ax & 0xFF00) | ((m.in.u8() & 1) ? 1 : 3));
            return;
        }
        fail("unexpected INT 2Fh function");
    default: fail("unexpected interrupt");
    }
}

void far_call(void* ctx, uint16_t seg, uint16_t off, native_cpu* r) {
    pc& m = self(ctx);
    count_call(m);
    if (!m.on_far_call) fail("unexpected far call");
    m.on_far_call(m, seg, off, *r);
}

void port_out(void* ctx, uint16_t port, uint8_t value) {
    pc& m = self(ctx);
    count_call(m);
    if (port != SRV_DOORBELL || value != SRV_DOORBELL_VALUE) fail("unexpected port write");
    m.doorbells++;
    m.answer(m.window());
}

[[noreturn]] void terminate(void*, uint8_t code, int, uint16_t) { throw exited{code}; }

uint32_t trap(void* ctx, void (*fn)(void*, native_cpu*), void* user) {
    pc& m = self(ctx);
    m.trap_fn = fn;
    m.trap_user = user;
    return (uint32_t)0xF000 << 16 | 0x0100;
}

bool is_path_request(uint32_t code) {
    switch (code) {
    case SRV_OPEN:
    case SRV_CREATE:
    case SRV_UNLINK:
    case SRV_MKDIR:
    case SRV_RMDIR:
    case SRV_CHKDIR:
    case SRV_FFIRST:
    case SRV_DISKINFO:
    case SRV_CHMOD:
    case SRV_CREATE_NEW:
    case SRV_STAT: return true;
    default: return false;
    }
}

// A text of the payload from `at`: its length, or fails when it has no NUL in the payload or is
// longer than any host path the programs send.
size_t payload_text(const pc& m, const uint8_t* payload, size_t len, size_t at) {
    const void* nul = at < len ? std::memchr(payload + at, 0, len - at) : nullptr;
    if (!nul) fail("a path request whose text has no NUL within the payload");
    size_t n = (size_t)(static_cast<const uint8_t*>(nul) - (payload + at));
    if (m.check_paths && n > 80) fail("a host path longer than 80 characters went out");
    return n;
}

// What the guest posted must be a well-formed request.
void check_request(const pc& m, const uint8_t* w) {
    if (w[0] != 1 || w[1] != 0) fail("the control area of a posted request is not 1, 0");
    const uint8_t* h = w + SRV_REQ_OFFSET;
    uint16_t len = get16(h + 4);
    if (get16(h) != 1 || len < SRV_HDRLEN || len > SRV_HDRLEN + MAXDATA)
        fail("a request header with a bad kind or length");
    size_t plen = (size_t)(len - SRV_HDRLEN);
    const uint8_t* payload = w + SRV_DATA_OFFSET;
    uint32_t code = get32(h + 16), p2 = get32(h + 24);
    size_t want = 0;
    if (is_path_request(code)) {
        want = payload_text(m, payload, plen, 0) + 1;
    } else if (code == SRV_RENAME) {
        size_t a = payload_text(m, payload, plen, 0);
        want = a + 1 + payload_text(m, payload, plen, a + 1) + 1;
    } else if (code == SRV_FNEXT) {
        want = sizeof(srv_findrec);
    } else if (code == SRV_READ || code == SRV_WRITE) {
        if (p2 > MAXDATA) fail("a transfer of more than 4096 bytes in one request");
        want = code == SRV_WRITE ? p2 : 0;
    } else if (code == SRV_SEEK || code == SRV_SETTIME) {
        want = 4;
    } else if (code == SRV_LOCK) {
        want = 8;
    } else if (code == SRV_CLOSE) {
        want = 0;
    } else {
        fail("an unknown request code went out");
    }
    if (plen != want) fail("a request whose payload length does not fit its code");
}

} // namespace

pc::pc() {
    host.ctx = this;
    host.mem = mem.data();
    host.psp = PSP;
    host.scratch_seg = SCRATCH;
    host.scratch_size = SCRATCH_SIZE;
    host.interrupt = interrupt;
    host.far_call = far_call;
    host.port_out = port_out;
    host.terminate = terminate;
    host.trap = trap;
    native_bind(&host);
}

pc::~pc() { native_bind(nullptr); }

void pc::reset(const uint8_t* data, size_t size) {
    std::memset(mem.data(), 0, mem.size());
    std::memset(saved.data(), 0, saved.size());
    in.p = data;
    in.n = size;
    calls = 0;
    doorbells = 0;
}

void pc::set(uint32_t linear, uint8_t v) {
    mem[linear & 0xFFFFF] = v;
    saved[linear & 0xFFFFF] = v;
}

void pc::wr16(uint16_t seg, uint16_t off, uint16_t v) {
    poke(seg, off, (uint8_t)v);
    poke(seg, (uint16_t)(off + 1), (uint8_t)(v >> 8));
}

uint16_t pc::rd16(uint16_t seg, uint16_t off) const {
    return (uint16_t)(*at(seg, off) | *at(seg, (uint16_t)(off + 1)) << 8);
}

void pc::put(uint16_t seg, uint16_t off, const void* src, size_t n) {
    for (size_t i = 0; i < n; i++) poke(seg, (uint16_t)(off + i), static_cast<const uint8_t*>(src)[i]);
}

void pc::get(void* dst, uint16_t seg, uint16_t off, size_t n) const {
    for (size_t i = 0; i < n; i++) static_cast<uint8_t*>(dst)[i] = *at(seg, (uint16_t)(off + i));
}

// The reply, from the input. Its first byte b chooses the kind (b & 3):
//   0  success: rq_p1 a u16, the payload length a u8 (with b & 4 a u16, at most 4096), then the
//      payload bytes; rq_len 28 + that length
//   1  failure: rq_code 1, rq_p1 a u8 (with b & 4 a u16), no payload
//   2  anything: ctl_code a u8, rq_len a u16, rq_code, rq_p1, rq_p2 u32 each, then a u16 count
//      (at most 4096) of payload bytes, whatever rq_len says
//   3  no reply at all: the guest's wait runs out
// Once the input is used up every request fails with error 18 (no more files), which ends
// every loop of requests the programs make.
void pc::answer(uint8_t* w) {
    if (check_requests) check_request(*this, w);
    if (on_request) on_request(*this, w);
    uint8_t* h = w + SRV_REQ_OFFSET;
    uint8_t* payload = w + SRV_DATA_OFFSET;
    uint8_t ctl_code = 0;
    uint16_t len = SRV_HDRLEN;
    uint32_t code = 1, p1 = ERR_NO_MORE_FILES, p2 = 0;
    if (!in.empty()) {
        uint8_t b = in.u8();
        size_t n = 0;
        switch (b & 3) {
        case 0:
            code = 0;
            p1 = in.u16();
            n = (b & 4) ? in.u16() % (MAXDATA + 1) : in.u8();
            len = (uint16_t)(SRV_HDRLEN + n);
            break;
        case 1:
            code = 1;
            p1 = (b & 4) ? in.u16() : in.u8();
            break;
        case 2:
            ctl_code = in.u8();
            len = in.u16();
            code = in.u32();
            p1 = in.u32();
            p2 = in.u32();
            n = in.u16() % (MAXDATA + 1);
            break;
        default: replied = false; return;
        }
        std::memset(payload, 0, n);
        in.take(payload, n);
    }
    replied = true;
    reply_ctl = ctl_code;
    reply_code = code;
    reply_p1 = p1;
    put16(h + 4, len);
    put32(h + 16, code);
    put32(h + 20, p1);
    put32(h + 24, p2);
    w[0] = ctl_code;
    w[1] = 1;
}

void pc::check_writes(const std::vector<span>& allowed) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // linear [from, to)
    auto add_linear = [&ranges](uint32_t from, uint32_t len) {
        from &= 0xFFFFF; // beyond 1 MiB the address wraps
        uint32_t first = std::min<uint32_t>(len, 0x100000 - from);
        ranges.push_back({from, from + first});
        if (len > first) ranges.push_back({0, len - first});
    };
    auto add = [&add_linear](const span& s) {
        uint32_t base = (uint32_t)s.seg << 4;
        uint32_t len = std::min<uint32_t>(s.len, 0x10000);
        uint32_t first = std::min<uint32_t>(len, 0x10000u - s.off);
        add_linear(base + s.off, first);
        if (len > first) // the part that wrapped to offset 0
            add_linear(base, len - first);
    };
    for (const span& s : allowed) add(s);
    add({WINDOW_SEG, 0, SRV_WINDOW_MIN});
    add({SCRATCH, 0, SCRATCH_SIZE});
    add({0, 0x46C, 4});
    std::sort(ranges.begin(), ranges.end());
    uint32_t at = 0;
    auto compare_to = [&](uint32_t end) {
        if (at < end && std::memcmp(&mem[at], &saved[at], end - at) != 0) {
            uint32_t a = at;
            while (mem[a] == saved[a]) a++;
            std::fprintf(stderr, "fuzz: guest memory at %05X changed from %02X to %02X\n", a, saved[a],
                         mem[a]);
            fail("a write outside what the call may write");
        }
    };
    for (const auto& r : ranges) {
        compare_to(r.first);
        at = std::max(at, r.second);
    }
    compare_to((uint32_t)mem.size());
    for (const auto& r : ranges) // what the next check starts from
        std::memcpy(&saved[r.first], &mem[r.first], r.second - r.first);
}

native_cpu int2f(pc& m, native_cpu r, uint16_t dos_word, bool* served, uint16_t sp) {
    if (!m.trap_fn) fail("the program has no INT 2Fh entry");
    m.wr16(STACK_SEG, sp, RETURN_IP);
    m.wr16(STACK_SEG, (uint16_t)(sp + 2), RETURN_CS);
    m.wr16(STACK_SEG, (uint16_t)(sp + 4), r.flags);
    m.wr16(STACK_SEG, (uint16_t)(sp + 6), dos_word);
    r.ss = STACK_SEG;
    r.sp = sp;
    r.cs = 0xF000;
    r.ip = 0x0100;
    m.trap_fn(m.trap_user, &r);
    *served = !(r.cs == PREV_CS && r.ip == PREV_IP);
    // Served: back to the caller past the return frame. Passed on: the stack exactly as it came.
    if (*served ? (r.cs != RETURN_CS || r.ip != RETURN_IP || r.ss != STACK_SEG || r.sp != (uint16_t)(sp + 6))
                : (r.ss != STACK_SEG || r.sp != sp))
        fail("the INT 2Fh entry left the caller with a wrong stack or return address");
    return r;
}

span caller_stack() { return span{STACK_SEG, STACK_SP - 0x200, 0x200 + 8}; }

} // namespace fuzz
