// A native program module for the virtual PC's tests: it uses every native_host service directly.
// It prints how often this copy of the module has been started (always 0 for a fresh copy) and
// its command tail, hooks INT 60h with a trap that counts its calls, rings the doorbell, and ends
// with return code 5, or stays resident when its tail is " keep". With the tail " uart" it only
// writes and reads UART registers and ends.
#include <cstdio>
#include <cstring>

#include "platform/native/native_host.h"

namespace {

const native_host* host;
int starts = 0;
uint16_t calls = 0;

uint16_t rd16(uint16_t seg, uint16_t off) {
    uint32_t a = (uint32_t(seg) << 4) + off;
    return uint16_t(host->mem[a] | host->mem[a + 1] << 8);
}

// INT 60h: AX = A000h + the number of earlier calls, then an interrupt return.
void int60(void*, native_cpu* c) {
    c->ax = uint16_t(0xA000 + calls++);
    c->ip = rd16(c->ss, c->sp);
    c->cs = rd16(c->ss, uint16_t(c->sp + 2));
    c->flags = rd16(c->ss, uint16_t(c->sp + 4));
    c->sp = uint16_t(c->sp + 6);
}

void print(const char* text) {
    uint16_t n = uint16_t(std::strlen(text));
    std::memcpy(host->mem + (uint32_t(host->scratch_seg) << 4), text, n);
    native_cpu r{};
    r.ax = 0x4000;
    r.bx = 1;
    r.cx = n;
    r.ds = host->scratch_seg;
    r.dx = 0;
    host->interrupt(host->ctx, 0x21, &r);
}

} // namespace

extern "C" void native_program_start(const native_host* h) {
    host = h;
    const uint8_t* psp = h->mem + (uint32_t(h->psp) << 4);
    char tail[128] = {};
    std::memcpy(tail, psp + 0x81, psp[0x80]);
    char line[200];
    std::snprintf(line, sizeof line, "native start %d, tail '%s', scratch %u bytes\r\n", starts++, tail,
                  unsigned(h->scratch_size));
    print(line);

    if (std::strcmp(tail, " uart") == 0) {
        // COM2's scratch register through the port services, then COM1's status (no UART there).
        h->port_out(h->ctx, 0x2FF, 0x5A);
        std::snprintf(line, sizeof line, "scratch %02X, COM1 status %02X\r\n", h->port_in(h->ctx, 0x2FF),
                      h->port_in(h->ctx, 0x3FD));
        print(line);
        h->terminate(h->ctx, 0, 0, 0);
    }

    uint32_t trap = h->trap(h->ctx, int60, nullptr);
    native_cpu v{};
    v.ax = 0x2560;
    v.ds = uint16_t(trap >> 16);
    v.dx = uint16_t(trap);
    h->interrupt(h->ctx, 0x21, &v);

    std::memcpy(h->mem + 0xF5000 + 76, "native", 7);
    h->port_out(h->ctx, 0xFCE0, 3);

    bool keep = std::strcmp(tail, " keep") == 0;
    h->terminate(h->ctx, keep ? 0 : 5, keep, keep ? 0x10 : 0);
}
