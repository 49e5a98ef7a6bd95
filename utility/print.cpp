// Formatted output to standard output (DOS handle 1). Each call writes what it formatted before
// returning, so the utility's lines and whatever bridge prints during a control call keep their
// order.
#include "utility/hostdisk.h"

namespace {

const uint16_t OUT_BUF = 64;

struct out_state {
    char buf[OUT_BUF];
    uint16_t used;
};

void out_flush(out_state& o) {
    uint16_t done = 0;
    while (done < o.used) {
        uint16_t written = 0;
        if (dos_write(1, o.buf + done, (uint16_t)(o.used - done), &written) != 0 || written == 0)
            break; // standard output refuses: nothing more can be done
        done = (uint16_t)(done + written);
    }
    o.used = 0;
}

void out_put(out_state& o, char c) {
    if (o.used == OUT_BUF) out_flush(o);
    o.buf[o.used++] = c;
}

// Writes text padded on the left to width with pad.
void out_field(out_state& o, const char* text, uint16_t len, uint16_t width, char pad) {
    for (uint16_t i = len; i < width; i++) out_put(o, pad);
    for (uint16_t i = 0; i < len; i++) out_put(o, text[i]);
}

// The digits of v in base 10 or 16 (lower-case letters) after the `len` characters already in
// text; returns the new length.
uint16_t out_digits(char* text, uint16_t len, uint32_t v, uint16_t base) {
    uint16_t end = (uint16_t)(len + num_to_text(v, base, text + len, (uint16_t)(12 - len)));
    for (uint16_t i = len; i < end; i++) text[i] = text_lower(text[i]);
    return end;
}

} // namespace

void out_vprintf(const char* fmt, const out_arg* args, uint16_t count) {
    out_state o;
    o.used = 0;
    uint16_t next = 0;
    for (const char* f = fmt; *f != 0; f++) {
        if (*f != '%') {
            out_put(o, *f);
            continue;
        }
        f++;
        if (*f == '%') {
            out_put(o, '%');
            continue;
        }
        char pad = ' ';
        if (*f == '0') {
            pad = '0';
            f++;
        }
        uint16_t width = 0;
        while (*f >= '0' && *f <= '9') width = (uint16_t)(width * 10 + (*f++ - '0'));
        bool is_long = false;
        if (*f == 'l') {
            is_long = true;
            f++;
        }
        if (*f == 0) break;
        out_arg a = next < count ? args[next] : out_arg{0, nullptr};
        next++;
        // Without 'l' a number is the 16-bit int of the DOS build.
        uint32_t v = is_long ? a.n : (a.n & 0xFFFFu);
        char text[12];
        uint16_t len = 0;
        switch (*f) {
        case 's': {
            const char* s = a.s != nullptr ? a.s : "";
            out_field(o, s, text_len(s), width, ' ');
            break;
        }
        case 'c':
            text[0] = (char)a.n;
            out_field(o, text, 1, width, ' ');
            break;
        case 'd': {
            bool negative = is_long ? (v & 0x80000000u) != 0 : (v & 0x8000u) != 0;
            if (negative) {
                v = is_long ? (uint32_t)(0u - v) : (uint32_t)(0x10000u - v);
                if (pad == '0') { // the sign goes before the zeros
                    out_put(o, '-');
                    if (width > 0) width--;
                } else {
                    text[len++] = '-';
                }
            }
            len = out_digits(text, len, v, 10);
            out_field(o, text, len, width, pad);
            break;
        }
        case 'u':
            len = out_digits(text, 0, v, 10);
            out_field(o, text, len, width, pad);
            break;
        case 'x':
            len = out_digits(text, 0, v, 16);
            out_field(o, text, len, width, pad);
            break;
        default: // not a conversion of ours: show it as written
            out_put(o, '%');
            out_put(o, *f);
            break;
        }
    }
    out_flush(o);
}
