// The BIOS model: teletype output into the 80x25 text screen at B800:0000 and the transcript, the
// keyboard queue, the tick count at 0000:046C, and the interrupt vectors nobody else serves.
#include <cstring>

#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr int COLUMNS = 80, ROWS = 25;
constexpr uint32_t EMPTY_POLLS = 100000;
constexpr uint8_t ATTR = 0x07;

// The scan code a PC keyboard sends with a character (US layout; 0 for the rest).
uint8_t scan_code(uint8_t ch) {
    static const char* rows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "zxcvbnm,./"};
    static const uint8_t first[] = {0x02, 0x10, 0x1E, 0x2C};
    static const char* shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "ZXCVBNM<>?"};
    switch (ch) {
    case 0x1B: return 0x01;
    case 0x08: return 0x0E;
    case 0x09: return 0x0F;
    case 0x0D: return 0x1C;
    case 0x0A: return 0x1C;
    case ' ': return 0x39;
    case '\\':
    case '|': return 0x2B;
    default: break;
    }
    for (int i = 0; i < 4; i++) {
        if (const char* at = std::strchr(rows[i], ch); at && ch) return uint8_t(first[i] + (at - rows[i]));
        if (const char* at = std::strchr(shifted[i], ch); at && ch)
            return uint8_t(first[i] + (at - shifted[i]));
    }
    return 0;
}

void scroll_up(machine& m) {
    uint8_t* screen = m.mem() + machine::linear(SCREEN_SEG, 0);
    std::memmove(screen, screen + COLUMNS * 2, (ROWS - 1) * COLUMNS * 2);
    for (int c = 0; c < COLUMNS; c++) {
        screen[((ROWS - 1) * COLUMNS + c) * 2] = ' ';
        screen[((ROWS - 1) * COLUMNS + c) * 2 + 1] = ATTR;
    }
}

void unsupported(machine& m, uint8_t n, const regs& r) {
    // The frame at SS:SP holds the address after the INT instruction.
    uint16_t ip = m.rd16(r.ss, r.sp), cs = m.rd16(r.ss, uint16_t(r.sp + 2));
    throw failure("unsupported interrupt " + hex(n, 2) + "h (AX=" + hex(r.ax, 4) + ") called at " +
                  hex(cs, 4) + ":" + hex(uint16_t(ip - 2), 4));
}

void int10(machine& m, regs& r) {
    uint8_t ah = uint8_t(r.ax >> 8);
    machine::impl& p = m.internals();
    switch (ah) {
    case 0x0E: // teletype output
        m.console_out(uint8_t(r.ax));
        return;
    case 0x02: // set cursor position: DH row, DL column
        p.cursor_row = std::min<uint16_t>(uint16_t(r.dx >> 8), ROWS - 1);
        p.cursor_col = std::min<uint16_t>(uint16_t(r.dx & 0xFF), COLUMNS - 1);
        m.wr16(BDA_SEG, 0x50, uint16_t(p.cursor_row << 8 | p.cursor_col));
        return;
    case 0x03: // get cursor position and shape
        r.dx = uint16_t(p.cursor_row << 8 | p.cursor_col);
        r.cx = 0x0607;
        return;
    case 0x0F: // get video mode: 80-column colour text, page 0
        r.ax = uint16_t(COLUMNS << 8 | 0x03);
        r.bx = uint16_t(r.bx & 0x00FF);
        return;
    default: unsupported(m, 0x10, r);
    }
}

void int16(machine& m, regs& r) {
    uint8_t ah = uint8_t(r.ax >> 8);
    machine::impl& p = m.internals();
    switch (ah) {
    case 0x00:
    case 0x10: // wait for a key and read it
        r.ax = m.key_read();
        return;
    case 0x01:
    case 0x11: { // key status: ZF clear and AX = the key when one waits
        bool ready = bios_key_check(m);
        if (ready) r.ax = p.keys.front();
        m.set_frame_zero(r, !ready);
        return;
    }
    case 0x02:
    case 0x12: // shift flags: none pressed
        r.ax = uint16_t(r.ax & 0xFF00);
        return;
    default: unsupported(m, 0x16, r);
    }
}

void int1a(machine& m, regs& r) {
    switch (uint8_t(r.ax >> 8)) {
    case 0x00: { // read the tick count; AL = midnight flag
        uint32_t t = m.ticks();
        r.cx = uint16_t(t >> 16);
        r.dx = uint16_t(t);
        r.ax = uint16_t((r.ax & 0xFF00) | m.rd8(BDA_SEG, BDA_MIDNIGHT));
        m.wr8(BDA_SEG, BDA_MIDNIGHT, 0);
        return;
    }
    default: unsupported(m, 0x1A, r);
    }
}

} // namespace

// Keys are typed while the guest waits: a queued key shows only to a status check that follows one
// which found the buffer empty, so that a program emptying the buffer before a prompt (as a key
// wait does) does not swallow the answer queued for the prompt.
//
// A guest that keeps finding the queue empty, EMPTY_POLLS times in a row without printing anything,
// waits for a key that will never come: that ends the run as a key read with an empty queue does.
bool bios_key_check(machine& m) {
    machine::impl& p = m.internals();
    bool ready = !p.keys.empty() && p.key_polled;
    p.key_polled = true;
    if (!p.keys.empty())
        p.empty_polls = 0;
    else if (++p.empty_polls >= EMPTY_POLLS)
        throw failure(NO_KEY_MESSAGE);
    return ready;
}

