// A virtual PC with drive D: marked as a network drive (as hostdisk marks it) and a recording
// redirector on INT 2Fh; INT 21h calls made from the command interpreter's context.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/vpc/recorder.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace dos_test {

using vpc::DOS_SEG;
using vpc::regs;
using vpc::SHELL_PSP;

// Fields of a file table entry.
inline constexpr uint16_t SF_REFS = 0x00, SF_MODE = 0x02, SF_ATTR = 0x04, SF_DEVINFO = 0x05, SF_TIME = 0x0D,
                          SF_DATE = 0x0F, SF_SIZE = 0x11, SF_POSN = 0x15, SF_FID = 0x1D, SF_OWNER = 0x31;
// Places in the command interpreter's buffer the tests use.
inline constexpr uint16_t TEXT1 = 0x0100, TEXT2 = 0x0200, DATA = 0x1000, PROGRAM_DTA = 0x3000;

inline bool carry(const regs& r) { return r.flags & 1; }
// A DOS call that failed with `code`: carry set and the code in AX.
inline ::testing::AssertionResult failed_with(const regs& r, uint16_t code) {
    if (!carry(r)) return ::testing::AssertionFailure() << "carry clear, AX = " << r.ax;
    if (r.ax != code) return ::testing::AssertionFailure() << "AX = " << r.ax << ", not " << code;
    return ::testing::AssertionSuccess();
}
inline uint16_t word(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t dword(const std::vector<uint8_t>& b, size_t at) {
    return word(b, at) | uint32_t(word(b, at + 2)) << 16;
}

class Model : public ::testing::Test {
protected:
    explicit Model(vpc::config cfg = {}) : m(std::make_unique<vpc::machine>(cfg)), rec(*m) {
        mark_net('D');
        // What a redirector does with an open or create: its own file, written as bridge writes it.
        rec.script = [this](const net_call& c, regs& r) -> reply {
            if (c.fn() == 0x16 || c.fn() == 0x17) {
                rec.sft_w16(c, SF_DEVINFO, 0xC000);
                rec.sft_w16(c, SF_FID, 7);
                rec.sft_w32(c, SF_SIZE, file_size);
                rec.sft_w32(c, SF_POSN, 0);
            }
            if (c.fn() == 0x06) rec.sft_w16(c, SF_REFS, uint16_t(rec.sft_r16(c, SF_REFS) - 1));
            return answer ? answer(c, r) : reply{};
        };
    }

    void mark_net(char drive) {
        uint16_t e = m->dos().cds(uint8_t(drive - 'A'));
        m->wr16(DOS_SEG, uint16_t(e + vpc::CDS_FLAGS), vpc::CDS_NET | vpc::CDS_INUSE);
    }
    void set_cwd(char drive, const std::string& path) {
        m->write_asciiz(DOS_SEG, uint16_t(m->dos().cds(uint8_t(drive - 'A')) + vpc::CDS_PATH), path);
    }
    std::string cwd(char drive) {
        return m->read_asciiz(DOS_SEG, uint16_t(m->dos().cds(uint8_t(drive - 'A')) + vpc::CDS_PATH), 67);
    }

    // INT 21h with DS:DX = text at TEXT1 (when given) and ES:DI = text2 at TEXT2 (when given).
    regs dos(uint16_t ax, const std::string& text = "", regs in = {}, const std::string& text2 = "") {
        regs r = in;
        r.ax = ax;
        r.ds = r.es = SHELL_PSP;
        r.flags = 0x0202;
        if (!text.empty()) {
            m->write_asciiz(SHELL_PSP, TEXT1, text);
            r.dx = TEXT1;
        }
        if (!text2.empty()) {
            m->write_asciiz(SHELL_PSP, TEXT2, text2);
            r.di = TEXT2;
        }
        m->interrupt(0x21, r);
        return r;
    }
    regs with(uint16_t bx, uint16_t cx = 0, uint16_t dx = 0, uint16_t si = 0, uint16_t di = 0) {
        regs r{};
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        r.si = si;
        r.di = di;
        return r;
    }
    // Opens a file on D: through the scripted redirector and returns its handle.
    uint16_t open(const std::string& name, uint16_t mode = 0x3D02) {
        regs r = dos(mode, name);
        EXPECT_FALSE(carry(r)) << name;
        return r.ax;
    }
    // The file table entry behind a handle of the command interpreter.
    uint16_t entry_of(uint16_t handle) {
        uint8_t index = m->rd8(SHELL_PSP, uint16_t(vpc::PSP_JFT + handle));
        return m->dos().sft_entry(index);
    }
    uint32_t at(uint16_t seg, uint16_t off) { return uint32_t(seg) << 16 | off; }
    // From now on the redirector refuses every call with `code`.
    void refuse_all(uint16_t code) {
        answer = [code](const net_call&, regs&) { return error(code); };
    }

    std::unique_ptr<vpc::machine> m;
    recorder rec;
    uint32_t file_size = 1000;
    std::function<reply(const net_call&, regs&)> answer; // the test's own answers
};

} // namespace dos_test
