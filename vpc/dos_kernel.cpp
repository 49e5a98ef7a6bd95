// The DOS kernel model, core: kernel data, list of lists, file and drive tables, processes, the
// INT 21h dispatcher with the functions of the kernel itself, the default INT 2Fh handler and the
// command processor's INT 24h handler.
#include <algorithm>
#include <cctype>

#include "vpc/dos_memory.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

// The master environment of the command interpreter.
const char* const SHELL_ENVIRONMENT[] = {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\"};
constexpr size_t ENV_MAX = 0x8000; // the longest environment DOS copies

// Texts of the command processor for the critical errors it knows (extended error codes 13h-22h).
const char* const CRIT_TEXTS[] = {
    "Write protect error",  "Unknown unit",       "Not ready",
    "Unknown command",      "Data error (CRC)",   "Bad request structure length",
    "Seek error",           "Unknown media type", "Sector not found",
    "Printer out of paper", "Write fault",        "Read fault",
    "General failure",      "Sharing violation",  "Lock violation",
    "Invalid disk change"};

struct dos_path {
    uint8_t drive;                  // 0 = A:
    std::vector<std::string> parts; // the components, upper case
    bool trailing_separator;        // the text ended with '\' or '/' (or is "X:")
};

// Splits a DOS path (drive optional) into its components.
dos_path split_path(const std::string& text, uint8_t default_drive) {
    dos_path p{default_drive, {}, false};
    std::string s = text;
    if (s.size() >= 2 && s[1] == ':') {
        p.drive = uint8_t(std::toupper(static_cast<unsigned char>(s[0])) - 'A');
        s = s.substr(2);
    }
    std::string part;
    for (char c : s) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) p.parts.push_back(upper(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) p.parts.push_back(upper(part));
    p.trailing_separator = part.empty();
    return p;
}

} // namespace

// ---- dos_call ----

void dos_call::ok() { m.set_frame_carry(r, false); }

void dos_call::fail(uint16_t code) {
    r.ax = code;
    m.wr16(DOS_SEG, m.dos().layout().err_code, code);
    m.set_frame_carry(r, true);
}

uint16_t dos_call::caller_ip() const { return uint16_t(m.rd16(r.ss, r.sp) - 2); }
uint16_t dos_call::caller_cs() const { return m.rd16(r.ss, uint16_t(r.sp + 2)); }

// ---- the kernel ----

const dos_layout& layout_of(dos_version v) { return v == dos_version::v500 ? DOS50_LAYOUT : DOS33_LAYOUT; }

dos_kernel::dos_kernel(machine& m)
    : m_(m), lay_(layout_of(m.cfg().dos)), int21_(256), alloc_next_(layout_of(m.cfg().dos).free) {
    char ld = char(std::toupper(static_cast<unsigned char>(m.cfg().lastdrive)));
    if (ld < 'C' || ld > 'Z')
        throw failure(std::string("LASTDRIVE must be a letter from C to Z, not ") + m.cfg().lastdrive);
    reset();
    install_core();
    crit_error = [this](uint16_t ax, uint16_t di, const regs& caller) {
        // The critical-error handler runs on the stack of the call that raised the error.
        regs q{};
        q.ax = ax;
        q.di = di;
        q.ds = q.es = DOS_SEG;
        q.ss = caller.ss;
        q.sp = caller.sp;
        q.flags = FLAG_IF;
        m_.interrupt(0x24, q);
        return uint8_t(q.ax);
    };
}

