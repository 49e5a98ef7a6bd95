// libFuzzer target: the redirector's path and prefix operations, native, under the address and
// undefined-behaviour sanitizers.
//
// An input is a sequence of operations, each an opcode byte and its operands, with the host's
// replies read from the same stream whenever a call rings the doorbell (fuzz_pc.cpp):
//   MAP     a CTL_MAP text (terminated or not, also where its offset wraps) through INT 2Fh
//   UNMAP, GETMAP, RESET, ENABLE, TRACE, other AH=51h subfunctions
//   NAMES   texts in DOS's two file-name buffers, translated by get_name1 and get_name2
//   CALL    a redirector call that takes names (directories, delete and rename also with
//           wildcards, open, create, attributes, disk information, find first, process end)
//           with a file table entry from the input; a sharing-violation prompt it raises may
//           have a process end or another call nested in it
//   NAME    pack_name, unpack_name, wild_apply, path_base, has_wildcard, host_path
// A model of the drive prefixes gives what CTL_GETMAP and the translation must answer: a host
// path is the drive's prefix followed by the rest of DOS's name, or refused, never cut. Every
// call may write only what it is allowed to (fuzz_pc's check_writes), every request it posts
// must be well formed, with host paths of at most 80 characters.
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "tests/fuzz/bridge_pc.h"

using namespace fuzz;

