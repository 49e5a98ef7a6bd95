// Diagnostic output: the formatter, the output sinks, the key wait and the assertion report.
// Everything runs on the 752-byte own stack inside a served call, so the formatter keeps its whole
// state in a few locals and a 20-character conversion area.
#include "resident/core/core.h"

uint8_t trace_flag;

sink_fn out_sink = bios_sink;

const uint16_t CONV_SIZE = 20;

// Only the -O option calls it, while installing.
INSTALL_CODE(set_sink) sink_fn set_sink(sink_fn sink) {
    sink_fn old = out_sink;
    out_sink = sink;
    return old;
}

void bios_sink(uint16_t ch) { bios_tty((uint8_t)ch); }

// A tab is always eight blanks (the column is not tracked); a line end goes out as CR LF.
void out_char(uint16_t ch) {
    uint8_t c = (uint8_t)ch;
    if (c == '\t') {
        for (uint16_t i = 0; i < 8; i++) out_sink(' ');
        return;
    }
    if (c == '\n') out_sink('\r');
    out_sink(c);
}

// Keys typed before the message was shown must not answer it: drop them, then wait for a new one.
uint16_t key_wait() {
    while (bios_key_ready()) bios_key_read();
    return bios_key_read();
}

void assert_fail(const char* cond, const char* file, uint16_t line) {
    msg_printf("###ASSERT failed '%s' file %s line %04d...\n", cond, file, line);
    key_wait();
}

#ifdef PLAT_VARARG_CELLS
static_assert(sizeof(msg_word) == 4, "a cell is a stack slot of a variadic call");
uint16_t msg_cells(const char* fmt, ...) {
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    uint16_t n = msg_vprintf(fmt, (const msg_word*)ap);
    __builtin_va_end(ap);
    return n;
}

void msg_trace_cells(const char* fmt, ...) {
    if (!trace_flag) return;
    for (uint16_t i = 0; i < 3; i++) out_char('#');
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    msg_vprintf(fmt, (const msg_word*)ap);
    __builtin_va_end(ap);
}
#endif

uint16_t msg_vprintf(const char* fmt, const msg_word* args) {
    uint16_t written = 0;
    char conv[CONV_SIZE];
    for (;;) {
        char c = *fmt++;
        if (!c) return written;
        if (c != '%') {
            out_char((uint8_t)c);
            continue;
        }
        uint16_t width = 0;
        char sign = 0;
        bool left = false;
        bool is_long = false;
        char pad = ' ';
        for (;; fmt++) {
            if (*fmt == ' ' || *fmt == '+')
                sign = *fmt;
            else if (*fmt == '-')
                left = true;
            else
                break;
        }
        if (*fmt == '0') {
            pad = '0';
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9') width = (uint16_t)(width * 10 + (*fmt++ - '0'));
        if (*fmt == 'l' || *fmt == 'L') {
            is_long = true;
            fmt++;
        }
        char kind = *fmt;
        if (kind) // a lone '%' at the very end converts to nothing and ends the format
            fmt++;

        const char* text = "";
        kind |= 0x20;
        switch (kind) {
        case 'd':
        case 'x': {
            uint32_t v = (uint32_t)*args++;
            if (!is_long) v = kind == 'd' ? (uint32_t)(int32_t)(int16_t)v : (uint16_t)v;
            uint16_t base = 16;
            if (kind == 'd') {
                base = 10;
                if ((int32_t)v < 0) {
                    v = 0 - v;
                    sign = '-';
                }
            }
            // In place at the end of the area, rather than moved to its start: 32 bits take at
            // most 10 digits and the NUL.
            text = num_digits(v, base, conv + CONV_SIZE - 1);
            break;
        }
        case 's':
            text = (const char*)(uintptr_t)*args++;
            if (!text) text = "[NULL]";
            break;
        case 'c':
            conv[0] = (char)*args++;
            conv[1] = 0;
            text = conv;
            break;
        case '%': text = "%"; break;
        case 'e':
        case 'f':
        case 'o':
        case 'u': text = "** Format not supported **"; break;
        default: break;
        }

        int n = text_len(text);
        int p = (int)width - n;
        if (sign) {
            out_char((uint8_t)sign);
            written++;
            p--;
        }
        if (p < 0) p = 0;
        written = (uint16_t)(written + n + p);
        // The padding goes before the text, or after it when left-justified.
        for (int i = left ? 0 : p; i > 0; i--) out_char((uint8_t)pad);
        for (const char* t = text; *t; t++) out_char((uint8_t)*t);
        for (int i = left ? p : 0; i > 0; i--) out_char((uint8_t)pad);
    }
}
