// The fake PC the native fuzz targets run the DOS programs' objects against: 1 MiB of guest
// memory, the BIOS teletype, keyboard, idle call and tick count, and a host on the doorbell whose
// every reply is read from the fuzz input. A target adds the services its program needs (DOS,
// the ROM) through the hooks.
//
// Faults the sanitizers cannot see (a write into guest memory outside what the call may write, a
// malformed request, a program that keeps calling and never ends) are reported with fail(),
// which aborts, so that libFuzzer records the input like a crash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/native/native.h"

namespace fuzz {

[[noreturn]] void fail(const char* what);

// The fuzz input, read front to back; once it is used up every read gives zeros.
struct input {
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool empty() const { return n == 0; }
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    size_t take(uint8_t* dst, size_t max); // up to max bytes; returns how many came
};

// The program ended (dos_exit, dos_keep): thrown by the terminate service.
struct exited {
    uint8_t code;
};

// A span of guest memory a call may write: `len` bytes from seg:off, the offset wrapping within
// the segment as the CPU's does.
struct span {
    uint16_t seg, off;
    uint32_t len;
};

struct pc {
    static constexpr uint16_t PSP = 0x1000;
    static constexpr uint16_t SCRATCH = 0x2000;
    static constexpr uint16_t SCRATCH_SIZE = 0x4000;
    static constexpr uint16_t WINDOW_SEG = 0xF500;
    // More guest calls than any single program run makes: a run beyond it is a run-away.
    static constexpr size_t CALLS_MAX = 200000;

    std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 20);
    std::vector<uint8_t> saved = std::vector<uint8_t>(1 << 20); // memory as the program may find it
    native_host host{};
    input in;
    size_t calls = 0; // guest calls and doorbells of this input
    size_t doorbells = 0;
    // The last reply: whether there was one, its transport code, rq_code and rq_p1.
    bool replied = false;
    uint8_t reply_ctl = 0;
    uint32_t reply_code = 0, reply_p1 = 0;
    bool check_requests = true; // every request posted must be well formed
    bool check_paths = true;    // and carry host paths of at most 80 characters

    // Hooks for the services a target provides; false (or null): not served.
    bool (*on_int)(pc&, uint8_t n, native_cpu& r) = nullptr;
    void (*on_far_call)(pc&, uint16_t seg, uint16_t off, native_cpu& r) = nullptr;
    // Called with the window after each request has been checked, before the reply is written.
    void (*on_request)(pc&, const uint8_t* window) = nullptr;

    // The INT 2Fh entry's trap, once the program has asked for one.
    void (*trap_fn)(void*, native_cpu*) = nullptr;
    void* trap_user = nullptr;

    pc();
    ~pc();
    pc(const pc&) = delete;
    pc& operator=(const pc&) = delete;

    // Everything of a fresh run: memory cleared, the counters at zero, `data` as the input.
    void reset(const uint8_t* data, size_t size);
    // Guest memory as the program sees it. The fake's own writes (what DOS, the BIOS or the
    // host put there) go through set, poke, wr16 and put, the offset wrapping within the segment.
    const uint8_t* at(uint16_t seg, uint16_t off) const {
        return &mem[(((uint32_t)seg << 4) + off) & 0xFFFFF];
    }
    void set(uint32_t linear, uint8_t v);
    void poke(uint16_t seg, uint16_t off, uint8_t v) { set(((uint32_t)seg << 4) + off, v); }
    void wr16(uint16_t seg, uint16_t off, uint16_t v);
    uint16_t rd16(uint16_t seg, uint16_t off) const;
    void put(uint16_t seg, uint16_t off, const void* src, size_t n);
    void get(void* dst, uint16_t seg, uint16_t off, size_t n) const;

    // The host's answer to the request in the window, read from the input (see fuzz_pc.cpp).
    uint8_t* window() { return &mem[(uint32_t)WINDOW_SEG << 4]; }
    void answer(uint8_t* window);

    // Fails if the program changed guest memory since the last check (or the reset) outside
    // the spans given and the places every call may write (the window, the scratch area, the
    // tick count).
    void check_writes(const std::vector<span>& allowed);
};

// An INT 2Fh call through the program's entry, as DOS makes it: the caller's stack at
// STACK_SEG:sp holds the interrupt's return frame and, above it, the word DOS pushed
// before the call. Returns the registers the caller gets back; `served` tells whether the entry
// answered the call itself rather than passing it on.
constexpr uint16_t STACK_SEG = 0x0800;
constexpr uint16_t STACK_SP = 0x0F00;
constexpr uint16_t RETURN_CS = 0x0900, RETURN_IP = 0x1234;
constexpr uint16_t PREV_CS = 0xF000, PREV_IP = 0x0200;
native_cpu int2f(pc& m, native_cpu r, uint16_t dos_word, bool* served, uint16_t sp = STACK_SP);
// The caller's stack as a span a call may write: the words pushed for calls into DOS there, and
// the frames of calls nested in a prompt, which come from deeper down that stack.
span caller_stack();

} // namespace fuzz
