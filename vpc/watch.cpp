// The write watch: every write that the code of a watched resident program (BRIDGE on the
// emulated CPU) makes is checked against what the call it serves may write.
//
// A call begins when the CPU reaches the program's INT 2Fh entry, with the caller's registers and
// the interrupt's frame at SS:SP; it ends when the CPU is back at the frame's return address with
// the caller's stack as it was before the interrupt. Calls nest (one served inside the sharing
// prompt, one the program itself makes through INT 2Fh, one that a second copy passes on to the
// first), so they form a stack and a write is checked against the innermost. What a call may write
// is fixed at its entry, from its registers and the kernel's fields, by the one table below.
#include "protocol/control.h"
#include <algorithm>

#include "vpc/bios/pc_bios.h"
#include "vpc/dos_files.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

// Under the caller's SS:SP: the entry's PUSHF, and the words the program's calls into DOS (the
// INT 2Fh AH=12h services, made on the caller's stack) push there, three at most.
constexpr uint16_t CALLER_STACK_ROOM = 16;
// CTL_GETMAP's text: a prefix of at most 80 characters and its NUL.
constexpr uint32_t PREFIX_TEXT = 81;
constexpr uint16_t INT2F_VECTOR = 0x2F * 4;
constexpr uint32_t COM_BLOCK = 0x10000; // a .COM program's memory while it runs
constexpr uint32_t USER_REGS_CX = 4;    // CX in the caller's saved registers: after AX and BX

// What a served call may write besides the program's own image, the shared window and the
// caller's stack just under its SS:SP.
enum : uint8_t {
    SFT_ESDI = 1 << 0,     // the file table entry at ES:DI
    SFT_CURRENT = 1 << 1,  // the kernel's current file table entry
    READ_BUFFER = 1 << 2,  // the CX bytes from the transfer address on
    FIND = 1 << 3,         // the find area at the transfer address
    ERROR_FIELDS = 1 << 4, // the kernel's error fields (a sharing violation)
    TEXT_ESDI = 1 << 5,    // the prefix text at ES:DI
    USER_CX = 1 << 6,      // the CX that the kernel saved for its INT 21h caller
};

struct call_rule {
    uint16_t ax;
    uint8_t areas;
};

// AH=11h and AH=51h calls are served; only these write outside the program and the window. No
// call writes DOS's name buffers or the drive table (hostdisk edits that, not bridge). Every
// other call is answered by the entry itself or passed on, and writes only under the caller's
// stack.
constexpr call_rule RULES[] = {
    {0x1106, SFT_CURRENT},            // close: sf_refs; an FCB entry's sf_fid
    {0x1108, SFT_ESDI | READ_BUFFER}, // read: sf_posn, the data moved
    {0x1109, SFT_ESDI},               // write: sf_devinfo, sf_size, sf_posn
    {0x110A, SFT_ESDI},               // lock and unlock: an FCB entry's sf_fid
    {0x110B, SFT_ESDI},
    {0x1115, SFT_CURRENT | ERROR_FIELDS}, // open: the entry; the prompt's error fields
    {0x1116, SFT_CURRENT | ERROR_FIELDS},
    {0x1117, SFT_CURRENT | ERROR_FIELDS}, // create
    {0x1118, SFT_CURRENT | ERROR_FIELDS},
    {0x1119, FIND}, // find first and find next
    {0x111A, FIND},
    {0x111B, FIND},
    {0x111C, FIND},
    {0x1121, SFT_ESDI},                             // seek from the end: sf_posn
    {0x112E, SFT_CURRENT | ERROR_FIELDS | USER_CX}, // extended open (DOS 4.0+): the action in CX
    {CTL_MULTIPLEX << 8 | CTL_GETMAP, TEXT_ESDI},
};

watch_area far_area(uint32_t far, uint32_t len) { return {uint16_t(far >> 16), uint16_t(far), len, false}; }

