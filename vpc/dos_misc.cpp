// The rest of the DOS 3.3 surface that C run-times and everyday programs call: buffered console
// input 0Ah and 0Ch, disk reset 0Dh, set date 2Bh and time 2Dh, the verify flag 2Eh / 54h,
// Ctrl-Break checking 33h, the InDOS flag 34h, the switch character 37h, set handle count 67h,
// commit 68h; and the functions DOS has no entry for (its gaps, and everything past its last
// function: 68h on DOS 3.3, 6Ch on DOS 5.0), which answer AL = 0 as its dispatcher does.
#include <algorithm>
#include <string>

#include "vpc/dos_files.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

// Numbers below the last function that DOS serves with nothing but AL = 0 (CP/M's and its own
// unused ones).
constexpr uint8_t GAPS[] = {0x18, 0x1D, 0x1E, 0x20, 0x61};
constexpr uint16_t ERR_MEMORY = 8;

} // namespace

void dos_files::install_misc(const std::shared_ptr<dos_files>& self) {
    std::shared_ptr<dos_files> f = self;
    machine& mm = m;
    dos_kernel& d = dos;

    // ---- buffered input 0Ah: DS:DX = maximum (the CR included), count, the characters ----
    d.set_int21(0x0A, [&mm](dos_call& c) {
        uint8_t max = mm.rd8(c.r.ds, c.r.dx);
        if (!max) return;
        std::string line;
        for (;;) {
            uint8_t ch = uint8_t(mm.key_read());
            if (ch == '\r') break;
            if (ch == 8) {
                if (!line.empty()) {
                    line.pop_back();
                    for (uint8_t b : {8, 32, 8}) mm.console_out(b);
                }
                continue;
            }
            if (line.size() + 1 >= max) {
                mm.console_out(7); // full: DOS beeps and takes nothing more
                continue;
            }
            line += char(ch);
            mm.console_out(ch);
        }
        mm.console_out('\r');
        mm.write(c.r.ds, uint16_t(c.r.dx + 2), line.data(), line.size());
        mm.wr8(c.r.ds, uint16_t(c.r.dx + 2 + line.size()), '\r');
        mm.wr8(c.r.ds, uint16_t(c.r.dx + 1), uint8_t(line.size()));
    });

    // ---- flush the type-ahead, then the input function AL (01h, 06h-08h, 0Ah) ----
    d.set_int21(0x0C, [f](dos_call& c) {
        uint8_t fn = c.al();
        if (fn != 0x01 && fn != 0x06 && fn != 0x07 && fn != 0x08 && fn != 0x0A) return c.set_al(0);
        // The keys queued for the guest are what is typed while it waits, so none are dropped.
        regs q = c.r;
        q.ax = uint16_t(fn << 8 | (q.ax & 0xFF));
        f->call_int21(c, q);
        c.r.ax = q.ax;
        c.r.dx = q.dx;
    });

    // ---- disk reset 0Dh: DOS's buffers are always written; the redirector flushes its own ----
    d.set_int21(0x0D, [f](dos_call&) {
        regs r{};
        f->redirector(0x20, r);
    });

    // ---- set date 2Bh (CX year, DH month, DL day) and time 2Dh (CH:CL:DH.DL): AL = 0 or FFh ----
    d.set_int21(0x2B, [&mm](dos_call& c) {
        uint16_t now = uint16_t(mm.dos_now());
        bool ok =
            mm.set_dos_clock(c.r.cx, c.r.dx >> 8, c.r.dx & 0xFF, now >> 11, (now >> 5) & 63, (now & 31) * 2);
        c.set_al(ok ? 0x00 : 0xFF);
    });
    d.set_int21(0x2D, [&mm](dos_call& c) {
        uint16_t date = uint16_t(mm.dos_now() >> 16);
        bool ok = (c.r.dx & 0xFF) < 100 && mm.set_dos_clock(1980 + (date >> 9), (date >> 5) & 15, date & 31,
                                                            c.r.cx >> 8, c.r.cx & 0xFF, c.r.dx >> 8);
        c.set_al(ok ? 0x00 : 0xFF);
    });

    // ---- the verify flag: set 2Eh (AL), get 54h ----
    d.set_int21(0x2E, [f](dos_call& c) {
        if (c.al() <= 1) f->verify = c.al();
    });
    d.set_int21(0x54, [f](dos_call& c) { c.set_al(f->verify); });

    // ---- Ctrl-Break checking 33h: 00h get, 01h set, 02h set and get the old, 05h boot drive ----
    d.set_int21(0x33, [f, &d](dos_call& c) {
        uint8_t dl = uint8_t(c.r.dx);
        auto set_dl = [&c](uint8_t v) { c.r.dx = uint16_t((c.r.dx & 0xFF00) | v); };
        switch (c.al()) {
        case 0x00: return set_dl(f->break_check);
        case 0x01: f->break_check = dl & 1; return;
        case 0x02: {
            uint8_t old = f->break_check;
            f->break_check = dl & 1;
            return set_dl(old);
        }
        case 0x05: return set_dl(3); // started from C:
        case 0x06: // the true version, from DOS 5.0 on: BL.BH, DL revision 0, DH flags (not in ROM or HMA)
            if (d.layout().major < 5) return c.set_al(0xFF);
            c.r.bx = uint16_t(d.layout().minor << 8 | d.layout().major);
            c.r.dx = 0;
            return;
        default: return c.set_al(0xFF);
        }
    });

    // ---- the InDOS flag's address 34h: ES:BX; the model never interrupts itself, so it stays 0 ----
    d.set_int21(0x34, [&d](dos_call& c) {
        c.r.es = DOS_SEG;
        c.r.bx = d.layout().indos;
    });

    // ---- the switch character 37h: 00h get ('/'), 01h set (taken), 02h/03h devices need no \DEV ----
    d.set_int21(0x37, [](dos_call& c) {
        switch (c.al()) {
        case 0x00: c.r.dx = uint16_t((c.r.dx & 0xFF00) | '/'); return c.set_al(0);
        case 0x01: return c.set_al(0);
        case 0x02: c.r.dx = uint16_t(c.r.dx | 0x00FF); return c.set_al(0);
        case 0x03: return c.set_al(0);
        default: return c.set_al(0xFF);
        }
    });

    // ---- set handle count 67h: BX handles, at most 20 in the PSP, more in a block of memory ----
    d.set_int21(0x67, [f, &mm, &d](dos_call& c) {
        uint16_t psp = d.cur_psp();
        uint16_t want = c.r.bx, have = f->jft_size();
        uint32_t jft = f->jft();
        uint16_t seg = uint16_t(jft >> 16), off = uint16_t(jft);
        // The handles open beyond the new count would be lost.
        for (uint16_t h = want; h < have; h++)
            if (mm.rd8(seg, uint16_t(off + h)) != 0xFF) return f->fail(c, ERR_TOO_MANY, false);
        uint16_t to_seg = psp, to_off = PSP_JFT;
        if (want > 20) {
            if (!d.int21(0x48)) return f->fail(c, ERR_MEMORY, false);
            regs q{};
            q.ax = 0x4800;
            q.bx = uint16_t((want + 15) / 16);
            if (f->call_int21(c, q)) return f->fail(c, q.ax, false);
            to_seg = q.ax;
            to_off = 0;
        } else {
            want = 20;
        }
        if (to_seg == seg && to_off == off) return c.ok();
        for (uint16_t h = 0; h < want; h++)
            mm.wr8(to_seg, uint16_t(to_off + h), h < have ? mm.rd8(seg, uint16_t(off + h)) : uint8_t(0xFF));
        // A table of its own that it leaves goes back to free memory.
        if (off == 0 && seg != psp && d.int21(0x49)) {
            regs q{};
            q.ax = 0x4900;
            q.es = seg;
            f->call_int21(c, q);
        }
        mm.wr16(psp, PSP_JFT_SIZE, want);
        mm.wr16(psp, PSP_JFT_PTR, to_off);
        mm.wr16(psp, PSP_JFT_PTR + 2, to_seg);
        c.ok();
    });

    // ---- commit 68h: a redirector's file is committed by the redirector (1107h) ----
    // A redirector that does not serve the call writes through at once: nothing is left to commit.
    d.set_int21(0x68, [f](dos_call& c) {
        uint16_t entry;
        if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        if (!f->remote(entry)) return c.ok();
        regs r{};
        uint16_t code = f->redirector_on(entry, 0x07, r);
        if (code && code != ERR_NET_UNSUPPORTED) return f->fail(c, code, true);
        c.ok();
    });
    // DOS 4.0+ has the commit once more as 6Ah, and a function 6Bh that does nothing.
    if (d.layout().last_function >= 0x6B) {
        d.set_int21(0x6A, d.int21(0x68));
        d.set_int21(0x6B, [](dos_call& c) { c.set_al(0); });
    }

    // ---- the functions DOS has no entry for ----
    auto nothing = [](dos_call& c) { c.set_al(0); };
    for (uint8_t ah : GAPS)
        if (!d.int21(ah)) d.set_int21(ah, nothing);
    for (unsigned ah = d.layout().last_function + 1u; ah <= 0xFF; ah++)
        if (!d.int21(uint8_t(ah))) d.set_int21(uint8_t(ah), nothing);
}

} // namespace vpc
