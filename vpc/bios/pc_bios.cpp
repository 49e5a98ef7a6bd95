// The BIOS services of a booted PC: video (INT 10h), equipment and memory (11h, 12h), disks
// (13h, vpc/bios/disk.cpp), serial and printer ports that are not there (14h, 17h), system
// services (15h), keyboard (16h), clock (1Ah), the timer interrupt (08h, IRQ 0), and the ports
// a kernel touches. Each answers as a PC BIOS does; vectors a BIOS leaves to a dummy handler
// return at once.
#include "vpc/bios/pc_bios.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr int COLUMNS = 80, ROWS = 25;
constexpr uint8_t ATTR = 0x07;

// ROM tables, below the window and after the stubs and the host ROM service.
constexpr uint16_t ROM_DPT = 0x4100;    // diskette parameter table (INT 1Eh)
constexpr uint16_t ROM_CONFIG = 0x4120; // system configuration table (INT 15h AH=C0h)
constexpr uint16_t ROM_FDPT = 0x4130;   // fixed disk parameter table (INT 41h)

// BIOS data area fields (offsets in segment 0040h).
constexpr uint16_t BDA_MEMORY = 0x13, BDA_SHIFT = 0x17, BDA_KBD_HEAD = 0x1A, BDA_KBD_TAIL = 0x1C,
                   BDA_KBD_BUFFER = 0x1E, BDA_FLOPPY_STATUS = 0x41, BDA_MODE = 0x49, BDA_COLUMNS = 0x4A,
                   BDA_PAGE_SIZE = 0x4C, BDA_PAGE_START = 0x4E, BDA_CURSOR = 0x50, BDA_CURSOR_SHAPE = 0x60,
                   BDA_PAGE = 0x62, BDA_CRTC = 0x63, BDA_HARD_STATUS = 0x74, BDA_HARD_DISKS = 0x75,
                   BDA_KBD_START = 0x80, BDA_KBD_END = 0x82, BDA_ROWS = 0x84, BDA_CHAR_HEIGHT = 0x85,
                   BDA_KBD_FLAGS3 = 0x96;

uint8_t hi(uint16_t v) { return uint8_t(v >> 8); }
void set_hi(uint16_t& v, uint8_t b) { v = uint16_t((v & 0x00FF) | b << 8); }
void set_lo(uint16_t& v, uint8_t b) { v = uint16_t((v & 0xFF00) | b); }
uint8_t bcd(int v) { return uint8_t((v / 10) << 4 | v % 10); }

std::tm host_time() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

uint8_t* cell(machine& m, int row, int col) {
    return m.mem() + machine::linear(SCREEN_SEG, uint16_t((row * COLUMNS + col) * 2));
}

// The cursor lives in the BIOS data (programs may move it there): the machine's copy follows it.
void load_cursor(machine& m) {
    machine::impl& p = m.internals();
    uint16_t pos = m.rd16(BDA_SEG, BDA_CURSOR);
    p.cursor_row = std::min<uint16_t>(hi(pos), ROWS - 1);
    p.cursor_col = std::min<uint16_t>(pos & 0xFF, COLUMNS - 1);
}

void set_cursor(machine& m, int row, int col) {
    machine::impl& p = m.internals();
    p.cursor_row = uint16_t(std::clamp(row, 0, ROWS - 1));
    p.cursor_col = uint16_t(std::clamp(col, 0, COLUMNS - 1));
    m.wr16(BDA_SEG, BDA_CURSOR, uint16_t(p.cursor_row << 8 | p.cursor_col));
}

// AH=06h/07h: the window from (top, left) to (bottom, right) moves `lines` up or down; the
// lines it uncovers (all of them for 0) are blanks of attribute attr.
void scroll(machine& m, bool up, int lines, uint8_t attr, int top, int left, int bottom, int right) {
    bottom = std::min(bottom, ROWS - 1);
    right = std::min(right, COLUMNS - 1);
    if (top > bottom || left > right) return;
    int height = bottom - top + 1;
    if (lines == 0 || lines > height) lines = height;
    for (int i = 0; i < height; i++) {
        int row = up ? top + i : bottom - i;
        int from = up ? row + lines : row - lines;
        bool blank = up ? from > bottom : from < top;
        for (int c = left; c <= right; c++) {
            uint8_t* to = cell(m, row, c);
            if (blank) {
                to[0] = ' ';
                to[1] = attr;
            } else {
                std::memcpy(to, cell(m, from, c), 2);
            }
        }
    }
}

