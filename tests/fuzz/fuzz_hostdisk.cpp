// libFuzzer target: hostdisk's command tails and the host's environment values, native, under
// the address and undefined-behaviour sanitizers.
//
// An input is a flags byte and then, as chosen there, either
//   - a command tail (up to its first NUL byte) that hostdisk (or ANNEX) runs from its start,
//     with the PSP's length byte true, too large or too small, against a DOS whose drive table
//     has 0 to 255 entries and a bridge that is there or not, or
//   - a text (up to its first NUL byte) that env_translate turns into a host path,
// followed by the answers of the host and of DOS, in the order they are asked for: environment
// values (unknown, any length, also without their NUL), whether a directory search or a change
// of directory succeeds, the machine name.
// Each run must end through DOS with code 0 or 1, write guest memory only in the drive table
// entries and its own scratch area, and hand bridge only NUL-terminated map texts of at most 81
// characters. env_translate must give what a model of it gives, or refuse a text that would not
// fit, never cut one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/dos_offsets.h"
#include "tests/fuzz/fuzz_pc.h"
#include "utility/hostdisk.h"

using namespace fuzz;

namespace {

const uint16_t FLAG_CF = 0x0001;
const uint16_t ENV_SEG = 0x1800;
const uint16_t LOL_SEG = 0x0090, LOL_OFF = 0x0026;
const uint16_t CDS_SEG = 0x0A00;
const uint16_t TAIL_MAX = 127;

pc machine;
bool bridge_present;
uint8_t lastdrive;
uint16_t dta_seg, dta_off;
std::string maps[26];
std::vector<std::pair<std::string, std::string>> env_served; // names asked, values given
std::vector<bool> env_known;

std::string guest_text(uint16_t seg, uint16_t off, size_t max, bool* terminated) {
    std::string s;
    for (size_t i = 0; i < max; i++) {
        char c = (char)*machine.at(seg, (uint16_t)(off + i));
        if (!c) {
            *terminated = true;
            return s;
        }
        s += c;
    }
    *terminated = false;
    return s;
}

// bridge's control interface as hostdisk may find it.
void control(native_cpu& r) {
    if (!bridge_present) return;
    uint8_t al = (uint8_t)r.ax;
    bool terminated;
    switch (al) {
    case CTL_PRESENT:
        r.ax |= 1;
        r.bx = CTL_VERSION;
        break;
    case CTL_MAP: {
        std::string text = guest_text(r.es, r.di, 82, &terminated);
        if (!terminated || text.size() > 81 || text.size() < 2 || text[1] != ':' || text[0] < 'a' ||
            text[0] > 'z')
            fail("hostdisk handed bridge a map text without its NUL, too long, or without its drive");
        bool take = !(machine.in.u8() & 0x80); // sometimes every slot is taken
        if (take) maps[text[0] - 'a'] = text.substr(2, 80);
        r.bx = take;
        break;
    }
    case CTL_GETMAP:
        if (r.bx < 26 && !maps[r.bx].empty()) {
            machine.put(r.es, r.di, maps[r.bx].c_str(), maps[r.bx].size() + 1);
            r.bx = 1;
        } else {
            machine.poke(r.es, r.di, 0);
            r.bx = 0;
        }
        break;
    case CTL_ENABLE:
    case CTL_TRACE:
    case CTL_RESET:
    case CTL_UNMAP: break;
    case CTL_STATUS: r.bx = machine.in.u8() & 1; break;
    case CTL_RESIDENT: {
        // hostdisk only asks; letting go is BRIDGE -U's.
        if (r.bx != 0) fail("hostdisk asked bridge to let go");
        ctl_resident block{};
        block.cr_psp = (uint16_t)(0x2000 + machine.in.u8());
        block.cr_ifs = {0x005C, block.cr_psp};
        machine.put(block.cr_psp, CTL_RESIDENT_AT, &block, sizeof(block));
        r.bx = machine.in.u8() & 0x80 ? 0xFFFF : block.cr_psp; // sometimes a bridge that does not know it
        break;
    }
    default: fail("hostdisk used an unknown control subfunction");
    }
}

void dos_call(native_cpu& r) {
    uint8_t ah = (uint8_t)(r.ax >> 8);
    bool terminated;
    r.flags &= (uint16_t)~FLAG_CF;
    switch (ah) {
    case 0x02:
    case 0x09: break;
    case 0x40: r.ax = r.cx; break;
    case 0x1A:
        dta_seg = r.ds;
        dta_off = r.dx;
        break;
    case 0x3B:
    case 0x4E: {
        guest_text(r.ds, r.dx, 128, &terminated);
        if (!terminated) fail("a path handed to DOS without its NUL");
        uint8_t b = machine.in.u8();
        if (b & 1) {
            r.flags |= FLAG_CF;
            r.ax = (uint16_t)(2 + (b >> 1) % 17);
        } else if (ah == 0x4E) {
            machine.poke(dta_seg, (uint16_t)(dta_off + 0x15), (uint8_t)(b & 0x10 ? 0x10 : 0x20));
        }
        break;
    }
    case 0x30: r.ax = 0x1E03; break;                  // DOS 3.30, whose drive table this one is
    case 0x33: r.ax = (uint16_t)(r.ax | 0xFF); break; // which has no AX=3306h
    case 0x52:
        r.es = LOL_SEG;
        r.bx = LOL_OFF;
        break;
    case 0x5E:
        if ((uint8_t)r.ax == 0x00) {
            uint8_t name[16];
            std::memset(name, ' ', 15);
            machine.in.take(name, 15);
            name[15] = 0;
            machine.put(r.ds, r.dx, name, 16);
            r.cx = 0x0100;
        } else {
            guest_text(r.ds, r.dx, 128, &terminated);
            if (!terminated) fail("a machine name handed to DOS without its NUL");
        }
        break;
    case 0x62: r.bx = pc::PSP; break;
    default: fail("hostdisk made an unexpected DOS call");
    }
}

bool services(pc&, uint8_t n, native_cpu& r) {
    if (n == 0x21) {
        dos_call(r);
        return true;
    }
    if (n == 0x2F && (r.ax >> 8) == CTL_MULTIPLEX) {
        control(r);
        return true;
    }
    return false;
}

// The host ROM's environment service: a value from the input, or none.
void rom(pc& m, uint16_t seg, uint16_t off, native_cpu& r) {
    if (seg != 0xF000 || off != 0x4000 || r.ax != 0x011E || r.bx != 1) fail("an unexpected far call");
    bool terminated;
    std::string name = guest_text(r.ds, r.si, 128, &terminated);
    if (!terminated || name.size() > 81)
        fail("an environment name without its NUL or longer than 81 characters");
    uint8_t b = m.in.u8();
    if (b & 1) {
        r.bx = 1;
        env_served.push_back({name, ""});
        env_known.push_back(false);
        return;
    }
    // A value of up to 89 bytes: beyond 81 the host writes 82 bytes, the whole buffer, and no NUL.
    std::string value(m.in.u8() % 90, '\0');
    value.resize(m.in.take(reinterpret_cast<uint8_t*>(value.data()), value.size()));
    value = value.substr(0, std::strlen(value.c_str()));
    std::string written = value.substr(0, 82);
    m.put(r.es, r.di, written.c_str(), written.size() < 82 ? written.size() + 1 : 82);
    env_served.push_back({name, written});
    env_known.push_back(true);
    r.bx = 0;
}

void set_up(uint8_t flags) {
    static const uint8_t lastdrives[8] = {26, 5, 0, 1, 32, 255, 3, 26};
    bridge_present = !(flags & 2);
    lastdrive = lastdrives[(flags >> 5) & 7];
    for (std::string& s : maps) s.clear();
    env_served.clear();
    env_known.clear();
    // The environment, its strings and then the program's path.
    const std::string path = (flags & 1) ? "C:\\DOS\\ANNEX.COM" : "C:\\HOSTDISK.COM";
    const std::string env = std::string("PATH=C:\\DOS", 12) + '\0' + std::string("\x01\x00", 2) + path + '\0';
    machine.put(ENV_SEG, 0, env.data(), env.size());
    machine.wr16(pc::PSP, 0x2C, ENV_SEG);
    // The list of lists: the drive table and its size.
    machine.wr16(LOL_SEG, LOL_OFF + LOL_CDS, 0);
    machine.wr16(LOL_SEG, LOL_OFF + LOL_CDS + 2, CDS_SEG);
    machine.poke(LOL_SEG, LOL_OFF + LOL_LASTDRIVE, lastdrive);
    for (uint16_t d = 0; d < lastdrive; d++) {
        machine.put(CDS_SEG, (uint16_t)(d * 81), "A:\\", 4);
        machine.poke(CDS_SEG, (uint16_t)(d * 81), (uint8_t)('A' + d % 26));
        machine.wr16(CDS_SEG, (uint16_t)(d * 81 + 0x43), d < 3 ? 0x5000 : 0);
    }
    // Program-wide state as a fresh start finds it.
    annex_mode = false;
    status_at_exit = false;
    drive_changed = false;
    prefix_buf[0] = 0;
    map_buf[0] = 0;
}

// The command tail and the length byte DOS put before it.
void put_tail(uint8_t flags, const std::string& tail) {
    size_t n = std::min<size_t>(tail.size(), TAIL_MAX);
    machine.put(pc::PSP, 0x81, tail.data(), n);
    if (n < TAIL_MAX) machine.poke(pc::PSP, (uint16_t)(0x81 + n), '\r');
    static const uint8_t lengths[4] = {0, 0x7F, 0xFF, 0x10};
    uint8_t v = (flags >> 2) & 3;
    machine.poke(pc::PSP, 0x80, v ? lengths[v] : (uint8_t)n);
}

uint8_t run(void (*what)(const char*), const char* arg) {
    try {
        what(arg);
    } catch (const exited& e) {
        return e.code;
    }
    return 0;
}

void run_program(const char*) { program_main(); }

// What env_translate must give: each $NAME at the start of a component replaced by the value
// the host gave, $$ by $, everything else folded to lower case; ENV_UNKNOWN for a name the host
// does not know; 2 when the text would not fit in 81 characters.
uint16_t model_translate(const std::string& src, std::string& out) {
    size_t s = 0, asked = 0;
    out.clear();
    auto put = [&out](char c) {
        if (out.size() >= TEXT_MAX) return false;
        out += c;
        return true;
    };
    auto at = [&src](size_t i) { return i < src.size() ? src[i] : '\0'; };
    if (at(0) && at(1) == ':') {
        out = src.substr(0, 2);
        s = 2;
    }
    for (;;) {
        if (at(s) == '$' && at(s + 1) == '$') {
            if (!put('$')) return 2;
            s += 2;
        } else if (at(s) == '$') {
            std::string name;
            s++;
            while (at(s) && at(s) != '\\' && at(s) != '/' && name.size() < TEXT_MAX) name += at(s++);
            if (asked >= env_served.size() || env_served[asked].first != name)
                fail("env_translate asked the host for another name than the model");
            if (!env_known[asked]) return ENV_UNKNOWN;
            for (char c : env_served[asked++].second)
                if (!put(c)) return 2;
        }
        while (at(s) && at(s) != '/' && at(s) != '\\')
            if (!put(text_lower(at(s++)))) return 2;
        if (!at(s)) return ENV_OK;
        if (!put(at(s++))) return 2;
    }
}

std::vector<char> translated;
uint16_t translate_result;

void run_translate(const char* src) {
    translated.assign(TEXT_BUF, '#');
    translate_result = env_translate(src, translated.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    machine.reset(data, size);
    machine.on_int = services;
    machine.on_far_call = rom;
    uint8_t flags = machine.in.u8();
    set_up(flags);
    std::string text;
    while (!machine.in.empty()) {
        char c = (char)machine.in.u8();
        if (!c) break;
        text += c;
    }
    std::vector<span> allowed = {{CDS_SEG, 0, (uint32_t)(lastdrive * sizeof(cds_entry))}};
    if (flags & 0x10) {
        // env_translate's callers give it at most 81 characters.
        text.resize(std::min<size_t>(text.size(), TEXT_MAX));
        translate_result = 0xFFFF;
        uint8_t code = run(run_translate, text.c_str());
        machine.check_writes(allowed);
        std::string want;
        uint16_t model = model_translate(text, want);
        if (model == 2 ? code != 1 || translate_result != 0xFFFF : translate_result != model)
            fail("env_translate's result differs from the model's");
        if (model == ENV_OK && (!std::memchr(translated.data(), 0, TEXT_BUF) || want != translated.data()))
            fail("env_translate's text differs from the model's");
        return 0;
    }
    put_tail(flags, text);
    uint8_t code = run(run_program, nullptr);
    machine.check_writes(allowed);
    if (code > 1) fail("hostdisk ended with a code other than 0 or 1");
    return 0;
}