void dos_kernel::reset() {
    machine& m = m_;
    for (uint32_t i = 0; i < DOS_SEG_SIZE; i++) m.wr8(DOS_SEG, uint16_t(i), 0);
    // Byte 0 is a jump, as in the kernel whose layout the redirector checks for.
    m.wr8(DOS_SEG, 0, DOS_DATA_MAGIC);
    m.wr16(DOS_SEG, 1, 0);
    m.wr8(DOS_SEG, 4, lay_.sda_format);
    const uint16_t lol = DOS_LOL;
    m.wr16(DOS_SEG, lol - 2, FIRST_PROGRAM_SEG);
    m.wr16(DOS_SEG, lol + LOL_SFT, lay_.sft);
    m.wr16(DOS_SEG, lol + LOL_SFT + 2, DOS_SEG);
    m.wr16(DOS_SEG, lol + 0x10, 512); // largest sector
    m.wr16(DOS_SEG, lol + LOL_CDS, lay_.cds);
    m.wr16(DOS_SEG, lol + LOL_CDS + 2, DOS_SEG);
    m.wr16(DOS_SEG, DOS_FCBS, m.cfg().fcbs);
    m.wr8(DOS_SEG, lol + LOL_BLOCK_DEVICES, 3);
    uint8_t drives = uint8_t(std::toupper(static_cast<unsigned char>(m.cfg().lastdrive)) - 'A' + 1);
    m.wr8(DOS_SEG, lol + LOL_LASTDRIVE, drives);
    if (lay_.lol_boot_drive) m.wr8(DOS_SEG, uint16_t(lol + lay_.lol_boot_drive), 3); // C:
    // The device chain, as a program or a redirector walks it from the NUL device's header: NUL,
    // then the other character devices the model serves (vpc/dos_devices.cpp), each header's
    // attribute the high byte of its device information and the low bits DOS copies.
    struct {
        const char* name;
        uint16_t attr;
    } const chain[] = {{"NUL     ", 0x8004},
                       {"CON     ", 0x8013},
                       {"AUX     ", 0x8000},
                       {"PRN     ", 0xA800},
                       {"CLOCK$  ", 0x8008}};
    const uint16_t DEVICE_HEADER = 18;
    for (size_t i = 0; i < std::size(chain); i++) {
        uint16_t at = i ? uint16_t(DOS_DEVICES + (i - 1) * DEVICE_HEADER) : uint16_t(lol + LOL_NUL_DEVICE);
        bool last = i + 1 == std::size(chain);
        m.wr16(DOS_SEG, at, last ? 0xFFFF : uint16_t(DOS_DEVICES + i * DEVICE_HEADER));
        m.wr16(DOS_SEG, uint16_t(at + 2), last ? 0xFFFF : DOS_SEG);
        m.wr16(DOS_SEG, uint16_t(at + 4), chain[i].attr);
        m.write(DOS_SEG, uint16_t(at + 10), chain[i].name, 8);
    }
    m.wr16(DOS_SEG, lay_.name1_ptr, lay_.name1);
    m.wr16(DOS_SEG, lay_.name2_ptr, lay_.name2);
    // File table: one block; AUX, CON and PRN in the first three entries, as handles 3, 0-2 and 4 use them.
    m.wr16(DOS_SEG, lay_.sft, 0xFFFF);
    m.wr16(DOS_SEG, uint16_t(lay_.sft + 2), 0xFFFF);
    m.wr16(DOS_SEG, uint16_t(lay_.sft + 4), SFT_COUNT);
    struct device {
        const char* name;
        uint16_t info;
        uint16_t refs;
    };
    const device devices[] = {
        {"AUX        ", 0x80C0, 1}, {"CON        ", 0x80D3, 3}, {"PRN        ", 0xA8C0, 1}};
    for (uint16_t i = 0; i < 3; i++) {
        uint16_t e = sft_entry(i);
        m.wr16(DOS_SEG, e + SF_REFS, devices[i].refs);
        m.wr16(DOS_SEG, e + SF_MODE, 2);
        m.wr16(DOS_SEG, e + SF_DEVINFO, devices[i].info);
        m.write(DOS_SEG, e + SF_NAME, devices[i].name, 11);
    }
    // Drive table: every entry "X:\" with its root after the colon; C: is the local disk.
    for (uint8_t d = 0; d < drives; d++) {
        uint16_t e = cds(d);
        char path[4] = {char('A' + d), ':', '\\', 0};
        m.write(DOS_SEG, e + CDS_PATH, path, 4);
        m.wr16(DOS_SEG, e + CDS_FLAGS, d == 2 ? uint16_t(CDS_INUSE | CDS_LOCAL) : uint16_t(0));
        m.wr16(DOS_SEG, e + CDS_ENDPTR, 2);
    }
    for (int i = 0; i < 15; i++) m.wr8(DOS_SEG, uint16_t(DOS_MACHINE_NAME + i), ' ');
    set_default_drive(2);

    // The command interpreter: its environment and its PSP, the parent of every program.
    uint16_t off = 0;
    for (const char* s : SHELL_ENVIRONMENT) {
        m.write_asciiz(SHELL_ENV_SEG, off, s);
        off = uint16_t(off + std::char_traits<char>::length(s) + 1);
    }
    m.wr8(SHELL_ENV_SEG, off, 0);
    static_assert(SHELL_ENV_SEG + SHELL_ENV_SIZE / 16 <= SHELL_PSP);
    for (uint16_t i = 0; i < 0x100; i++) m.wr8(SHELL_PSP, i, 0);
    m.wr16(SHELL_PSP, 0, 0x20CD);
    m.wr16(SHELL_PSP, PSP_MEM_TOP, FIRST_PROGRAM_SEG);
    m.wr16(SHELL_PSP, PSP_PARENT, SHELL_PSP);
    const uint8_t jft[5] = {1, 1, 1, 0, 2};
    for (uint16_t i = 0; i < 20; i++) m.wr8(SHELL_PSP, uint16_t(PSP_JFT + i), i < 5 ? jft[i] : 0xFF);
    m.wr16(SHELL_PSP, PSP_ENV, SHELL_ENV_SEG);
    m.wr16(SHELL_PSP, PSP_JFT_SIZE, 20);
    m.wr16(SHELL_PSP, PSP_JFT_PTR, PSP_JFT);
    m.wr16(SHELL_PSP, PSP_JFT_PTR + 2, SHELL_PSP);
    m.wr8(SHELL_PSP, PSP_TAIL + 1, 0x0D);
    set_cur_psp(SHELL_PSP);
    set_dta(SHELL_PSP, PSP_TAIL);
    arena_reset(m);
    alloc_next_ = lay_.free;
    stack_next_ = DOS_STACK_TOP;
}

