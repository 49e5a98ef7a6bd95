// Names: parse a file name into an FCB 29h, create a temporary file 5Ah, FCB delete 13h and
// rename 17h (wildcards passed to the redirector in the qualified names, as DOS 3.3 passes
// them), and the redirection list 5F02h with the other 5Fh functions.
#include <cctype>
#include <string>

#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr uint16_t PATH_TEXT_MAX = 128;
constexpr uint8_t FCB_OK = 0x00, FCB_FAILED = 0xFF;
constexpr uint16_t FCB_NEW_NAME = 0x11; // a rename FCB's new name
constexpr uint16_t TEMP_TRIES = 100;

// Characters that end a name in 29h's parse.
bool terminator(uint8_t c) {
    static const std::string ends = ":.;,=+/\"[]<>|\\ \t";
    return c < 0x20 || ends.find(char(c)) != std::string::npos;
}

// The 8 + 3 name of an FCB at seg:off (after an extended header) as text for qualify(), '?' kept.
std::string fcb_name_text(machine& m, uint16_t seg, uint16_t off, uint8_t drive) {
    std::string base, ext;
    for (uint16_t i = 0; i < 8; i++) base += char(m.rd8(seg, uint16_t(off + i)));
    for (uint16_t i = 8; i < 11; i++) ext += char(m.rd8(seg, uint16_t(off + i)));
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    std::string text = drive ? std::string(1, char('A' + drive - 1)) + ":" : "";
    return text + base + (ext.empty() ? "" : "." + ext);
}

} // namespace

uint8_t parse_fcb_name(machine& m, const std::string& text, uint8_t flags, uint16_t seg, uint16_t fcb,
                       size_t& used) {
    size_t i = 0;
    auto at = [&] { return i < text.size() ? uint8_t(text[i]) : uint8_t(0); };
    auto skip_blanks = [&] {
        while (at() == ' ' || at() == '\t') i++;
    };
    skip_blanks();
    if ((flags & 1) && at() && std::string(":.;,=+").find(char(at())) != std::string::npos) {
        i++;
        skip_blanks();
    }
    bool bad_drive = false, wild = false;
    uint8_t letter = uint8_t(std::toupper(at()));
    if (letter >= 'A' && letter <= 'Z' && i + 1 < text.size() && text[i + 1] == ':') {
        uint8_t drive = uint8_t(letter - 'A');
        bad_drive = !(m.dos().drive_flags(drive) & CDS_INUSE);
        m.wr8(seg, fcb, uint8_t(drive + 1));
        i += 2;
    } else if (!(flags & 2)) {
        m.wr8(seg, fcb, 0);
    }
    // One part of the name into `width` bytes of the FCB from `to`: upper case, '*' fills with
    // '?', characters beyond the width skipped. Left as it is when the text gives none and `keep`.
    auto part = [&](uint16_t to, uint16_t width, bool keep) {
        std::string out;
        bool filled = false;
        while (!terminator(at())) {
            uint8_t ch = at();
            i++;
            if (filled) continue;
            if (ch == '*') {
                out.append(width - out.size(), '?');
                filled = true;
                continue;
            }
            if (out.size() < width) out += char(std::toupper(ch));
        }
        if (out.empty() && keep) return;
        if (out.find('?') != std::string::npos) wild = true;
        out.resize(width, ' ');
        m.write(seg, to, out.data(), width);
    };
    part(uint16_t(fcb + 1), 8, flags & 4);
    if (at() == '.') {
        i++;
        part(uint16_t(fcb + 9), 3, false);
    } else if (!(flags & 8)) {
        m.write(seg, uint16_t(fcb + 9), "   ", 3);
    }
    used = i;
    return bad_drive ? 0xFF : wild ? 1 : 0;
}

