// The guest call trace: INT 10h, 21h and 2Fh as the guest or the machine issues them, and the
// guest's port accesses, one line each. A call that returns through the run loop (a service of
// the machine, or a call the machine makes into the guest) gets its result on the same line when
// nothing else was traced meanwhile; otherwise its line ends in "..." and a later line, with
// "... ->", gives the result.
#include "vpc/trace.h"

#include <cctype>

#include "vpc/impl.h"

namespace vpc {

namespace {

struct channel_name {
    const char* name;
    unsigned bits;
};
const channel_name CHANNELS[] = {{"int10", TRACE_INT10},
                                 {"int21", TRACE_INT21},
                                 {"int2f", TRACE_INT2F},
                                 {"port", TRACE_PORT},
                                 {"all", TRACE_INT10 | TRACE_INT21 | TRACE_INT2F | TRACE_PORT}};

std::string word(const char* name, uint16_t v) { return std::string(" ") + name + "=" + hex(v, 4); }

// A name from guest memory, quoted; bytes that are not printable as \xHH.
std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"')
            q += "\\x" + hex(u, 2);
        else
            q += c;
    }
    return q + "\"";
}

// INT 21h functions whose DS:DX is a path, and those whose DS:DX is an FCB.
bool path_in_dsdx(uint8_t ah) {
    switch (ah) {
    case 0x39:
    case 0x3A:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x41:
    case 0x43:
    case 0x4B:
    case 0x4E:
    case 0x56:
    case 0x5A:
    case 0x5B: return true;
    default: return false;
    }
}

bool fcb_in_dsdx(uint8_t ah) {
    return (ah >= 0x0F && ah <= 0x17) || (ah >= 0x21 && ah <= 0x24) || ah == 0x27 || ah == 0x28;
}

// Redirector calls (AX=11xxh) whose path DOS has put into its first file-name buffer.
bool redirector_name(uint8_t al) {
    switch (al) {
    case 0x01:
    case 0x03:
    case 0x05:
    case 0x0E:
    case 0x0F:
    case 0x11:
    case 0x13:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x1B:
    case 0x2E: return true;
    default: return false;
    }
}

std::string channel(uint8_t n) { return n == 0x10 ? "int10" : n == 0x21 ? "int21" : "int2f"; }

// " LABEL" and the quoted text, appended to s.
void add_name(std::string& s, const char* label, const std::string& text) {
    s += label;
    s += quoted(text);
}

} // namespace