// The kernel's fields that a call may write are the DOS model's, at their offsets in DOS_SEG, or a
// booted kernel's (write_watch::kernel_seg, ::booted).
// The long-name functions (INT 21h AH=71h, BRIDGE -L) write their caller's buffers only.
const uint16_t LFN_FIND_RECORD = 0x13E, LFN_PATH = 261, LFN_FILE_INFO = 0x34;

void lfn_areas(std::vector<watch_area>& a, const regs& r) {
    uint32_t esdi = uint32_t(r.es) << 16 | r.di, dssi = uint32_t(r.ds) << 16 | r.si;
    uint32_t dsdx = uint32_t(r.ds) << 16 | r.dx;
    switch (uint8_t(r.ax)) {
    case 0xA0: a.push_back(far_area(esdi, r.cx)); break; // the file system's name
    case 0x4E:
    case 0x4F: a.push_back(far_area(esdi, LFN_FIND_RECORD)); break;
    case 0x47: a.push_back(far_area(dssi, LFN_PATH)); break;
    case 0x60:
    case 0xA8: a.push_back(far_area(esdi, LFN_PATH)); break;
    case 0xA6: a.push_back(far_area(dsdx, LFN_FILE_INFO)); break;
    }
}

std::vector<watch_area> call_areas(machine& m, const write_watch& w, const watched_program& prog, const regs& r,
                                   bool int21) {
    std::vector<watch_area> a{{r.ss, uint16_t(r.sp - CALLER_STACK_ROOM), CALLER_STACK_ROOM}};
    uint8_t ah = uint8_t(r.ax >> 8);
    if (int21) {
        if (ah != 0x71) return a;
        a.push_back({prog.seg, 0, prog.size});
        a.push_back(m.internals().window_area());
        lfn_areas(a, r);
        return a;
    }
    if (ah != 0x11 && ah != CTL_MULTIPLEX) return a;
    a.push_back({prog.seg, 0, prog.size});
    a.push_back(m.internals().window_area());
    uint8_t areas = 0;
    for (const call_rule& rule : RULES)
        if (rule.ax == r.ax) areas = rule.areas;
    const dos_layout& l = w.booted ? *w.booted : m.dos().layout();
    uint16_t kernel = w.kernel_seg;
    auto at = [&w](uint16_t field) { return uint16_t(field + w.sda_shift); };
    uint32_t dta = m.rd32(kernel, at(l.dta)), current = m.rd32(kernel, at(l.cur_sft));
    uint32_t esdi = uint32_t(r.es) << 16 | r.di;
    if (areas & SFT_ESDI) a.push_back(far_area(esdi, l.sft_entry_size));
    if (areas & SFT_CURRENT) a.push_back(far_area(current, l.sft_entry_size));
    // bridge moves the data through a normalised pointer: the bytes follow each other in
    // memory, across a segment's end too.
    if (areas & READ_BUFFER) a.push_back({uint16_t(dta >> 16), uint16_t(dta), r.cx, true});
    if (areas & FIND) a.push_back(far_area(dta, FIND_AREA_SIZE));
    if (areas & ERROR_FIELDS) {
        a.push_back({kernel, at(l.err_locus), l.err_class + 1u - l.err_locus});
        a.push_back({kernel, at(l.err_allow), 1});
    }
    if (areas & TEXT_ESDI) a.push_back(far_area(esdi, PREFIX_TEXT));
    if (areas & USER_CX) a.push_back(far_area(m.rd32(kernel, at(l.user_regs)) + USER_REGS_CX, 2));
    return a;
}

// A program that stays with INT 21h pointing into it (BRIDGE -L) is entered there too.
void watch_int21(machine& m, watched_program& prog) {
    uint32_t vector = m.vector(0x21);
    if (uint16_t(vector >> 16) == prog.seg) prog.entry21 = machine::linear(prog.seg, uint16_t(vector));
}