void clear_screen(machine& m) { scroll(m, true, 0, ATTR, 0, 0, ROWS - 1, COLUMNS - 1); }

void int10(machine& m, regs& r) {
    load_cursor(m);
    machine::impl& p = m.internals();
    uint8_t al = uint8_t(r.ax);
    switch (hi(r.ax)) {
    case 0x00: // set mode: every text mode is shown as 80x25 colour text
        m.wr8(BDA_SEG, BDA_MODE, al & 0x7F);
        m.wr8(BDA_SEG, BDA_PAGE, 0);
        if (!(al & 0x80)) clear_screen(m);
        set_cursor(m, 0, 0);
        return;
    case 0x01: m.wr16(BDA_SEG, BDA_CURSOR_SHAPE, r.cx); return;
    case 0x02: // set the cursor: DH row, DL column (page 0's is the one shown)
        if (hi(r.bx) == 0) set_cursor(m, hi(r.dx), r.dx & 0xFF);
        m.wr16(BDA_SEG, uint16_t(BDA_CURSOR + 2 * (hi(r.bx) & 7)), r.dx);
        return;
    case 0x03:
        r.dx = m.rd16(BDA_SEG, uint16_t(BDA_CURSOR + 2 * (hi(r.bx) & 7)));
        r.cx = m.rd16(BDA_SEG, BDA_CURSOR_SHAPE);
        return;
    case 0x05: m.wr8(BDA_SEG, BDA_PAGE, al & 7); return;
    case 0x06:
    case 0x07:
        scroll(m, hi(r.ax) == 0x06, al, hi(r.bx), hi(r.cx), r.cx & 0xFF, hi(r.dx), r.dx & 0xFF);
        return;
    case 0x08: { // read the character and attribute at the cursor
        uint8_t* c = cell(m, p.cursor_row, p.cursor_col);
        r.ax = uint16_t(c[1] << 8 | c[0]);
        return;
    }
    case 0x09: // write CX times AL (AH=09h with attribute BL) from the cursor, which stays
    case 0x0A: {
        int at = p.cursor_row * COLUMNS + p.cursor_col;
        for (int i = 0; i < r.cx && at + i < ROWS * COLUMNS; i++) {
            uint8_t* c = cell(m, 0, at + i);
            c[0] = al;
            if (hi(r.ax) == 0x09) c[1] = uint8_t(r.bx);
        }
        return;
    }
    case 0x0E: m.console_out(al); return;
    case 0x0F:
        r.ax = uint16_t(COLUMNS << 8 | m.rd8(BDA_SEG, BDA_MODE));
        set_hi(r.bx, m.rd8(BDA_SEG, BDA_PAGE));
        return;
    case 0x11: // character generator: only the font information is answered
        if (al == 0x30) {
            r.cx = m.rd8(BDA_SEG, BDA_CHAR_HEIGHT);
            set_lo(r.dx, ROWS - 1);
        }
        return;
    case 0x12: // alternate select: BL=10h, the EGA information of a colour VGA with 256 KiB
        if (uint8_t(r.bx) == 0x10) {
            r.bx = 0x0003;
            r.cx = 0x0009;
        } else if (uint8_t(r.bx) >= 0x30 && uint8_t(r.bx) <= 0x36) {
            set_lo(r.ax, 0x12);
        }
        return;
    case 0x13: { // write the string ES:BP of CX characters at DH, DL (AL bit 0: the cursor follows)
        int row = p.cursor_row, col = p.cursor_col;
        set_cursor(m, hi(r.dx), r.dx & 0xFF);
        for (uint16_t i = 0; i < r.cx; i++) m.console_out(m.rd8(r.es, uint16_t(r.bp + i * (al & 2 ? 2 : 1))));
        if (!(al & 1)) set_cursor(m, row, col);
        return;
    }
    case 0x1A: // display combination: a VGA with a colour display
        if (al == 0x00) r.bx = 0x0008;
        if (al <= 0x01) set_lo(r.ax, 0x1A);
        return;
    default: return; // palette, fonts, graphics: nothing to show in text
    }
}

