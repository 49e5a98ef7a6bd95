// A small stand-in for the virtual PC, for tests that link the redirector's native objects and
// call the file operations and the FCB cache directly: guest memory, the BIOS teletype and
// keyboard, the timer, DOS's date/time and critical-error services, and a scripted host on the
// doorbell.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/native/native_host.h"
#include "tests/files/wire.h"

namespace files_test {

struct fake_pc {
    fake_pc();
    ~fake_pc();
    fake_pc(const fake_pc&) = delete;
    fake_pc& operator=(const fake_pc&) = delete;

    std::vector<uint8_t> mem;
    native_host host{};
    std::string screen;                          // what went through INT 10h AH=0Eh
    int key_waits = 0;                           // keys read with INT 16h AH=00h
    uint32_t now = 0x00210000;                   // date << 16 | time for INT 2Fh AX=120Dh
    // INT 2Fh AX=1206h: the AX value DOS hands INT 24h and the error code; gives the action.
    std::function<uint8_t(uint16_t ax, uint16_t code)> crit_error;
    // The host: every request posted goes here.
    std::function<reply(const request&)> host_fn;
    std::vector<request> requests;               // everything posted, in order

    uint8_t* window() { return mem.data() + 0xF5000; }
    std::vector<uint32_t> codes() const;         // the request codes posted, in order
    void clear() { requests.clear(); screen.clear(); key_waits = 0; }
};

}  // namespace files_test