void dos_files::install_names(const std::shared_ptr<dos_files>& self) {
    std::shared_ptr<dos_files> f = self;
    machine& mm = m;
    dos_kernel& d = dos;

    // ---- parse file name 29h: DS:SI text, ES:DI FCB; AL flags in, result out (parse_fcb_name) ----
    // DS:SI ends at the first character after the name.
    d.set_int21(0x29, [&mm](dos_call& c) {
        std::string text; // the name ends within a command line's length; the rest is not read
        for (uint16_t k = 0; k < 0x100; k++) text += char(mm.rd8(c.r.ds, uint16_t(c.r.si + k)));
        size_t used = 0;
        c.set_al(parse_fcb_name(mm, text, c.al(), c.r.es, c.r.di, used));
        c.r.si = uint16_t(c.r.si + used);
    });

    // ---- create temporary file 5Ah: DS:DX a directory, the new name appended there ----
    // The name is eight hexadecimal digits from the clock, tried with create new until one is free.
    d.set_int21(0x5A, [f, &mm](dos_call& c) {
        std::string dir = mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX);
        if (!dir.empty() && dir.back() != '\\' && dir.back() != '/' && dir.back() != ':') dir += '\\';
        uint32_t seed = uint32_t(mm.ticks()) * 65536u + uint32_t(mm.dos_now() & 0xFFFF);
        for (uint16_t i = 0; i < TEMP_TRIES; i++) {
            mm.write_asciiz(c.r.ds, c.r.dx, dir + hex(seed + i, 8));
            regs q = c.r;
            q.ax = 0x5B00;
            bool failed = f->call_int21(c, q);
            if (failed && q.ax == ERR_EXISTS) continue;
            if (failed) return f->fail(c, q.ax, true);
            c.r.ax = q.ax;
            return c.ok();
        }
        f->fail(c, ERR_EXISTS, true);
    });

    // ---- FCB delete 13h and rename 17h: AL = 0, or FFh with the error for 59h ----
    auto fcb_call = [f, &mm](dos_call& c, bool rename) {
        uint16_t seg = c.r.ds, off = c.r.dx;
        uint8_t attr = 0;
        if (mm.rd8(seg, off) == FCB_EXTENDED) {
            attr = mm.rd8(seg, uint16_t(off + XFCB_ATTR));
            off = uint16_t(off + XFCB_HEADER);
        }
        uint8_t drive = mm.rd8(seg, uint16_t(off + FCB_DRIVE));
        auto failed = [&](uint16_t code) {
            c.set_al(FCB_FAILED);
            mm.wr16(DOS_SEG, f->dos.layout().err_code, code);
        };
        dos_name from;
        if (qualify(mm, fcb_name_text(mm, seg, uint16_t(off + FCB_NAME), drive), wildcards::allowed, from) ||
            !from.named)
            return failed(ERR_NOT_FOUND);
        if (!f->net_drive(from.drive)) return failed(ERR_NOT_FOUND);
        f->set_name1(from.path);
        if (rename) {
            dos_name to;
            std::string dir = from.path.substr(0, from.path.find_last_of('\\') + 1);
            std::string name = fcb_name_text(mm, seg, uint16_t(off + FCB_NEW_NAME), 0);
            if (qualify(mm, dir + name, wildcards::allowed, to) || !to.named) return failed(ERR_NOT_FOUND);
            f->set_name2(to.path);
        }
        mm.wr8(DOS_SEG, f->dos.layout().srch_attr, attr);
        regs r{};
        if (uint16_t code = f->redirector(rename ? 0x11 : 0x13, r)) return failed(code);
        c.set_al(FCB_OK);
    };
    d.set_int21(0x13, [fcb_call](dos_call& c) { fcb_call(c, false); });
    d.set_int21(0x17, [fcb_call](dos_call& c) { fcb_call(c, true); });

    // ---- 5Fh: the redirection list 5F02h from the drive table; the rest to the redirector ----
    int21_fn old_5f = d.int21(0x5F);
    d.set_int21(0x5F, [f, &mm, &d, old_5f](dos_call& c) {
        if (c.al() == 0x02) {
            // Entry BX among the network drives: DS:SI "D:", ES:DI the root of its path (the part
            // before the entry's end of root), BH 0 valid, BL 4 a disk drive, CX its user word.
            uint16_t n = 0;
            for (uint8_t drive = 0; drive < d.lastdrive(); drive++) {
                if (!f->net_drive(drive) || n++ != c.r.bx) continue;
                uint16_t e = d.cds(drive);
                std::string path = mm.read_asciiz(DOS_SEG, uint16_t(e + CDS_PATH), 67);
                uint16_t root = mm.rd16(DOS_SEG, uint16_t(e + CDS_ENDPTR));
                mm.write_asciiz(c.r.ds, c.r.si, std::string(1, char('A' + drive)) + ":");
                mm.write_asciiz(c.r.es, c.r.di, path.substr(0, root));
                c.r.bx = 0x0004;
                c.r.cx = mm.rd16(DOS_SEG, uint16_t(e + CDS_USER));
                return c.ok();
            }
            return f->fail(c, ERR_NO_MORE, false);
        }
        if (old_5f) return old_5f(c);
        // DOS hands the other redirection calls to the redirector with the caller's registers and
        // the function pushed.
        regs r = c.r;
        if (uint16_t code = f->redirector(0x1E, r, {c.r.ax})) return f->fail(c, code, true);
        c.r.ax = r.ax;
        c.r.bx = r.bx;
        c.r.cx = r.cx;
        c.r.dx = r.dx;
        c.ok();
    });
}

} // namespace vpc