// The guest waits for a key with none queued. In a run of machine::run_line the run ends there
// when the guest waits for a command line (the next call types it), and fails at a question left
// without an answer (a line typed there would be its answer). machine::boot types at any wait:
// --keys first, then each line followed by Enter; without one left the run is over.
void key_wanted(machine& m) {
    machine::impl& p = m.internals();
    boot_pc& b = *p.boot;
    if (b.line_mode) {
        // The first wait after the boot is the kernel's prompt, or what it asks (checked there).
        if (b.started && !line_wait(p))
            throw failure(std::string(NO_KEY_MESSAGE) + ": \"" + cursor_text(p) + "\"");
        b.waiting = true;
        return;
    }
    if (b.keys_pending) {
        b.keys_pending = false;
        m.queue_keys(p.cfg.keys);
        return;
    }
    std::string line;
    if (!b.next_line || !b.next_line(line)) throw boot_finished{};
    m.queue_keys(line + "\r");
    p.start_budget(); // each command line has the budget of a top-level run
}

// The guest only waits for the timer: the next tick comes before the BIOS answers, its IRQ 0
// taken in the BIOS as a BIOS that halts in its keyboard loop takes it (the guest called with
// interrupts enabled and has not masked the timer). The run loop could not give it: the guest's
// loop never leaves interrupts enabled where a slice of its execution starts.
void wait_for_tick(machine& m, const regs& r) {
    machine::impl& p = m.internals();
    m.advance_to_next_tick();
    uint16_t flags = m.rd16(r.ss, uint16_t(r.sp + 4));
    if (!p.tick_pending || !(flags & FLAG_IF) || (p.boot->pic_mask & 1)) return;
    p.tick_pending = false;
    regs c = r;
    m.interrupt(0x08, c);
}

void int16(machine& m, regs& r) {
    machine::impl& p = m.internals();
    boot_pc& b = *p.boot;
    switch (hi(r.ax)) {
    case 0x00: // read a key, waiting for one
    case 0x10:
        if (p.keys.empty()) key_wanted(m);
        if (p.keys.empty() && b.waiting) {
            // The run ends in the middle of a blocking read: the guest reads again when it goes
            // on, from its INT 16h instruction.
            uint16_t ip = m.rd16(r.ss, r.sp), cs = m.rd16(r.ss, uint16_t(r.sp + 2));
            if (m.rd8(cs, uint16_t(ip - 2)) != 0xCD || m.rd8(cs, uint16_t(ip - 1)) != 0x16)
                throw failure(NO_KEY_MESSAGE);
            m.wr16(r.ss, r.sp, uint16_t(ip - 2));
            return;
        }
        b.wait.key_seen();
        r.ax = m.key_read();
        return;
    case 0x01: // key status: ZF clear and AX the key when one waits
    case 0x11:
        if (!p.keys.empty()) {
            b.wait.key_seen();
        } else {
            switch (b.wait.empty_poll(p.elapsed_ticks)) {
            case bios::key_wait::verdict::waits: key_wanted(m); break;
            case bios::key_wait::verdict::pass_time: wait_for_tick(m, r); break;
            case bios::key_wait::verdict::looks: break;
            }
        }
        if (!p.keys.empty()) r.ax = p.keys.front();
        m.set_frame_zero(r, p.keys.empty());
        return;
    case 0x02: // shift flags
    case 0x12: r.ax = uint16_t((r.ax & 0xFF00) | m.rd8(BDA_SEG, BDA_SHIFT)); return;
    case 0x05: // store a key: CX
        p.keys.push_back(r.cx);
        set_lo(r.ax, 0);
        return;
    default: return; // typematic rate, click: nothing to set
    }
}

void int15(machine& m, regs& r) {
    bool carry = false;
    switch (hi(r.ax)) {
    case 0x4F: carry = true; break; // keyboard intercept: the key goes through as it is
    case 0x41:                      // wait on an external event, device busy, interrupt complete
    case 0x90:
    case 0x91: set_hi(r.ax, 0); break;
    case 0x86: { // wait CX:DX microseconds: virtual time moves on by the ticks they span
        uint64_t us = uint64_t(r.cx) << 16 | r.dx;
        for (uint64_t t = 0; t < us / 54925; t++) m.advance_to_next_tick();
        set_hi(r.ax, 0);
        break;
    }
    case 0x88: r.ax = 0; break; // no extended memory
    case 0xC0:                  // the system configuration table
        r.es = ROM_SEG;
        r.bx = ROM_CONFIG;
        set_hi(r.ax, 0);
        break;
    default: // no joystick (84h), no other service
        set_hi(r.ax, 0x86);
        carry = true;
    }
    m.set_frame_carry(r, carry);
}

