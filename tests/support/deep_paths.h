// The host and DOS's side of the calls that reach deepest into BRIDGE's own stack: a host that
// answers every request in a plain way, collects the output written to host file id 1 and can
// leave chosen requests unanswered or refuse opens with a sharing violation; and DOS's names, a
// file table entry and the find area for each call. Used by the stack tests and the resident
// benchmark.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace deep {

const uint16_t BUF_SEG = 0x8000; // guest memory of the caller's own: find area, paths
const uint32_t NOBODY = 0;       // no request code is left unanswered

struct deep_paths {
    vpc::machine& m;
    std::string to_host;           // everything written to host file id 1
    bool drop_next_output = false; // the next write to id 1 is never answered
    uint32_t drop_next = NOBODY;   // the next request of this code is never answered
    bool share_violation = false;  // opens fail with error 32
    bool finds = false;            // a search finds one file, A.TXT; else none

    explicit deep_paths(vpc::machine& machine) : m(machine) {
        m.on_doorbell([this](uint8_t* w, size_t) { answer(w); });
    }
    void answer(uint8_t* w) {
        uint32_t code, p1, p2;
        std::memcpy(&code, w + 64, 4);
        std::memcpy(&p1, w + 68, 4);
        std::memcpy(&p2, w + 72, 4);
        uint32_t status = 0, result = 0;
        uint16_t len = 28;
        if (code == 13 && p1 == 1 && drop_next_output) {
            drop_next_output = false;
            return;
        }
        if (code != NOBODY && code == drop_next) {
            drop_next = NOBODY;
            return;
        }
        if (code == 13 && p1 == 1) {
            to_host += (char)w[76];
            result = 1;
        } else if (code == 13) {
            result = p2;
        } else if (code == 1 && share_violation) {
            status = 1;
            result = 32;
        } else if (code == 14) {
            len = 32;
        } else if (code == 98) {
            std::memset(w + 76, 0, 28);
            len = 56;
        } else if (code == 9 && finds) {
            std::memset(w + 76, 0, 52);
            std::strcpy((char*)w + 76 + 30, "A.TXT");
            len = 28 + 52;
        } else if (code == 9 || code == 10) {
            status = 1;
            result = 18;
        } else {
            result = 9;
        }
        std::memcpy(w + 52, &len, 2);
        std::memcpy(w + 64, &status, 4);
        std::memcpy(w + 68, &result, 4);
        w[0] = 0;
        w[1] = 1;
    }
    uint16_t sft(int index = 30) { return m.dos().sft_entry((uint16_t)index); }
    // DOS's names, a file table entry of the given mode (the current one) and the find area.
    void setup(uint16_t mode, int index = 30, const char* name1 = "X:\\SOME\\DEEPER\\PATH\\A.TXT",
               const char* name2 = "X:\\SOME\\DEEPER\\PATH\\B.TXT") {
        m.write_asciiz(vpc::DOS_SEG, m.rd16(vpc::DOS_SEG, vpc::DOS_NAME1_PTR), name1);
        m.write_asciiz(vpc::DOS_SEG, m.rd16(vpc::DOS_SEG, vpc::DOS_NAME2_PTR), name2);
        uint16_t e = sft(index);
        for (uint16_t i = 0; i < vpc::SFT_ENTRY_SIZE; i++) m.wr8(vpc::DOS_SEG, (uint16_t)(e + i), 0);
        m.wr16(vpc::DOS_SEG, e, 1);
        m.wr16(vpc::DOS_SEG, (uint16_t)(e + 2), mode);
        m.wr16(vpc::DOS_SEG, (uint16_t)(e + 0x1D), 9);
        m.wr32(vpc::DOS_SEG, vpc::DOS_CUR_SFT, (uint32_t)vpc::DOS_SEG << 16 | e);
        m.dos().set_dta(BUF_SEG, 0);
        for (uint16_t i = 0; i < 64; i++) m.wr8(BUF_SEG, i, 0);
        m.wr8(BUF_SEG, 0, 0x80);
        m.write_asciiz(BUF_SEG, 0x400, "X:\\");
    }
    // A redirector call as DOS makes it; ES:DI at the file table entry for the functions that
    // take one, else at a drive table entry.
    void call(uint8_t fn, uint16_t pushed, int index = 30) {
        bool with_sft = fn == 0x06 || fn == 0x08 || fn == 0x09 || fn == 0x0A || fn == 0x0B || fn == 0x21;
        vpc::regs r{};
        r.ax = (uint16_t)(0x1100 | fn);
        r.cx = 4;
        r.es = with_sft ? vpc::DOS_SEG : BUF_SEG;
        r.di = with_sft ? sft(index) : 0x400;
        m.dos().call_on_dos_stack(0x2F, r, {pushed});
    }
    // Every redirector function once, each with a plain file table entry.
    void every_function() {
        for (uint8_t fn = 0; fn < 0x23; fn++) {
            if (fn == 0x07) continue;
            setup(0x0002);
            call(fn, fn == 0x0A || fn == 0x0B ? 10 : 0x20);
        }
    }
    // CTL_TRACE as hostdisk calls it.
    void trace(uint8_t on) {
        vpc::regs r{};
        r.ax = 0x5174;
        r.bx = on;
        m.interrupt(0x2F, r);
    }
};

} // namespace deep