// While a program installs: its memory, the INT 2Fh vector it hooks, the window (-O output);
// and the drive table, whose entries BRIDGE -U puts back.
std::vector<watch_area> install_areas(machine::impl& p, const write_watch& w, const watched_program& prog) {
    machine& m = p.m;
    const dos_layout& l = w.booted ? *w.booted : m.dos().layout();
    uint32_t cds = m.rd32(w.kernel_seg, uint16_t(w.lol_off + LOL_CDS));
    uint32_t drives = m.rd8(w.kernel_seg, uint16_t(w.lol_off + LOL_LASTDRIVE));
    return {{prog.seg, 0, COM_BLOCK}, {0, INT2F_VECTOR, 4}, p.window_area(), far_area(cds, drives * l.cds_size)};
}

bool inside(const watch_area& a, uint64_t linear) {
    uint64_t base = uint64_t(a.seg) << 4;
    if (a.flat) return linear >= base + a.off && linear < base + a.off + a.len;
    if (linear < base || linear - base > 0xFFFF) return false;
    return uint16_t(linear - base - a.off) < a.len;
}

bool allowed(const std::vector<watch_area>& areas, uint64_t address, int size) {
    for (int i = 0; i < size; i++) {
        bool in = false;
        for (const watch_area& a : areas) in = in || inside(a, address + uint64_t(i));
        if (!in) return false;
    }
    return true;
}

void set_ret_at(write_watch& w) { w.ret_at = w.calls.empty() ? write_watch::NOWHERE : w.calls.back().ret; }

// One write of `size` bytes at `address`, by whatever code: only a watched program's is checked.
void check_write(machine::impl& p, uint64_t address, int size) {
    write_watch& w = p.watch;
    uint16_t cs = 0;
    uc_reg_read(p.uc, UC_X86_REG_CS, &cs);
    size_t i = 0;
    while (i < w.programs.size() && w.programs[i].seg != cs) i++;
    if (i == w.programs.size()) return;
    w.figures.writes++;
    const watched_program& prog = w.programs[i];
    uint32_t eip = 0;
    uc_reg_read(p.uc, UC_X86_REG_EIP, &eip); // linear inside a hook
    uint16_t ip = uint16_t(eip - (uint32_t(cs) << 4));
    std::string why;
    if (!prog.entry) {
        if (allowed(install_areas(p, w, prog), address, size)) return;
        why = "while it installs";
    } else if (ip >= prog.size) {
        why = "from outside its resident image";
    } else if (w.calls.empty() || w.calls.back().program != i) {
        why = "outside any call it serves";
    } else {
        const watched_call& c = w.calls.back();
        if (allowed(c.may_write, address, size)) return;
        why = "serving INT 2Fh AX=" + hex(c.ax, 4) + "h (caller's stack " + hex(c.ss, 4) + ":" +
              hex(c.sp, 4) + ")";
    }
    std::string line = "a write outside what the program may write: " + std::to_string(size) + " byte" +
                       (size == 1 ? "" : "s") + " at " + hex(uint32_t(address), 5) + "h by the code at " +
                       hex(cs, 4) + ":" + hex(ip, 4) + ", " + why;
    w.figures.violations.push_back(line);
    if (p.cfg.watch == watch_mode::fail && !p.hook_error) {
        p.hook_error = std::make_exception_ptr(failure(line));
        uc_emu_stop(p.uc);
    }
}

void hook_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
    check_write(*static_cast<machine::impl*>(user), address, size);
}

// The hook goes in with the first program watched, so that a machine without one pays nothing
// for it; Unicorn applies it to code translated before too.
void arm(machine::impl& p) {
    if (!p.write_hook)
        uc_hook_add(p.uc, &p.write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_write), &p, 1, 0);
}

} // namespace