void int1a(machine& m, regs& r) {
    bool carry = false;
    std::tm t = host_time();
    switch (hi(r.ax)) {
    case 0x00: { // the tick count; AL the midnight flag, which the read clears
        uint32_t ticks = m.ticks();
        r.cx = uint16_t(ticks >> 16);
        r.dx = uint16_t(ticks);
        set_lo(r.ax, m.rd8(BDA_SEG, BDA_MIDNIGHT));
        m.wr8(BDA_SEG, BDA_MIDNIGHT, 0);
        break;
    }
    case 0x01:
        m.wr16(BDA_SEG, BDA_TICKS, r.dx);
        m.wr16(BDA_SEG, BDA_TICKS + 2, r.cx);
        m.wr8(BDA_SEG, BDA_MIDNIGHT, 0);
        break;
    case 0x02: // the real-time clock's time, BCD: CH hours, CL minutes, DH seconds
        r.cx = uint16_t(bcd(t.tm_hour) << 8 | bcd(t.tm_min));
        r.dx = uint16_t(bcd(t.tm_sec) << 8);
        break;
    case 0x04: // its date: CH century, CL year, DH month, DL day
        r.cx = uint16_t(bcd((t.tm_year + 1900) / 100) << 8 | bcd(t.tm_year % 100));
        r.dx = uint16_t(bcd(t.tm_mon + 1) << 8 | bcd(t.tm_mday));
        break;
    case 0x03: // setting the clock leaves the host's alone
    case 0x05: break;
    default: carry = true; // no alarm
    }
    m.set_frame_carry(r, carry);
}

// IRQ 0: the tick count with its midnight roll-over, the user's INT 1Ch, the end of interrupt.
void int08(machine& m, regs& r) {
    machine::impl& p = m.internals();
    uint32_t t = m.rd32(BDA_SEG, BDA_TICKS) + 1;
    if (t >= TICKS_PER_DAY) {
        t = 0;
        m.wr8(BDA_SEG, BDA_MIDNIGHT, 1);
    }
    m.wr32(BDA_SEG, BDA_TICKS, t);
    // The floppy motors' time-out: at 0 the motors are off.
    if (uint8_t motor = m.rd8(BDA_SEG, 0x40); motor) {
        m.wr8(BDA_SEG, 0x40, uint8_t(motor - 1));
        if (motor == 1) m.wr8(BDA_SEG, 0x3F, m.rd8(BDA_SEG, 0x3F) & 0xF0);
    }
    if (m.vector(0x1C) != p.boot->ignore_stub) {
        regs c = r;
        m.interrupt(0x1C, c);
    }
    // The end of interrupt to port 20h: the controller model has no in-service state to clear.
}

void install_tables(machine& m) {
    // 1.44 MB drive timings, 512-byte sectors, 18 a track, the gap lengths, the motor's delays.
    const uint8_t dpt[] = {0xDF, 0x02, 0x25, 0x02, 0x12, 0x1B, 0xFF, 0x6C, 0xF6, 0x0F, 0x08};
    m.write(ROM_SEG, ROM_DPT, dpt, sizeof dpt);
    // 8 bytes: an AT (model FCh), a second interrupt controller and a real-time clock.
    const uint8_t config[] = {0x08, 0x00, 0xFC, 0x01, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00};
    m.write(ROM_SEG, ROM_CONFIG, config, sizeof config);
    m.set_vector(0x1E, uint32_t(ROM_SEG) << 16 | ROM_DPT);
    m.set_vector(0x1D, 0);
    m.set_vector(0x1F, 0);
    boot_pc& b = *m.internals().boot;
    b.drives.parameter_table = uint32_t(ROM_SEG) << 16 | ROM_DPT;
    if (const bios::disk_image* hd = b.drives.hard.get()) {
        const bios::geometry& g = hd->geo();
        uint8_t fdpt[16] = {};
        fdpt[0] = uint8_t(g.cylinders);
        fdpt[1] = uint8_t(g.cylinders >> 8);
        fdpt[2] = uint8_t(g.heads);
        fdpt[14] = uint8_t(g.sectors);
        m.write(ROM_SEG, ROM_FDPT, fdpt, sizeof fdpt);
        m.set_vector(0x41, uint32_t(ROM_SEG) << 16 | ROM_FDPT);
    } else {
        m.set_vector(0x41, 0);
    }
    m.set_vector(0x46, 0);
}