int21_fn dos_kernel::set_int21(uint8_t ah, int21_fn fn) {
    int21_fn old = std::move(int21_[ah]);
    int21_[ah] = std::move(fn);
    return old;
}

const int21_fn& dos_kernel::int21(uint8_t ah) const { return int21_[ah]; }

void dos_kernel::on_process_end(std::function<void(uint16_t, bool)> fn) { on_end_.push_back(std::move(fn)); }

uint16_t dos_kernel::kernel_alloc(uint16_t bytes) {
    if (bytes > DOS_FREE_END - alloc_next_) throw failure("the DOS kernel's memory for extensions is full");
    uint16_t at = alloc_next_;
    alloc_next_ = uint16_t((alloc_next_ + bytes + 1) & ~1u);
    return at;
}

void dos_kernel::call_on_dos_stack(uint8_t n, regs& r, std::initializer_list<uint16_t> pushed) {
    uint16_t top = stack_next_;
    if (top - DOS_STACK_BOTTOM < 0x400)
        throw failure("the DOS stack is exhausted (calls into DOS nested too deep)");
    struct restore {
        uint16_t& next;
        uint16_t value;
        ~restore() { next = value; }
    } guard{stack_next_, top};
    stack_next_ = uint16_t(top - 0x400);
    r.ss = DOS_SEG;
    r.sp = top;
    for (uint16_t w : pushed) {
        r.sp = uint16_t(r.sp - 2);
        m_.wr16(DOS_SEG, r.sp, w);
    }
    m_.interrupt(n, r);
}

uint16_t dos_kernel::cur_psp() { return m_.rd16(DOS_SEG, lay_.pid); }
void dos_kernel::set_cur_psp(uint16_t psp) {
    m_.wr16(DOS_SEG, lay_.pid, psp);
    if (lay_.cur_psp) m_.wr16(DOS_SEG, lay_.cur_psp, psp);
}
uint8_t dos_kernel::default_drive() { return m_.rd8(DOS_SEG, DOS_DEFAULT_DRIVE); }
void dos_kernel::set_default_drive(uint8_t drive) { m_.wr8(DOS_SEG, DOS_DEFAULT_DRIVE, drive); }
uint8_t dos_kernel::lastdrive() { return m_.rd8(DOS_SEG, DOS_LOL + LOL_LASTDRIVE); }
uint16_t dos_kernel::cds(uint8_t drive) { return uint16_t(lay_.cds + lay_.cds_size * drive); }
uint16_t dos_kernel::drive_flags(uint8_t drive) {
    return drive < lastdrive() ? m_.rd16(DOS_SEG, uint16_t(cds(drive) + CDS_FLAGS)) : 0;
}
uint16_t dos_kernel::sft_entry(uint16_t index) {
    return uint16_t(lay_.sft + SFT_HEADER_SIZE + lay_.sft_entry_size * index);
}
uint32_t dos_kernel::dta() { return m_.rd32(DOS_SEG, lay_.dta); }
void dos_kernel::set_dta(uint16_t seg, uint16_t off) {
    m_.wr16(DOS_SEG, lay_.dta, off);
    m_.wr16(DOS_SEG, uint16_t(lay_.dta + 2), seg);
}