void watch_code(machine::impl& p, uint64_t address) {
    write_watch& w = p.watch;
    regs r = p.read_regs(); // IP reads linear in a hook: only the rest is used
    if (address == w.lol_return) {
        // A booted kernel's INT 21h AH=52h returns: ES is the kernel data segment that the
        // redirector reads and writes as the DOS model's DOS_SEG.
        w.kernel_seg = r.es;
        w.lol_off = r.bx;
        w.lol_return = write_watch::NOWHERE;
    }
    if (address == w.sda_return) {
        // AX=5D06h: the swappable data area at DS:SI. A DOS 4.0+ kernel's, whose part swapped
        // always (DX) is 1Ah bytes long (MS-DOS 4.00 and FreeDOS, measured), is laid out as the
        // model's DOS 5.0 area, there; a DOS 3.x kernel's (18h) as the model's own.
        w.kernel_seg = r.ds;
        w.booted = r.dx == DOS50_LAYOUT.sda_always ? &DOS50_LAYOUT : &DOS33_LAYOUT;
        w.sda_shift = uint16_t(r.si - w.booted->sda);
        w.sda_return = write_watch::NOWHERE;
    }
    // Back at the innermost call's return address with the stack the caller had before the
    // interrupt: that call is over, and so is the one of a copy that passed it on.
    while (!w.calls.empty()) {
        const watched_call& c = w.calls.back();
        if (c.ret != address || c.ret_cs != r.cs || c.ss != r.ss || uint16_t(c.sp + 6) != r.sp) break;
        bool chained = c.chained;
        w.calls.pop_back();
        if (!chained) break;
    }
    for (size_t i = 0; i < w.programs.size(); i++) {
        const watched_program& prog = w.programs[i];
        if (!prog.entry || (prog.entry != address && prog.entry21 != address)) continue;
        uint16_t ip = p.m.rd16(r.ss, r.sp), cs = p.m.rd16(r.ss, uint16_t(r.sp + 2));
        uint64_t ret = machine::linear(cs, ip);
        // A call passed on by a jump to this entry comes with the very frame of the innermost
        // call, at the same nesting; a new interrupt would have pushed a frame of its own.
        bool chained = !w.calls.empty() && w.calls.back().depth == p.depth && w.calls.back().ss == r.ss &&
                       w.calls.back().sp == r.sp && w.calls.back().ret == ret;
        w.calls.push_back(
            {i, r.ax, r.ss, r.sp, cs, ret, call_areas(p.m, w, prog, r, prog.entry21 == address), p.depth, chained});
        w.figures.calls++;
    }
    set_ret_at(w);
}

void watch_unwind(machine::impl& p, size_t keep) {
    if (p.watch.calls.size() > keep) p.watch.calls.resize(keep);
    set_ret_at(p.watch);
}

// A resident program whose memory block DOS no longer gives it (BRIDGE -U freed it) is watched no
// more: whatever DOS loads there next is another program.
void watch_drop_freed(machine::impl& p) {
    std::vector<watched_program>& progs = p.watch.programs;
    for (size_t i = progs.size(); i-- > 0;) {
        uint16_t seg = progs[i].seg;
        if (progs[i].entry && p.m.rd16(uint16_t(seg - 1), 1) != seg) progs.erase(progs.begin() + long(i));
    }
}

void watch_program_start(machine::impl& p, uint16_t psp) {
    if (!p.watch.install_next) return;
    p.watch.install_next = false;
    arm(p);
    p.watch.programs.push_back({psp, COM_BLOCK, 0});
}

void watch_program_end(machine::impl& p, uint16_t psp, const program_exit* how) {
    std::vector<watched_program>& progs = p.watch.programs;
    for (size_t i = 0; i < progs.size(); i++) {
        if (progs[i].seg != psp || progs[i].entry) continue;
        uint32_t vector = p.m.vector(0x2F);
        if (how && how->resident && uint16_t(vector >> 16) == psp) {
            progs[i].size = std::min<uint32_t>(std::max<uint32_t>(how->paras, 6) * 16u, COM_BLOCK);
            progs[i].entry = machine::linear(uint16_t(vector >> 16), uint16_t(vector));
            watch_int21(p.m, progs[i]);
        } else {
            progs.erase(progs.begin() + long(i));
        }
        return;
    }
}