namespace {

const uint16_t FLAG_CF = 0x0001;
const uint16_t TEXT_SEG = 0x5000; // map texts
const uint16_t OUT_SEG = 0x5800;  // CTL_GETMAP's buffer
const uint16_t FILLER_LEN = 128;  // what an unterminated text runs on into

pc machine;

// What the redirector should know: the prefixes by drive and the enable setting.
struct model {
    bool mapped[26];
    std::string prefix[26];
    bool enabled;
} want;

void model_reset() {
    for (int d = 0; d < 26; d++) {
        want.mapped[d] = false;
        want.prefix[d].clear();
    }
    want.enabled = true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// The drive of a text that begins with a letter and a colon, or -1.
int drive_of(const std::string& s) {
    if (s.size() < 2 || s[1] != ':') return -1;
    char c = lower(s[0]);
    return c >= 'a' && c <= 'z' ? c - 'a' : -1;
}

uint16_t model_map(const std::string& text) {
    int d = drive_of(text);
    if (d < 0) return 0;
    std::string p = text.substr(2);
    if (p.size() > 80) return 0;
    want.mapped[d] = false;
    int used = 0;
    for (int i = 0; i < 26; i++) used += want.mapped[i];
    if (used == PREFIX_SLOTS) return 0;
    if (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    if (!p.empty() && p != "\\") {
        want.mapped[d] = true;
        want.prefix[d] = p;
    }
    return 1;
}

// The host path of a DOS name (the text up to its NUL) that host_path must give.
std::optional<std::string> model_host(const std::string& name) {
    int d = drive_of(name);
    if (d >= 0 && want.mapped[d]) {
        std::string rest = name.substr(2);
        if (want.prefix[d].size() + rest.size() > 80) return std::nullopt;
        return want.prefix[d] + rest;
    }
    if (name.size() >= 2 && name[1] == ':') return name.substr(2);
    if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') {
        size_t p = name.find('\\', 2);
        return p == std::string::npos ? std::string() : name.substr(p);
    }
    return name;
}

// The text at seg:off as the guest reads it: up to its NUL, at most max bytes.
std::string guest_text(uint16_t seg, uint16_t off, size_t max) {
    std::string s;
    for (size_t i = 0; i < max; i++) {
        char c = (char)*machine.at(seg, (uint16_t)(off + i));
        if (!c) break;
        s += c;
    }
    return s;
}

// An input text placed at seg:off, with its NUL or running on into filler.
void place_text(uint16_t seg, uint16_t off) {
    bool terminated;
    std::string s = input_text(machine, 127, &terminated);
    machine.put(seg, off, s.data(), s.size());
    uint16_t at = (uint16_t)(off + s.size());
    if (terminated) {
        machine.poke(seg, at, 0);
    } else {
        for (uint16_t i = 0; i < FILLER_LEN; i++)
            machine.poke(seg, (uint16_t)(at + i), (uint8_t)('x' + i % 3));
        machine.poke(seg, (uint16_t)(at + FILLER_LEN), 0);
    }
}

native_cpu call(uint16_t ax, uint16_t bx, uint16_t es, uint16_t di, uint16_t dos_word, bool* served) {
    native_cpu r{};
    r.ax = ax;
    r.bx = bx;
    r.es = es;
    r.di = di;
    r.ds = DOS_SEG;
    r.flags = 0x0202;
    return int2f(machine, r, dos_word, served);
}

// A control call, which is always served, never fails and writes at most `out`.
native_cpu ctl(uint8_t al, uint16_t bx, uint16_t es = 0, uint16_t di = 0, span out = {0, 0, 0}) {
    bool served;
    native_cpu r = call((uint16_t)(0x5100 | al), bx, es, di, 0, &served);
    machine.check_writes({caller_stack(), out});
    if (!served || (r.flags & FLAG_CF)) fail("a control call was passed on or failed");
    return r;
}

void op_map() {
    uint8_t b = machine.in.u8();
    uint16_t off = (b & 1) ? (uint16_t)(0xFFC0 + (b >> 2)) : 0x0100;
    place_text(TEXT_SEG, off);
    std::string text = guest_text(TEXT_SEG, off, 0x200);
    native_cpu r = ctl(CTL_MAP, 0, TEXT_SEG, off);
    if (r.bx != model_map(text)) fail("CTL_MAP's answer differs from the model's");
}

void op_getmap() {
    uint16_t drive = machine.in.u16();
    uint16_t off = machine.in.u8() & 1 ? 0xFFE0 : 0x0010;
    bool has = drive < 26 && want.mapped[drive];
    std::string text = has ? want.prefix[drive] : std::string();
    native_cpu r = ctl(CTL_GETMAP, drive, OUT_SEG, off, {OUT_SEG, off, (uint32_t)text.size() + 1});
    if (r.bx != (has ? 1 : 0) || guest_text(OUT_SEG, off, 0x100) != text)
        fail("CTL_GETMAP differs from the model");
}

void op_unmap() {
    uint16_t drive = machine.in.u16();
    bool has = drive < 26 && want.mapped[drive];
    native_cpu r = ctl(CTL_UNMAP, drive);
    if (r.bx != (has ? 1 : 0)) fail("CTL_UNMAP's answer differs from the model's");
    if (has) want.mapped[drive] = false;
}

void op_control() {
    uint8_t b = machine.in.u8();
    uint16_t bx = machine.in.u16();
    switch (b % 4) {
    case 0:
        ctl(CTL_RESET, bx);
        for (int d = 0; d < 26; d++) want.mapped[d] = false;
        break;
    case 1:
        ctl(CTL_ENABLE, bx);
        want.enabled = (uint8_t)bx != 0;
        if (ctl(CTL_STATUS, 0).bx != (uint8_t)bx) fail("CTL_STATUS does not give the setting made");
        break;
    case 2: ctl(CTL_TRACE, bx & 1); break;
    default: {
        uint8_t al = (uint8_t)(b >> 2);
        if (al == CTL_PRESENT || al == CTL_UNMAP || al == CTL_ENABLE || al == CTL_GETMAP || al == CTL_MAP ||
            al == CTL_RESET || al == CTL_STATUS || al == CTL_TRACE || al == CTL_RESIDENT)
            return;
        if (ctl(al, bx).bx != 0xFFFF) fail("an unknown control subfunction did not give FFFFh");
    }
    }
}

void check_translation(char* got, uint16_t field_off) {
    std::string name = guest_text(DOS_SEG, field_off, 0x200);
    // Blanks that end the name or its extension are dropped (an FCB's padding).
    std::optional<std::string> host =
        name.size() > 80 ? std::nullopt : model_host(std::regex_replace(name, std::regex(" +(?=\\.|$)"), ""));
    if (!got != !host || (got && *host != got)) fail("a DOS name translated otherwise than the model says");
    if (got && std::strlen(got) > 80) fail("a host path longer than 80 characters");
}

void op_names() {
    place_text(DOS_SEG, NAME1_OFF);
    place_text(DOS_SEG, NAME2_OFF);
    check_translation(get_name1(), NAME1_OFF);
    check_translation(get_name2(), NAME2_OFF);
}

// The calls that take DOS names, and the process end.
const uint8_t name_calls[] = {0x01, 0x03, 0x05, 0x0C, 0x0E, 0x0F, 0x11, 0x13, 0x16, 0x17, 0x1B, 0x1D};

// DOS's critical-error call for a sharing violation: Retry or Fail, and in between, maybe, a
// call nested in the prompt as DOS makes one (the process end of an aborted program, or any
// other call), from deeper down its stack.
bool prompt(pc& m, uint8_t n, native_cpu& r) {
    if (n != 0x2F || r.ax != 0x1206) return false;
    uint8_t b = m.in.u8();
    if (b & 2) {
        native_cpu nested{};
        nested.ax = (b & 4) ? 0x111D : 0x5100;
        nested.flags = 0x0202;
        bool served;
        uint16_t sp = (uint16_t)(r.sp - 0x40);
        bool present = nested.ax == 0x5100;
        nested = int2f(m, nested, 0, &served, sp);
        // Served, a nested call is either refused for want of own stack (error 8) or answered.
        if (served &&
            ((nested.flags & FLAG_CF) ? nested.ax != 8
                                      : present && (nested.ax != 0x5101 || nested.bx != CTL_VERSION)))
            fail("a call nested in a prompt got a wrong answer");
    }
    r.ax = (uint16_t)((r.ax & 0xFF00) | ((b & 1) ? 1 : 3));
    return true;
}

void op_call() {
    uint8_t fn = name_calls[machine.in.u8() % sizeof name_calls];
    if (machine.in.u8() & 1) op_names();
    uint8_t sft[SFT_LEN];
    std::memset(sft, 0, sizeof sft);
    machine.in.take(sft, sizeof sft);
    machine.put(SFT_SEG, SFT_OFF, sft, sizeof sft);
    machine.poke(DOS_SEG, DOS_SRCH_ATTR, machine.in.u8());
    uint16_t dos_word = machine.in.u16();
    uint16_t area_off = machine.rd16(DOS_SEG, DOS_DTA);
    std::vector<span> allowed = dos_error_fields();
    allowed.push_back(caller_stack());
    allowed.push_back({SFT_SEG, SFT_OFF, SFT_LEN});
    allowed.push_back({AREA_SEG, area_off, AREA_LEN});
    bool served;
    // Disk information gets the drive's entry in DOS's drive table, which begins with its path.
    native_cpu r = call((uint16_t)(0x1100 | fn), 0, DOS_SEG, NAME1_OFF, dos_word, &served);
    machine.check_writes(allowed);
    if (served != (want.enabled && fn != 0x1D))
        fail("a redirector call was served or passed on against the enable setting");
    if (served && (r.flags & FLAG_CF) && r.ax == 0) fail("a failed call without an error code");
}

// The name operations on buffers of exactly the size their callers give them, so that the
// address sanitizer sees any access beyond.
void op_name() {
    uint8_t b = machine.in.u8();
    bool terminated;
    std::string s = input_text(machine, 127, &terminated);
    std::vector<char> text(s.begin(), s.end());
    text.push_back(0);
    switch (b % 6) {
    case 0: {
        std::vector<char> out(11);
        pack_name(out.data(), text.data());
        if (std::memchr(out.data(), 0, out.size())) fail("pack_name left a NUL in the packed name");
        break;
    }
    case 1: {
        std::vector<char> packed(11, ' ');
        std::memcpy(packed.data(), s.data(), std::min<size_t>(s.size(), 11));
        std::vector<char> out(13);
        unpack_name(out.data(), packed.data());
        if (!std::memchr(out.data(), 0, out.size())) fail("unpack_name gave no NUL");
        break;
    }
    case 2: {
        // The name, as in a search record, holds at most 13 characters and its NUL.
        std::vector<char> name(14, 0);
        std::string n = input_text(machine, 13, &terminated);
        std::memcpy(name.data(), n.data(), n.size());
        wild_apply(text.data(), name.data());
        if (!std::memchr(name.data(), 0, 13)) fail("wild_apply gave a name of more than 12 characters");
        break;
    }
    case 3: {
        char* base = path_base(text.data());
        if (base < text.data() || base > text.data() + std::strlen(text.data()) || std::strpbrk(base, "\\/"))
            fail("path_base gave no last component");
        if (has_wildcard(text.data()) != (std::strpbrk(text.data(), "?*") != nullptr))
            fail("has_wildcard is wrong");
        break;
    }
    case 4: {
        // A path buffer as get_name fills it: at most 80 characters.
        std::vector<char> buf(PATH_BUF, 0);
        std::string name(text.data());
        name.resize(std::min<size_t>(name.size(), 80));
        std::memcpy(buf.data(), name.data(), name.size());
        char* got = host_path(buf.data());
        std::optional<std::string> host = model_host(name);
        if (!got != !host || (got && *host != got))
            fail("host_path translated otherwise than the model says");
        break;
    }
    default: {
        // A plain 8.3 name packs and unpacks to itself.
        std::string name;
        for (size_t i = 0; i < s.size() && i < 8; i++) name += (char)('A' + (uint8_t)s[i] % 26);
        if (name.empty()) name = "N";
        if (s.size() > 8) {
            name += '.';
            for (size_t i = 8; i < s.size() && i < 11; i++) name += (char)('0' + (uint8_t)s[i] % 10);
        }
        char packed[11], back[13];
        pack_name(packed, name.c_str());
        unpack_name(back, packed);
        if (name != back) fail("an 8.3 name does not pack and unpack to itself");
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    machine.reset(data, size);
    machine.on_int = prompt;
    uint16_t area_off = size ? (uint16_t)(data[0] << 8 | 0xE0) : 0x0100;
    bridge_reset(machine, area_off);
    model_reset();
    machine.in.u8();
    for (int ops = 0; ops < 64 && !machine.in.empty(); ops++) {
        switch (machine.in.u8() % 9) {
        case 0: op_map(); break;
        case 1: op_getmap(); break;
        case 2: op_unmap(); break;
        case 3: op_control(); break;
        case 4: op_names(); break;
        case 5:
        case 6: op_call(); break;
        case 7: op_name(); break;
        default: {
            // The state survives any of it: the control interface still answers.
            if (ctl(CTL_PRESENT, 0).bx != CTL_VERSION) fail("CTL_PRESENT does not answer");
            break;
        }
        }
    }
    return 0;
}
