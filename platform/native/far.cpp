// Far memory in the native build: guest memory of the bound virtual PC, or near data.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/native/native.h"

const native_host* host_ctx = nullptr;

void native_bind(const native_host* host) { host_ctx = host; }

uint8_t* native_addr(far_ptr p) {
    uint32_t linear = ((uint32_t)p.seg << 4) + p.off;
    if (p.host) return p.host + linear;
    return host_ctx->mem + (linear & 0xFFFFF);
}

// Multi-byte accesses go byte by byte, each byte's offset wrapping within the segment.
uint8_t far_rd8(far_ptr p) { return *native_addr(p); }
uint16_t far_rd16(far_ptr p) { return (uint16_t)(far_rd8(p) | far_rd8(far_add(p, 1)) << 8); }
uint32_t far_rd32(far_ptr p) { return far_rd16(p) | (uint32_t)far_rd16(far_add(p, 2)) << 16; }

far_ptr far_rdptr(far_ptr p) { return far_make(far_rd16(far_add(p, 2)), far_rd16(p)); }

void far_wr8(far_ptr p, uint8_t v) { *native_addr(p) = v; }
void far_wr16(far_ptr p, uint16_t v) {
    far_wr8(p, (uint8_t)v);
    far_wr8(far_add(p, 1), (uint8_t)(v >> 8));
}
void far_wr32(far_ptr p, uint32_t v) {
    far_wr16(p, (uint16_t)v);
    far_wr16(far_add(p, 2), (uint16_t)(v >> 16));
}

void far_wrptr(far_ptr at, far_ptr v) {
    // A stored far pointer is four bytes of guest form; near data of the native program has no
    // such form, and storing one would leave a pointer that designates something else.
    if (v.host) {
        std::fprintf(stderr, "far_wrptr: a pointer to native near data cannot be stored\n");
        std::abort();
    }
    far_wr16(at, v.off);
    far_wr16(far_add(at, 2), v.seg);
}

// True when the n bytes from p lie in one piece of memory: no offset wraps within the segment,
// and a guest address does not wrap at 1 MiB.
static bool contiguous(far_ptr p, uint16_t n) {
    if ((uint32_t)p.off + n > 0x10000) return false;
    return p.host || ((uint32_t)p.seg << 4) + p.off + n <= 0x100000;
}

void far_copy(far_ptr dst, far_ptr src, uint16_t n) {
    // Forward, byte by byte, like rep movsb: an overlapping copy to a higher address repeats
    // the leading bytes. Where that cannot show, one memmove does the same (the bulk of every
    // transfer through the window).
    if (contiguous(dst, n) && contiguous(src, n)) {
        uint8_t* d = native_addr(dst);
        const uint8_t* s = native_addr(src);
        if (!(d > s && d < s + n)) {
            std::memmove(d, s, n);
            return;
        }
    }
    for (uint16_t i = 0; i < n; ++i) far_wr8(far_add(dst, i), far_rd8(far_add(src, i)));
}