void machine::watch_resident(uint16_t seg, uint32_t size, uint32_t entry) {
    if (p_->cfg.watch == watch_mode::off) return;
    arm(*p_);
    p_->watch.programs.push_back(
        {seg, std::min(size, COM_BLOCK), linear(uint16_t(entry >> 16), uint16_t(entry))});
}

const watch_figures& machine::watched() const { return p_->watch.figures; }

namespace {

// A memory control block: 'M' or 'Z', the owner's PSP at 1, the size in paragraphs at 3, and
// from DOS 4 on the owner's name at 8.
struct mcb {
    bool valid;
    uint16_t owner, paras;
    std::string name;
};

mcb read_mcb(machine& m, uint16_t seg) {
    uint8_t sig = m.rd8(seg, 0);
    mcb b{sig == 'M' || sig == 'Z', m.rd16(seg, 1), m.rd16(seg, 3), {}};
    for (uint16_t i = 8; i < 16 && m.rd8(seg, i) > ' '; i++) b.name += char(m.rd8(seg, i));
    return b;
}

// Whether the program whose PSP is psp is BRIDGE: by the name in its memory block, or else (DOS
// 3) by the program path after its environment's strings.
bool is_bridge(machine& m, uint16_t psp) {
    mcb b = read_mcb(m, uint16_t(psp - 1));
    if (!b.valid || b.owner != psp) return false;
    if (upper(b.name) == "BRIDGE") return true;
    uint16_t env = m.rd16(psp, PSP_ENV), off = 0;
    while (off < 0x7FFF && (m.rd8(env, off) || m.rd8(env, uint16_t(off + 1)))) off++;
    std::string path = upper(m.read_asciiz(env, uint16_t(off + 4), 128));
    return path.size() >= 11 && path.compare(path.size() - 11, 11, "\\BRIDGE.COM") == 0;
}

} // namespace

// On a booted kernel BRIDGE is found when it hooks INT 2Fh: the program whose PSP the new vector
// points into, watched from then on as it installs; resident once its memory block shrinks to
// what it keeps (INT 21h AH=31h), whose size the watch takes; dropped when DOS frees the block.
void watch_boot_scan(machine::impl& p) {
    boot_pc& b = *p.boot;
    watch_drop_freed(p);
    uint32_t vector = p.m.vector(0x2F);
    if (vector == b.seen_int2f && !b.candidate) return;
    std::vector<watched_program>& progs = p.watch.programs;
    if (vector != b.seen_int2f) {
        b.seen_int2f = vector;
        uint16_t seg = uint16_t(vector >> 16);
        if (p.cfg.watch != watch_mode::off && !b.candidate && seg && is_bridge(p.m, seg)) {
            arm(p);
            progs.push_back({seg, COM_BLOCK, 0});
            b.candidate = seg;
            b.candidate_paras = read_mcb(p.m, uint16_t(seg - 1)).paras;
        }
    }
    if (!b.candidate) return;
    uint16_t seg = b.candidate;
    mcb block = read_mcb(p.m, uint16_t(seg - 1));
    auto it = std::find_if(progs.begin(), progs.end(),
                           [seg](const watched_program& w) { return w.seg == seg && !w.entry; });
    if (block.valid && block.owner == seg && block.paras == b.candidate_paras) return; // installing
    b.candidate = 0;
    if (it == progs.end()) return;
    if (block.valid && block.owner == seg && uint16_t(vector >> 16) == seg) {
        it->size = std::min<uint32_t>(uint32_t(block.paras) * 16u, COM_BLOCK);
        it->entry = machine::linear(uint16_t(vector >> 16), uint16_t(vector));
        watch_int21(p.m, *it);
        p.note_resident(p.cfg.dos_dir + "/BRIDGE.COM", seg);
    } else {
        progs.erase(it);
    }
}

} // namespace vpc
