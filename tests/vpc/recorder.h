// A recording redirector: a test double on INT 2Fh that logs every network-redirector call
// (AX=11xxh) with its registers, the word DOS pushed before it and the kernel fields a
// redirector reads, and answers as the test's script says. Calls it does not serve, and every
// other INT 2Fh call, go on to the handler that was there before it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace dos_test {

struct net_call {
    vpc::regs r; // the registers of the call
    uint8_t fn() const { return uint8_t(r.ax); }
    uint16_t pushed = 0;      // the word above the interrupt's return frame
    uint32_t cur_sft = 0;     // dos_cur_sft, seg << 16 | off
    uint32_t dta = 0;         // dos_dta
    uint8_t srch_attr = 0;    // dos_srch_attr
    uint16_t call_ax = 0;     // dos_call_ax
    uint16_t pid = 0;         // dos_pid
    std::string name1, name2; // the file-name buffers
    std::vector<uint8_t> sft; // the entry at dos_cur_sft (35h bytes; 3Bh on DOS 5.0)
};

// What the script answers: served or passed on; for a served call, an error code (carry set,
// AX = the code) or success (carry clear, the registers as the script left them).
struct reply {
    bool served = true;
    uint16_t error = 0;
};
inline reply pass() { return {false, 0}; }
inline reply error(uint16_t code) { return {true, code}; }

class recorder {
public:
    explicit recorder(vpc::machine& m);
    std::function<reply(const net_call&, vpc::regs&)> script; // default: success, nothing changed
    // Every other INT 2Fh call (AH is not 11h); true when it served the call.
    std::function<bool(vpc::regs&)> others;
    std::vector<net_call> calls;
    std::vector<uint8_t> functions() const; // the AL of each call, in order

    // Guest memory the script fills as a redirector fills DOS's structures.
    void sft_w8(const net_call& c, uint16_t field, uint8_t v);
    void sft_w16(const net_call& c, uint16_t field, uint16_t v);
    void sft_w32(const net_call& c, uint16_t field, uint32_t v);
    uint16_t sft_r16(const net_call& c, uint16_t field);

private:
    vpc::machine& m_;
    uint32_t prev_;
};

} // namespace dos_test
