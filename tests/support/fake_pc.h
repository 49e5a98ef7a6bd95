// A small stand-in for the virtual PC, for tests that link the redirector's native objects and
// call its functions directly: guest memory, the BIOS teletype, keyboard and timer tick, DOS's
// list of lists, date and time and critical-error services, the doorbell port and a trap, with
// everything the program does recorded. A scripted host (host_script.h) or the real host file
// server answers the doorbell.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/native/native.h"

struct fake_exit {
    uint8_t code;
    bool keep;
    uint16_t paras;
};
struct fake_no_key {};  // the program waits for a key nobody will press
struct fake_runaway {}; // the program keeps calling and never ends

struct fake_pc {
    static constexpr uint16_t PSP = 0x1000;
    static constexpr uint16_t SCRATCH = 0x2000;
    static constexpr uint16_t DOS_SEG = 0x0070;
    static constexpr uint32_t WINDOW = 0xF5000;

    std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 20);
    native_host host{};
    std::string screen;         // what INT 10h AH=0Eh wrote
    std::deque<uint16_t> typed; // keys already waiting in the BIOS buffer
    std::deque<uint16_t> later; // keys pressed while the program waits
    int key_waits = 0;          // reads that had to wait for a key
    int idle_calls = 0;         // INT 28h calls (the idle step)
    int ticks_every = 1;        // the tick count moves on every n-th of them
    uint32_t now = 0x00210000;  // date << 16 | time for INT 2Fh AX=120Dh
    // INT 2Fh AX=1206h: the AX value DOS hands INT 24h and the error code; gives the action
    // (3, fail, when unset).
    std::function<uint8_t(uint16_t ax, uint16_t code)> crit_error;
    int doorbells = 0;
    std::vector<std::pair<uint16_t, uint8_t>> ports;
    std::function<void(uint8_t* window)> on_doorbell;
    std::vector<native_cpu> interrupts; // every INT the program issued, as issued
    void (*trap_fn)(void*, native_cpu*) = nullptr;
    void* trap_user = nullptr;

    fake_pc();
    ~fake_pc();
    fake_pc(const fake_pc&) = delete;
    fake_pc& operator=(const fake_pc&) = delete;

    uint8_t* window() { return &mem[WINDOW]; }
    uint8_t* at(uint16_t seg, uint16_t off) { return &mem[((uint32_t)seg << 4) + off]; }
    // A NUL-terminated text placed in guest memory, as a caller hands it over in ES:DI.
    far_ptr put_text(uint16_t seg, uint16_t off, const std::string& s) {
        std::memcpy(at(seg, off), s.c_str(), s.size() + 1);
        return far_make(seg, off);
    }
    uint16_t rd16(uint16_t seg, uint16_t off) { return (uint16_t)(at(seg, off)[0] | at(seg, off)[1] << 8); }
    void wr16(uint16_t seg, uint16_t off, uint16_t v) {
        at(seg, off)[0] = (uint8_t)v;
        at(seg, off)[1] = (uint8_t)(v >> 8);
    }
    uint32_t ticks();
    void clear() {
        screen.clear();
        key_waits = 0;
    } // forget what was shown and waited for
};