void bios_install(machine& m) {
    using k = machine::stub_kind;
    for (int n = 0; n < 256; n++)
        m.set_vector(uint8_t(n), m.add_service(k::IRET, [&m, n](regs& r) { unsupported(m, uint8_t(n), r); }));
    m.set_vector(0x00, m.add_service(k::IRET, [&m](regs& r) {
        uint16_t ip = m.rd16(r.ss, r.sp), cs = m.rd16(r.ss, uint16_t(r.sp + 2));
        throw failure("divide overflow at " + hex(cs, 4) + ":" + hex(ip, 4));
    }));
    auto ignore = [](regs&) {};
    for (uint8_t n : {0x08, 0x1B, 0x1C, 0x23}) m.set_vector(n, m.add_service(k::IRET, ignore));
    m.set_vector(0x10, m.add_service(k::IRET, [&m](regs& r) { int10(m, r); }));
    m.set_vector(0x11, m.add_service(k::IRET, [&m](regs& r) { r.ax = m.rd16(BDA_SEG, BDA_EQUIPMENT); }));
    m.set_vector(0x12, m.add_service(k::IRET, [](regs& r) { r.ax = 640; })); // KiB of memory
    m.set_vector(0x16, m.add_service(k::IRET, [&m](regs& r) { int16(m, r); }));
    m.set_vector(0x1A, m.add_service(k::IRET, [&m](regs& r) { int1a(m, r); }));
    // The DOS idle call: nothing happens until the next timer tick.
    // Its handler takes interrupts as DOS's does: the network card's frames come in meanwhile.
    m.set_vector(0x28, m.add_service(k::IRET, [&m](regs&) {
        m.advance_to_next_tick();
        net_idle(m);
    }));

    // BIOS data: 80x25 colour text, cursor at the top left; an empty screen.
    m.wr8(BDA_SEG, 0x49, 0x03);
    m.wr16(BDA_SEG, 0x4A, COLUMNS);
    m.wr8(BDA_SEG, 0x84, ROWS - 1);
    m.wr16(BDA_SEG, BDA_EQUIPMENT,
           0x0021); // equipment: 80x25 colour, no drives (a serial port adds its count)
    m.wr16(BDA_SEG, 0x13, 640);
    for (int i = 0; i < COLUMNS * ROWS; i++) {
        m.wr8(SCREEN_SEG, uint16_t(i * 2), ' ');
        m.wr8(SCREEN_SEG, uint16_t(i * 2 + 1), ATTR);
    }
}

// ---- console ----

void machine::impl::emit(std::string_view text) {
    // The transcript has CR LF as LF; the sink gets the bytes as printed.
    for (char c : text) {
        if (c == '\n' && pending_cr)
            transcript.back() = '\n';
        else
            transcript += c;
        pending_cr = c == '\r';
    }
    if (out_sink) out_sink(text);
}

void machine::console_out(uint8_t ch) {
    impl& p = *p_;
    p.empty_polls = 0;
    p.emit(std::string_view(reinterpret_cast<const char*>(&ch), 1));
    uint8_t* screen = mem() + linear(SCREEN_SEG, 0);
    switch (ch) {
    case 0x07: // the bell moves nothing
        break;
    case 0x08:
        if (p.cursor_col > 0) p.cursor_col--;
        break;
    case 0x0D: p.cursor_col = 0; break;
    case 0x0A:
        if (++p.cursor_row == ROWS) {
            scroll_up(*this);
            p.cursor_row = ROWS - 1;
        }
        break;
    default:
        screen[(p.cursor_row * COLUMNS + p.cursor_col) * 2] = ch;
        screen[(p.cursor_row * COLUMNS + p.cursor_col) * 2 + 1] = ATTR;
        if (++p.cursor_col == COLUMNS) {
            p.cursor_col = 0;
            if (++p.cursor_row == ROWS) {
                scroll_up(*this);
                p.cursor_row = ROWS - 1;
            }
        }
    }
    wr16(BDA_SEG, 0x50, uint16_t(p.cursor_row << 8 | p.cursor_col));
}

const std::string& machine::output() const { return p_->transcript; }

void machine::on_output(std::function<void(std::string_view)> sink) { p_->out_sink = std::move(sink); }

std::string machine::screen() const {
    const uint8_t* screen = p_->mem + linear(SCREEN_SEG, 0);
    std::vector<std::string> lines;
    for (int row = 0; row < ROWS; row++) {
        std::string line;
        for (int c = 0; c < COLUMNS; c++) line += char(screen[(row * COLUMNS + c) * 2]);
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string text;
    for (auto& l : lines) text += l + "\n";
    return text;
}

// ---- keyboard ----

void machine::queue_keys(const std::string& text) {
    for (unsigned char c : text) p_->keys.push_back(uint16_t(scan_code(c) << 8 | c));
    p_->empty_polls = 0;
}

bool machine::key_available() const { return !p_->keys.empty(); }

uint16_t machine::key_read() {
    impl& p = *p_;
    if (p.keys.empty()) throw failure(NO_KEY_MESSAGE);
    uint16_t k = p.keys.front();
    p.keys.pop_front();
    p.key_polled = false;
    return k;
}

} // namespace vpc