void install_bda(machine& m) {
    boot_pc& b = *m.internals().boot;
    // Equipment: floppy drives (bit 0, count - 1 in bits 6-7), 80x25 colour (bits 4-5 = 10b).
    unsigned floppies = b.drives.floppy_units();
    m.wr16(BDA_SEG, BDA_EQUIPMENT, uint16_t((floppies ? 1 | (floppies - 1) << 6 : 0) | 0x20));
    m.wr16(BDA_SEG, BDA_MEMORY, 640);
    m.wr16(BDA_SEG, BDA_KBD_HEAD, BDA_KBD_BUFFER); // an empty keyboard buffer
    m.wr16(BDA_SEG, BDA_KBD_TAIL, BDA_KBD_BUFFER);
    m.wr16(BDA_SEG, BDA_KBD_START, BDA_KBD_BUFFER);
    m.wr16(BDA_SEG, BDA_KBD_END, BDA_KBD_BUFFER + 32);
    m.wr8(BDA_SEG, BDA_KBD_FLAGS3, 0x10); // an enhanced keyboard
    m.wr8(BDA_SEG, BDA_MODE, 0x03);
    m.wr16(BDA_SEG, BDA_COLUMNS, COLUMNS);
    m.wr16(BDA_SEG, BDA_PAGE_SIZE, COLUMNS * ROWS * 2);
    m.wr16(BDA_SEG, BDA_PAGE_START, 0);
    m.wr16(BDA_SEG, BDA_CURSOR_SHAPE, 0x0607);
    m.wr16(BDA_SEG, BDA_CRTC, 0x03D4);
    m.wr8(BDA_SEG, BDA_ROWS, ROWS - 1);
    m.wr16(BDA_SEG, BDA_CHAR_HEIGHT, 16);
    m.wr8(BDA_SEG, BDA_HARD_DISKS, uint8_t(b.drives.hard_units()));
    // The tick count starts at the host's time of day, as POST sets it from the clock.
    std::tm t = host_time();
    uint32_t seconds = uint32_t(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec);
    m.wr32(BDA_SEG, BDA_TICKS, uint32_t(uint64_t(seconds) * 1193180 / 65536));
    set_cursor(m, 0, 0);
}

} // namespace

bios::key_wait::kind bios::key_wait::classify(uint8_t n, uint16_t ax) {
    uint8_t ah = hi(ax);
    switch (n) {
    case 0x28: return kind::idle;
    case 0x2A: return ah == 0x84 ? kind::idle : kind::other;
    case 0x15: return ah == 0x41 ? kind::idle : kind::other;
    case 0x16: return kind::neutral;
    default: return kind::other;
    }
}

bios::key_wait::verdict bios::key_wait::empty_poll(uint64_t tick) {
    if (++polls_ < WAIT_POLLS) return verdict::looks;
    if (idle_) return verdict::waits;
    if (polls_ == WAIT_POLLS) since_ = tick;
    return tick - since_ >= LONGEST_PAUSE ? verdict::waits : verdict::pass_time;
}

std::string cursor_text(machine::impl& p) {
    const uint8_t* row = p.mem + machine::linear(SCREEN_SEG, uint16_t(p.cursor_row * 160));
    std::string s;
    for (unsigned c = 0; c < p.cursor_col && c < 80; c++) s += char(row[c * 2]);
    return s;
}

bool line_wait(machine::impl& p) {
    if (p.boot->last_int21 == 0x0A) return true;
    std::string text = cursor_text(p);
    return !text.empty() && text.back() == '>';
}

