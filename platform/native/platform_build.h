// Native build of the platform types: the program runs on the host against the virtual PC's
// guest memory. A far pointer is either a guest address (host == nullptr) or an address in the
// program's own near data, which lives in host memory (host != nullptr).
//
// Near data: far_near(p) gives {off 8000h, seg 0, host p - 8000h} and the byte it designates is
// host + seg * 16 + off, so that far_add (also with a wrapping "negative" count) and far_norm
// work on near data as they do in real mode. far_bits of near data is therefore not a DS:offset
// pair; it is only good for printing and for comparing pointers into the same object.
#pragma once
#include <stdint.h>

struct far_ptr {
    uint16_t off;
    uint16_t seg;
    uint8_t* host;
};

// The offset that far_near starts from: room for far_add to step back as well as forward.
const uint16_t NEAR_BIAS = 0x8000;

constexpr far_ptr far_make(uint16_t seg, uint16_t off) { return far_ptr{off, seg, nullptr}; }

// One argument cell of the resident formatter: it must hold a whole host pointer here.
typedef uintptr_t msg_word;
inline far_ptr far_near(const void* p) {
    if (!p) return far_ptr{0, 0, nullptr};
    return far_ptr{NEAR_BIAS, 0, reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p) - NEAR_BIAS)};
}
inline far_ptr far_add(far_ptr p, uint16_t n) { return far_ptr{(uint16_t)(p.off + n), p.seg, p.host}; }
inline far_ptr far_norm(far_ptr p) {
    return far_ptr{(uint16_t)(p.off & 15), (uint16_t)(p.seg + (p.off >> 4)), p.host};
}
inline bool far_is_null(far_ptr p) { return !p.host && p.off == 0 && p.seg == 0; }
inline uint32_t far_bits(far_ptr p) { return (uint32_t)p.seg << 16 | p.off; }

uint8_t far_rd8(far_ptr p);
uint16_t far_rd16(far_ptr p);
uint32_t far_rd32(far_ptr p);
far_ptr far_rdptr(far_ptr p);
void far_wr8(far_ptr p, uint8_t v);
void far_wr16(far_ptr p, uint16_t v);
void far_wr32(far_ptr p, uint32_t v);
void far_wrptr(far_ptr at, far_ptr v);
// A field at a constant displacement D (the real-mode build folds it into the move).
template <uint16_t D> inline uint8_t far_rd8_at(far_ptr p) { return far_rd8(far_add(p, D)); }
template <uint16_t D> inline uint16_t far_rd16_at(far_ptr p) { return far_rd16(far_add(p, D)); }
template <uint16_t D> inline uint32_t far_rd32_at(far_ptr p) { return far_rd32(far_add(p, D)); }
template <uint16_t D> inline far_ptr far_rdptr_at(far_ptr p) { return far_rdptr(far_add(p, D)); }
template <uint16_t D> inline void far_wr8_at(far_ptr p, uint8_t v) { far_wr8(far_add(p, D), v); }
template <uint16_t D> inline void far_wr16_at(far_ptr p, uint16_t v) { far_wr16(far_add(p, D), v); }
template <uint16_t D> inline void far_wr32_at(far_ptr p, uint32_t v) { far_wr32(far_add(p, D), v); }
template <uint16_t D> inline void far_wrptr_at(far_ptr p, far_ptr v) { far_wrptr(far_add(p, D), v); }
void far_copy(far_ptr dst, far_ptr src, uint16_t n);

// The INT 2Fh entry's control block, with the fields of the real-mode one (platform/native's
// entry code defines it).
struct entry_vars_t {
    uint8_t busy_count;
    uint8_t error_flag;
    uint8_t enabled_flag;
    far_ptr caller_stack;
    far_ptr own_stack;
    far_ptr prev_int2f;
    uint16_t chain_result;
    far_ptr error_message;
    uint16_t message_code;
};
extern entry_vars_t entry_vars;