bool parse_trace_guest(const std::string& option, config& cfg, std::string& why) {
    size_t eq = option.find('=');
    std::string list = option.substr(0, eq);
    unsigned bits = 0;
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool known = false;
        for (const channel_name& c : CHANNELS)
            if (name == c.name) {
                bits |= c.bits;
                known = true;
            }
        if (!known) {
            why = "unknown trace channel \"" + name + "\" (int10, int21, int2f, port or all)";
            return false;
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if (eq != std::string::npos && eq + 1 == option.size()) {
        why = "no file name after \"=\"";
        return false;
    }
    cfg.trace_guest = bits;
    cfg.trace_guest_file = eq == std::string::npos ? "" : option.substr(eq + 1);
    return true;
}

guest_trace::guest_trace(machine& mm, unsigned ch, std::FILE* f, bool own)
    : m(mm), channels(ch), out(f), owned(own) {}

guest_trace::~guest_trace() {
    if (pending) std::fprintf(out, "%s\n", pending_line.c_str());
    if (owned) std::fclose(out);
}

bool guest_trace::wants(uint8_t n) const {
    unsigned bit = n == 0x10 ? TRACE_INT10 : n == 0x21 ? TRACE_INT21 : n == 0x2F ? TRACE_INT2F : 0;
    return channels & bit;
}

void guest_trace::flush() {
    if (pending) {
        std::fprintf(out, "%s ...\n", pending_line.c_str());
        pending = 0;
    }
}

void guest_trace::line(const std::string& text) {
    flush();
    std::fprintf(out, "%s\n", text.c_str());
}

std::string guest_trace::names(uint8_t n, const regs& r) {
    uint8_t ah = uint8_t(r.ax >> 8), al = uint8_t(r.ax);
    std::string s;
    if (n == 0x21) {
        if (path_in_dsdx(ah)) add_name(s, " DS:DX=", m.read_asciiz(r.ds, r.dx, 128));
        if (ah == 0x56) add_name(s, " ES:DI=", m.read_asciiz(r.es, r.di, 128));
        if (ah == 0x60 || ah == 0x6C) add_name(s, " DS:SI=", m.read_asciiz(r.ds, r.si, 128));
        if (fcb_in_dsdx(ah)) {
            // An extended FCB (first byte FFh) has its drive and name 7 bytes further on.
            uint16_t fcb = m.rd8(r.ds, r.dx) == 0xFF ? uint16_t(r.dx + 7) : r.dx;
            std::string name;
            uint8_t drive = m.rd8(r.ds, fcb);
            if (drive) name = std::string(1, char('A' + drive - 1)) + ":";
            for (int i = 1; i <= 11; i++) name += char(m.rd8(r.ds, uint16_t(fcb + i)));
            add_name(s, " FCB=", name);
        }
    } else if (n == 0x2F) {
        if (ah == 0x11 && redirector_name(al)) {
            add_name(s, " name=", m.read_asciiz(DOS_SEG, m.dos().layout().name1, DOS_NAME_SIZE));
            if (al == 0x11)
                add_name(s, " new=", m.read_asciiz(DOS_SEG, m.dos().layout().name2, DOS_NAME_SIZE));
        }
        if (r.ax == 0x516D) add_name(s, " ES:DI=", m.read_asciiz(r.es, r.di, 128));
    } else if (n == 0x10 && ah == 0x0E) {
        add_name(s, " ", std::string(1, char(al)));
    }
    return s;
}

trace_call guest_trace::begin(uint8_t n, const regs& r, bool from_host) {
    if (!wants(n)) return {};
    trace_call c{next_id++, n, r};
    std::string text = channel(n) + word("AX", r.ax) + word("BX", r.bx) + word("CX", r.cx) +
                       word("DX", r.dx) + names(n, r) + " at " +
                       (from_host ? std::string("host") : hex(r.cs, 4) + ":" + hex(uint16_t(r.ip - 2), 4)) +
                       " depth " + std::to_string(depth);
    flush();
    pending = c.id;
    pending_line = text;
    return c;
}

void guest_trace::end(const trace_call& c, const regs& after, bool carry) {
    if (!c.id) return;
    std::string result = std::string(" -> CF=") + (carry ? "1" : "0");
    const char* reg_names[] = {"AX", "BX", "CX", "DX"};
    const uint16_t was[] = {c.before.ax, c.before.bx, c.before.cx, c.before.dx};
    const uint16_t now[] = {after.ax, after.bx, after.cx, after.dx};
    for (int i = 0; i < 4; i++)
        if (was[i] != now[i]) result += word(reg_names[i], now[i]);
    if (pending == c.id) {
        pending = 0;
        std::fprintf(out, "%s%s\n", pending_line.c_str(), result.c_str());
    } else {
        line(channel(c.n) + word("AX", c.before.ax) + " depth " + std::to_string(depth) + " ..." + result);
    }
}

void guest_trace::abandon(const trace_call& c) {
    if (c.id && pending == c.id) {
        pending = 0;
        std::fprintf(out, "%s\n", pending_line.c_str());
    }
}

void guest_trace::port(bool is_out, uint16_t port, uint32_t value, int size, bool from_host, uint16_t cs,
                       uint16_t ip) {
    if (!(channels & TRACE_PORT)) return;
    std::string at = from_host ? std::string("host") : hex(cs, 4) + ":" + hex(ip, 4);
    std::string v = hex(value, size * 2);
    line(is_out ? "port out " + hex(port, 4) + " " + v + " at " + at + " depth " + std::to_string(depth)
                : "port in " + hex(port, 4) + " -> " + v + " at " + at + " depth " + std::to_string(depth));
}

void trace_install(machine& m) {
    machine::impl& p = m.internals();
    const config& cfg = m.cfg();
    if (!cfg.trace_guest) return;
    std::FILE* f = stderr;
    if (!cfg.trace_guest_file.empty()) {
        f = std::fopen(cfg.trace_guest_file.c_str(), "w");
        if (!f) throw failure("cannot write the guest trace file " + cfg.trace_guest_file);
    }
    p.tracer = std::make_unique<guest_trace>(m, cfg.trace_guest, f, f != stderr);
}

} // namespace vpc