std::string dos_kernel::machine_name() {
    std::string s = m_.read_asciiz(DOS_SEG, DOS_MACHINE_NAME, 15);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// ---- processes ----

uint16_t dos_kernel::new_process(const std::string& dos_path, const std::string& tail, uint16_t min_paras,
                                 uint16_t max_paras, uint16_t env_from, loaded& out) {
    machine& m = m_;
    uint16_t parent = cur_psp();
    if (!env_from) env_from = m.rd16(parent, PSP_ENV);
    // The environment: the strings of env_from, an empty string, the count 1 and the program's
    // fully qualified path in upper case.
    std::vector<uint8_t> block;
    if (env_from) {
        uint16_t off = 0;
        while (m.rd8(env_from, off)) {
            std::string s = m.read_asciiz(env_from, off, ENV_MAX);
            off = uint16_t(off + s.size() + 1);
            if (s.size() >= ENV_MAX || off >= ENV_MAX) return ERR_BAD_ENV;
            block.insert(block.end(), s.begin(), s.end());
            block.push_back(0);
        }
    }
    if (block.empty()) block.push_back(0);
    block.push_back(0);
    block.push_back(1);
    block.push_back(0);
    std::string path = upper(dos_path);
    block.insert(block.end(), path.begin(), path.end());
    block.push_back(0);

    uint16_t env = 0, psp = 0;
    if (uint16_t code = arena_alloc(m, uint16_t((block.size() + 15) / 16), parent, env)) return code;
    // The program gets the largest free block, as much of it as it may take.
    uint16_t largest = arena_largest(m);
    if (largest == 0xFFFF || largest < min_paras) {
        arena_free(m, env);
        return largest == 0xFFFF ? ERR_ARENA_TRASHED : ERR_NO_MEMORY;
    }
    uint16_t paras = std::min(largest, std::max(min_paras, max_paras));
    arena_alloc(m, paras, parent, psp);
    m.wr16(uint16_t(env - 1), MCB_OWNER, psp); // both blocks belong to the new process
    m.wr16(uint16_t(psp - 1), MCB_OWNER, psp);
    // Earlier programs may have left code here that the emulator has translated.
    m.code_changed(psp, 0, uint32_t(paras) * 16);
    m.write(env, 0, block.data(), block.size());

    for (uint16_t i = 0; i < 0x100; i++) m.wr8(psp, i, 0);
    m.wr16(psp, 0, 0x20CD); // INT 20h
    m.wr16(psp, PSP_MEM_TOP, uint16_t(psp + paras));
    m.wr8(psp, 5, 0x9A); // the CP/M-style far call into DOS
    m.wr16(psp, 6, 0xFEF0);
    m.wr16(psp, 8, 0xF01D);
    for (int v = 0; v < 3; v++) m.wr32(psp, uint16_t(0x0A + 4 * v), m.vector(uint8_t(0x22 + v)));
    m.wr16(psp, PSP_PARENT, parent);
    // The parent's handles, each file table entry counted once more, except those opened
    // with the no-inherit bit.
    uint32_t from = m.rd32(parent, PSP_JFT_PTR);
    uint16_t count = m.rd16(parent, PSP_JFT_SIZE);
    for (uint16_t h = 0; h < 20; h++) {
        uint8_t index = h < count ? m.rd8(uint16_t(from >> 16), uint16_t(uint16_t(from) + h)) : 0xFF;
        uint16_t e = index < SFT_COUNT ? sft_entry(index) : 0;
        if (e && (!m.rd16(DOS_SEG, uint16_t(e + SF_REFS)) ||
                  (m.rd16(DOS_SEG, uint16_t(e + SF_MODE)) & SF_NO_INHERIT)))
            index = 0xFF;
        else if (e && (m.rd16(DOS_SEG, uint16_t(e + SF_DEVINFO)) & 0x8080) == 0x8000)
            m.wr16(DOS_SEG, uint16_t(e + SF_REFS), uint16_t(m.rd16(DOS_SEG, uint16_t(e + SF_REFS)) + 1));
        m.wr8(psp, uint16_t(PSP_JFT + h), index);
    }
    m.wr16(psp, PSP_ENV, env);
    m.wr16(psp, PSP_JFT_SIZE, 20);
    m.wr16(psp, PSP_JFT_PTR, PSP_JFT);
    m.wr16(psp, PSP_JFT_PTR + 2, psp);
    m.wr8(psp, 0x50, 0xCD); // INT 21h, RETF
    m.wr8(psp, 0x51, 0x21);
    m.wr8(psp, 0x52, 0xCB);
    // The first two names of the tail parsed into the FCBs, as the command processor does.
    size_t used = 0;
    for (uint16_t k = 0; k < 0x24; k++) m.wr8(psp, uint16_t(PSP_FCB1 + k), 0);
    uint8_t al = parse_fcb_name(m, tail, 1, psp, PSP_FCB1, used);
    uint8_t ah = parse_fcb_name(m, tail.substr(std::min(used, tail.size())), 1, psp, PSP_FCB2, used);
    std::string t = tail.substr(0, 126);
    m.wr8(psp, PSP_TAIL, uint8_t(t.size()));
    m.write(psp, PSP_TAIL + 1, t.data(), t.size());
    m.wr8(psp, uint16_t(PSP_TAIL + 1 + t.size()), 0x0D);

    set_cur_psp(psp);
    set_dta(psp, PSP_TAIL);
    out = {env, psp, paras, uint16_t((al == 0xFF ? 0xFF : 0) | (ah == 0xFF ? 0xFF00 : 0))};
    return 0;
}

dos_kernel::loaded dos_kernel::create_process(const std::string& dos_path, const std::string& tail,
                                              uint16_t paras) {
    loaded out{};
    if (new_process(dos_path, tail, paras, paras, 0, out))
        throw failure("not enough memory to load " + upper(dos_path));
    return out;
}

uint16_t dos_kernel::free_seg() { return arena_first_free(m_); }

void dos_kernel::end_process(uint16_t psp, const program_exit& how, bool hooks) {
    machine& m = m_;
    if (hooks)
        for (auto& fn : on_end_) fn(psp, how.resident);
    for (int v = 0; v < 3; v++) m.set_vector(uint8_t(0x22 + v), m.rd32(psp, uint16_t(0x0A + 4 * v)));
    if (how.resident) {
        // A resident program keeps its blocks, the one of its PSP cut to what it asked for: at
        // least 6 paragraphs, as DOS keeps them.
        uint16_t largest = 0;
        arena_resize(m, psp, std::max<uint16_t>(how.paras, 6), largest);
    } else {
        arena_free_owned(m, psp);
    }
    uint16_t parent = m.rd16(psp, PSP_PARENT);
    set_cur_psp(parent);
    set_dta(parent, PSP_TAIL);
    last_rc_ = how.code;
    last_how_ = how.how;
}

// ---- INT 21h ----

void dos_kernel::unsupported(dos_call& c) {
    throw failure("unsupported DOS function INT 21h AH=" + hex(c.ah(), 2) + "h (AX=" + hex(c.r.ax, 4) +
                  ") called at " + hex(c.caller_cs(), 4) + ":" + hex(c.caller_ip(), 4));
}

void dos_kernel::serve_int21(regs& r) {
    machine& m = m_;
    machine::impl& p = m.internals();
    uint8_t ah = uint8_t(r.ax >> 8);
    // What the kernel keeps of the call: AX, and the caller's registers below the return frame.
    m.wr16(DOS_SEG, lay_.call_ax, r.ax);
    uint16_t block = uint16_t(r.sp - 18);
    const uint16_t saved[] = {r.ax, r.bx, r.cx, r.dx, r.si, r.di, r.bp, r.ds, r.es};
    for (int i = 0; i < 9; i++) m.wr16(r.ss, uint16_t(block + 2 * i), saved[i]);
    m.wr16(DOS_SEG, lay_.user_regs, block);
    m.wr16(DOS_SEG, uint16_t(lay_.user_regs + 2), r.ss);
    uint16_t sp = block;
    uc_reg_write(p.uc, UC_X86_REG_SP, &sp); // nested calls on this stack go below the block
    const int21_fn& fn = int21_[ah];
    dos_call call{m, r};
    if (!fn) unsupported(call);
    int21_fn f = fn; // the table may change while it runs
    f(call);
}

void dos_kernel::install_core() {
    machine& m = m_;
    using k = machine::stub_kind;
    m.set_vector(0x21, m.add_service(k::IRET, [this](regs& r) { serve_int21(r); }));
    m.set_vector(0x20, m.add_service(k::IRET, [](regs&) { throw program_exit{0, false, 0, 0}; }));
    m.set_vector(0x22, m.add_service(k::IRET, [](regs&) {
        throw failure("the guest jumped to the terminate address");
    }));
    m.set_vector(0x27, m.add_service(k::IRET, [&m](regs& r) {
        // Terminate and stay resident with DX bytes counted from the PSP (CS).
        uint16_t cs = m.rd16(r.ss, uint16_t(r.sp + 2));
        uint16_t psp = m.dos().cur_psp();
        uint32_t bytes = uint32_t(cs - psp) * 16 + r.dx;
        throw program_exit{0, true, uint16_t((bytes + 15) / 16), 3};
    }));

    // The default INT 2Fh handler: what DOS answers when no program has hooked the multiplex
    // interrupt. Every call that reaches it is recorded.
    m.set_vector(0x2F, m.add_service(k::IRET, [this, &m](regs& r) {
        machine::impl& p = m.internals();
        p.int2f_log.push_back(r);
        switch (r.ax) {
        case 0xB800: // network installation check: none
            r.ax = 0xB800;
            return;
        case 0x120D: { // date and time
            uint32_t now = m.dos_now();
            r.ax = uint16_t(now >> 16);
            r.dx = uint16_t(now);
            return;
        }
        case 0x1206: { // critical error: DI code, AX value pushed
            uint16_t ax_value = m.rd16(r.ss, uint16_t(r.sp + 6));
            uint8_t action = crit_error(ax_value, r.di, r);
            if (action == 2 && p.program_running) throw program_exit{0, false, 0, 2};
            r.ax = uint16_t((r.ax & 0xFF00) | action);
            return;
        }
        default: // everything else: unchanged
            return;
        }
    }));

    // The command processor's critical-error handler: the text, "Abort, Retry, Fail?" (with the
    // actions AH allows), and a key from the queue.
    m.set_vector(0x24, m.add_service(k::IRET, [this, &m](regs& r) {
        uint8_t allow = uint8_t(r.ax >> 8);
        uint8_t code = m.rd8(DOS_SEG, lay_.err_code);
        if (!code) code = uint8_t((r.di & 0xFF) + 0x13);
        std::string text;
        if (code >= 0x13 && code < 0x13 + std::size(CRIT_TEXTS)) {
            text = CRIT_TEXTS[code - 0x13];
            if (!(allow & 0x80)) {
                text += (allow & 1) ? " writing drive " : " reading drive ";
                text += char('A' + (r.ax & 0xFF));
            }
        } else {
            // A code the command processor has no text for: ask whoever serves INT 2Fh AH=05h,
            // with the code in AL (DOS 3.x) or as AX=0502h with the code in BX, as MS-DOS 4.00's
            // command processor asks (measured).
            regs q{};
            q.ax = uint16_t(0x0500 | code);
            if (lay_.major >= 4) {
                q.ax = 0x0502;
                q.bx = code;
            }
            q.ss = r.ss;
            q.sp = r.sp;
            q.flags = FLAG_IF | FLAG_CF;
            m.interrupt(0x2F, q);
            if (!(q.flags & FLAG_CF) && uint8_t(q.ax) == 1)
                text = m.read_asciiz(q.es, q.di, 256);
            else
                text = "Critical error " + hex(code, 2) + "h";
        }
        std::string prompt = "Abort";
        if (allow & 0x10) prompt += ", Retry";
        if (allow & 0x20) prompt += ", Ignore";
        if (allow & 0x08) prompt += ", Fail";
        prompt += "?";
        for (char c : text + "\r\n" + prompt) m.console_out(uint8_t(c));
        uint8_t action;
        for (;;) {
            char key = char(std::toupper(m.key_read() & 0xFF));
            if (key == 'A')
                action = 2;
            else if (key == 'R' && (allow & 0x10))
                action = 1;
            else if (key == 'I' && (allow & 0x20))
                action = 0;
            else if (key == 'F' && (allow & 0x08))
                action = 3;
            else
                continue;
            m.console_out(uint8_t(key));
            break;
        }
        m.console_out('\r');
        m.console_out('\n');
        r.ax = uint16_t((r.ax & 0xFF00) | action);
    }));

    auto console = [&m](uint8_t c) { m.console_out(c); };
    auto exit_with = [](uint8_t code) { throw program_exit{code, false, 0, 0}; };

    set_int21(0x00, [exit_with](dos_call&) { exit_with(0); });
    set_int21(0x01, [&m, console](dos_call& c) {
        uint8_t ch = uint8_t(m.key_read());
        console(ch);
        c.set_al(ch);
    });
    set_int21(0x02, [console](dos_call& c) {
        console(uint8_t(c.r.dx));
        c.set_al(uint8_t(c.r.dx));
    });
    set_int21(0x06, [&m, console](dos_call& c) {
        if (uint8_t(c.r.dx) != 0xFF) {
            console(uint8_t(c.r.dx));
            c.set_al(uint8_t(c.r.dx));
            return;
        }
        bool ready = bios_key_check(m);
        if (ready)
            c.set_al(uint8_t(m.key_read()));
        else
            c.set_al(0);
        m.set_frame_zero(c.r, !ready);
    });
    auto read_key = [&m](dos_call& c) { c.set_al(uint8_t(m.key_read())); };
    set_int21(0x07, read_key);
    set_int21(0x08, read_key);
    set_int21(0x09, [&m, console](dos_call& c) {
        for (uint16_t off = c.r.dx;; off++) {
            uint8_t ch = m.rd8(c.r.ds, off);
            if (ch == '$') break;
            console(ch);
            if (off == 0xFFFF) break;
        }
        c.set_al('$');
    });
    set_int21(0x0B, [&m](dos_call& c) { c.set_al(bios_key_check(m) ? 0xFF : 0x00); });
    set_int21(0x0E, [this](dos_call& c) {
        uint8_t d = uint8_t(c.r.dx);
        if (drive_flags(d) & CDS_INUSE) set_default_drive(d);
        c.set_al(std::max<uint8_t>(lastdrive(), 5));
    });
    set_int21(0x19, [this](dos_call& c) { c.set_al(default_drive()); });
    set_int21(0x1A, [this](dos_call& c) { set_dta(c.r.ds, c.r.dx); });
    set_int21(0x25, [&m](dos_call& c) { m.set_vector(c.al(), uint32_t(c.r.ds) << 16 | c.r.dx); });
    set_int21(0x2A, [&m](dos_call& c) {
        uint16_t date = uint16_t(m.dos_now() >> 16);
        int y = 1980 + (date >> 9), mo = (date >> 5) & 15, d = date & 31;
        // Day of the week by Zeller's congruence, 0 = Sunday.
        int yy = mo < 3 ? y - 1 : y, mm = mo < 3 ? mo + 12 : mo;
        int h = (d + 13 * (mm + 1) / 5 + yy + yy / 4 - yy / 100 + yy / 400) % 7;
        c.r.cx = uint16_t(y);
        c.r.dx = uint16_t(mo << 8 | d);
        c.set_al(uint8_t((h + 6) % 7));
    });
    set_int21(0x2C, [&m](dos_call& c) {
        uint16_t t = uint16_t(m.dos_now());
        c.r.cx = uint16_t((t >> 11) << 8 | ((t >> 5) & 63));
        c.r.dx = uint16_t(((t & 31) * 2) << 8);
    });
    set_int21(0x2F, [this](dos_call& c) {
        uint32_t d = dta();
        c.r.es = uint16_t(d >> 16);
        c.r.bx = uint16_t(d);
    });
    // The version: AL major, AH minor; BH the OEM (FFh Microsoft), BL:CX the serial number (none).
    set_int21(0x30, [this](dos_call& c) {
        c.r.ax = uint16_t(lay_.minor << 8 | lay_.major);
        c.r.bx = 0xFF00;
        c.r.cx = 0;
    });
    set_int21(0x31, [](dos_call& c) { throw program_exit{c.al(), true, c.r.dx, 3}; });
    set_int21(0x33, [](dos_call& c) {
        switch (c.al()) {
        case 0x00: c.r.dx = uint16_t(c.r.dx & 0xFF00); return; // Ctrl-Break checking off
        case 0x01: return;
        case 0x05: c.r.dx = uint16_t((c.r.dx & 0xFF00) | 3); return; // started from C:
        default: c.set_al(0xFF); return;
        }
    });
    set_int21(0x35, [&m](dos_call& c) {
        uint32_t v = m.vector(c.al());
        c.r.es = uint16_t(v >> 16);
        c.r.bx = uint16_t(v);
    });
    // Change directory on the local disk C:, whose root is empty.
    set_int21(0x3B, [this, &m](dos_call& c) {
        dos_path p = split_path(m.read_asciiz(c.r.ds, c.r.dx, 128), default_drive());
        bool root =
            std::all_of(p.parts.begin(), p.parts.end(), [](const std::string& s) { return s == "."; });
        if (!local_drive(p.drive) || !root) return c.fail(3);
        c.ok();
    });
    set_int21(0x40, [&m, console](dos_call& c) {
        uint16_t h = c.r.bx;
        if (h > 4) return c.fail(6);
        if (h <= 2)
            for (uint16_t i = 0; i < c.r.cx; i++) console(m.rd8(c.r.ds, uint16_t(c.r.dx + i)));
        c.r.ax = c.r.cx;
        c.ok();
    });
    // The current directory of a drive from its drive table entry, without "X:\".
    set_int21(0x47, [this, &m](dos_call& c) {
        uint8_t d = uint8_t(c.r.dx) ? uint8_t((c.r.dx & 0xFF) - 1) : default_drive();
        if (!(drive_flags(d) & CDS_INUSE)) return c.fail(15);
        uint16_t e = cds(d);
        uint16_t root = m.rd16(DOS_SEG, uint16_t(e + CDS_ENDPTR));
        std::string path = m.read_asciiz(DOS_SEG, uint16_t(e + CDS_PATH), 67);
        std::string rest = path.size() > root ? path.substr(root + 1) : "";
        m.write_asciiz(c.r.ds, c.r.si, rest.substr(0, 63));
        c.r.ax = 0x0100;
        c.ok();
    });
    set_int21(0x4C, [exit_with](dos_call& c) { exit_with(c.al()); });
    // The return code of the last child and how it ended; DOS gives it once.
    set_int21(0x4D, [this](dos_call& c) {
        c.r.ax = uint16_t(last_how_ << 8 | last_rc_);
        last_how_ = last_rc_ = 0;
    });
    // Find first and next on the local disk C:, whose root is empty.
    set_int21(0x4E, [this, &m](dos_call& c) {
        dos_path p = split_path(m.read_asciiz(c.r.ds, c.r.dx, 128), default_drive());
        if (!local_drive(p.drive)) return c.fail(3);
        if (p.trailing_separator || p.parts.empty()) return c.fail(3);
        for (size_t i = 0; i + 1 < p.parts.size(); i++)
            if (p.parts[i] != ".") return c.fail(3);
        const std::string& name = p.parts.back();
        bool wild = name.find_first_of("*?") != std::string::npos;
        c.fail(wild || (c.r.cx & 0x08) ? 18 : 2);
    });
    set_int21(0x4F, [](dos_call& c) { c.fail(18); });
    set_int21(0x50, [this](dos_call& c) { set_cur_psp(c.r.bx); });
    auto get_psp = [this](dos_call& c) { c.r.bx = cur_psp(); };
    set_int21(0x51, get_psp);
    set_int21(0x62, get_psp);
    set_int21(0x52, [](dos_call& c) {
        c.r.es = DOS_SEG;
        c.r.bx = DOS_LOL;
    });
    // 5D06h: the swappable data area, DS:SI, with the size swapped while in DOS (CX) and always
    // (DX). The network server calls of 5Dh the model has no use for.
    set_int21(0x5D, [this](dos_call& c) {
        if (c.al() != 0x06) unsupported(c);
        c.r.ds = DOS_SEG;
        c.r.si = lay_.sda;
        c.r.cx = lay_.sda_size;
        c.r.dx = lay_.sda_always;
        c.ok();
    });
    // Machine name: 5E00h gets it (15 characters blank-padded and a NUL, CH = defined, CL = its
    // number), 5E01h sets it from a NUL-terminated text.
    set_int21(0x5E, [&m](dos_call& c) {
        switch (c.al()) {
        case 0x00: {
            for (uint16_t i = 0; i < 16; i++)
                m.wr8(c.r.ds, uint16_t(c.r.dx + i), m.rd8(DOS_SEG, uint16_t(DOS_MACHINE_NAME + i)));
            c.r.cx = uint16_t(m.rd8(DOS_SEG, DOS_MACHINE_DEFINED) << 8 | m.rd8(DOS_SEG, DOS_MACHINE_NUMBER));
            c.ok();
            return;
        }
        case 0x01: {
            std::string name = m.read_asciiz(c.r.ds, c.r.dx, 15);
            name.resize(15, ' ');
            m.write_asciiz(DOS_SEG, DOS_MACHINE_NAME, name);
            bool defined = name.find_first_not_of(' ') != std::string::npos;
            m.wr8(DOS_SEG, DOS_MACHINE_DEFINED, defined ? 1 : 0);
            m.wr8(DOS_SEG, DOS_MACHINE_NUMBER, uint8_t(c.r.cx));
            c.ok();
            return;
        }
        default: c.fail(1);
        }
    });
}

bool dos_kernel::local_drive(uint8_t drive) {
    uint16_t flags = drive_flags(drive);
    return (flags & CDS_INUSE) && !(flags & CDS_NET);
}

// ---- the command interpreter's output ----

void shell_print(machine& m, std::string_view text) {
    while (!text.empty()) {
        size_t n = std::min<size_t>(text.size(), SHELL_BUF_SIZE);
        m.write(SHELL_PSP, SHELL_BUF, text.data(), n);
        regs r{};
        r.ax = 0x4000;
        r.bx = 1;
        r.cx = uint16_t(n);
        r.ds = SHELL_PSP;
        r.dx = SHELL_BUF;
        r.flags = FLAG_IF;
        m.interrupt(0x21, r);
        text.remove_prefix(n);
    }
}

} // namespace vpc