void boot_observe(machine::impl& p, uint8_t n, const regs& r) {
    boot_pc& b = *p.boot;
    b.wait.interrupt(n, r.ax);
    if (n == 0x21) {
        b.last_int21 = hi(r.ax);
        // A program ends: its return code is the line's (AH=00h, like INT 20h, has none).
        if (hi(r.ax) == 0x4C || hi(r.ax) == 0x31) b.exit_code = r.ax & 0xFF;
        if (hi(r.ax) == 0x00) b.exit_code = 0;
    }
    if (n == 0x20 || n == 0x27) b.exit_code = 0;
    // The list of lists' segment is the kernel data segment the redirector works in: the write
    // watch learns it where the call returns (watch_boot_scan).
    if (n == 0x21 && hi(r.ax) == 0x52) p.watch.lol_return = machine::linear(r.cs, r.ip);
    if (n == 0x21 && r.ax == 0x5D06) p.watch.sda_return = machine::linear(r.cs, r.ip);
}

void boot_install(machine& m) {
    machine::impl& p = m.internals();
    const config& c = p.cfg;
    p.boot = std::make_unique<boot_pc>();
    boot_pc& b = *p.boot;
    if (!c.boot_floppy.empty())
        b.drives.floppy[0] = std::make_unique<bios::disk_image>(c.boot_floppy, true, c.write_images);
    if (!c.floppy_b.empty() && c.floppy_b != "none")
        b.drives.floppy[1] = std::make_unique<bios::disk_image>(c.floppy_b, true, c.write_images);
    if (!c.boot_hdd.empty())
        b.drives.hard = std::make_unique<bios::disk_image>(c.boot_hdd, false, c.write_images);
    // Power on: conventional memory is empty, the keys wait for the first key wait.
    std::memset(p.mem, 0, 0xA0000);
    p.keys.clear();
    b.keys_pending = !c.keys.empty();
    p.timer_irq = true;
    p.program_running = true;

    using k = machine::stub_kind;
    b.ignore_stub = m.add_service(k::IRET, [](regs&) {});
    for (int n = 0; n < 256; n++) m.set_vector(uint8_t(n), b.ignore_stub);
    m.set_vector(0x00, m.add_service(k::IRET, [&m](regs& r) {
        uint16_t ip = m.rd16(r.ss, r.sp), cs = m.rd16(r.ss, uint16_t(r.sp + 2));
        throw failure("divide overflow at " + hex(cs, 4) + ":" + hex(ip, 4));
    }));
    m.set_vector(0x08, m.add_service(k::IRET, [&m](regs& r) { int08(m, r); }));
    m.set_vector(0x10, m.add_service(k::IRET, [&m](regs& r) { int10(m, r); }));
    m.set_vector(0x11, m.add_service(k::IRET, [&m](regs& r) { r.ax = m.rd16(BDA_SEG, BDA_EQUIPMENT); }));
    m.set_vector(0x12, m.add_service(k::IRET, [&m](regs& r) { r.ax = m.rd16(BDA_SEG, BDA_MEMORY); }));
    m.set_vector(0x13, m.add_service(k::IRET, [&m](regs& r) {
        boot_pc& bp = *m.internals().boot;
        // A read lands in memory as DMA does, unseen by the CPU emulation: drop its translations
        // of the range, or a program loaded where another ran before runs the old code.
        regs call = r;
        bool carry = bios::int13(bp.drives, r, m.mem());
        if (!carry && hi(call.ax) == 0x02)
            m.code_changed(call.es, call.bx, uint32_t(call.ax & 0xFF) * bios::SECTOR);
        if (!carry && hi(call.ax) == 0x42)
            m.code_changed(m.rd16(call.ds, uint16_t(call.si + 6)), m.rd16(call.ds, uint16_t(call.si + 4)),
                           uint32_t(m.rd16(call.ds, uint16_t(call.si + 2))) * bios::SECTOR);
        m.wr8(BDA_SEG, BDA_FLOPPY_STATUS, bp.drives.floppy_status);
        m.wr8(BDA_SEG, BDA_HARD_STATUS, bp.drives.hard_status);
        m.set_frame_carry(r, carry);
    }));
    m.set_vector(0x14, m.add_service(k::IRET, [](regs& r) { r.ax = 0x8000; })); // no serial port: time-out
    m.set_vector(0x15, m.add_service(k::IRET, [&m](regs& r) { int15(m, r); }));
    m.set_vector(0x16, m.add_service(k::IRET, [&m](regs& r) { int16(m, r); }));
    m.set_vector(0x17, m.add_service(k::IRET, [](regs& r) { set_hi(r.ax, 0x01); })); // no printer: time-out
    m.set_vector(0x18, m.add_service(k::IRET, [](regs&) { throw failure("no bootable disk (INT 18h)"); }));
    m.set_vector(0x19, m.add_trap([&m](regs& r) { boot_load(m.internals(), r); }));
    m.set_vector(0x1A, m.add_service(k::IRET, [&m](regs& r) { int1a(m, r); }));
    install_tables(m);
    install_bda(m);
    clear_screen(m);
}

uint8_t boot_port_in(machine::impl& p, uint16_t port) {
    boot_pc& b = *p.boot;
    switch (port) {
    case 0x20:
    case 0xA0: return 0; // nothing requested, nothing in service
    case 0x21: return b.pic_mask;
    case 0xA1: return b.pic_mask2;
    case 0x40: // the timer's counter 0, low byte then high byte, running down
    case 0x41:
    case 0x42: {
        if (!b.pit_high) b.pit_count = uint16_t(0xFFFF - (p.vtime * 291 % 0x10000));
        b.pit_high = !b.pit_high;
        return b.pit_high ? uint8_t(b.pit_count) : uint8_t(b.pit_count >> 8);
    }
    case 0x60: return 0;    // no scan code
    case 0x64: return 0x1C; // keyboard controller: nothing to read, ready for a command
    case 0x61:              // the refresh bit toggles, as delay loops that watch it expect
        b.port61 ^= 0x10;
        return b.port61;
    case 0x71: {
        std::tm t = host_time();
        switch (b.cmos_index) {
        case 0x00: return bcd(t.tm_sec);
        case 0x02: return bcd(t.tm_min);
        case 0x04: return bcd(t.tm_hour);
        case 0x06: return uint8_t(t.tm_wday + 1);
        case 0x07: return bcd(t.tm_mday);
        case 0x08: return bcd(t.tm_mon + 1);
        case 0x09: return bcd(t.tm_year % 100);
        case 0x32: return bcd((t.tm_year + 1900) / 100);
        case 0x0A: return 0x26; // no update in progress
        case 0x0B: return 0x02; // BCD, 24 hours
        case 0x0D: return 0x80; // the battery is good
        case 0x10: return 0x44; // two 1.44 MB floppy drives
        case 0x14: return uint8_t(p.m.rd16(BDA_SEG, BDA_EQUIPMENT));
        case 0x15: return 0x80; // 640 KiB of base memory
        case 0x16: return 0x02;
        default: return 0;
        }
    }
    default: return 0xFF;
    }
}

// This PC has 640 KiB and the first megabyte only, A20 always off: a guest that turns the gate
// on wants memory above 1 MiB and, as a memory manager does, protected mode, none of which the
// virtual PC has. It stops there, naming what is missing, rather than let the guest find its
// own way round (JEMMEX reports "No supported A20 method" and DOS starts without it).
[[noreturn]] void a20_wanted(const char* how) {
    throw failure(std::string("the guest turns on the A20 gate (") + how +
                  ") for memory above 1 MiB: the virtual PC has none (real mode only: no A20 gate, no "
                  "extended memory, no protected or V86 mode, as a memory manager such as JEMMEX needs)");
}

void boot_port_out(machine::impl& p, uint16_t port, uint8_t value) {
    boot_pc& b = *p.boot;
    switch (port) {
    case 0x64: b.kbc_output = value == 0xD1; break; // D1h: write the output port (bit 1 is A20)
    case 0x60:
        if (b.kbc_output && (value & 0x02)) a20_wanted("keyboard controller command D1h");
        b.kbc_output = false;
        break;
    case 0x92:
        if (value & 0x02) a20_wanted("port 92h");
        break;
    case 0x21: b.pic_mask = value; break;
    case 0xA1: b.pic_mask2 = value; break;
    case 0x43: b.pit_high = false; break; // a latch command or a new mode starts with the low byte
    case 0x70: b.cmos_index = value & 0x7F; break;
    case DOORBELL_PORT: b.wait.activity(); break; // the redirector at work: no one waits
    default: break;
    }
}

} // namespace vpc
