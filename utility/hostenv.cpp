// The DOS machine name, and host environment variables in path texts ($NAME, fetched from the
// host through its ROM service).
#include "utility/hostdisk.h"

uint16_t host_getenv(const char* name, char* value) { return rom_getenv(name, value); }

void machine_name_get(char* buf) { dos_get_machine_name(buf); }

void machine_name_set(const char* name) { dos_set_machine_name(name); }

void path_too_long(const char* text) {
    out_printf("Path too long: %s\n", text);
    finish(1);
}

namespace {

bool put(char* dst, uint16_t& d, char c) {
    if (d >= TEXT_MAX) return false;
    dst[d++] = c;
    return true;
}

const uint16_t TOO_LONG = 2; // what translate() gives beyond ENV_OK and ENV_UNKNOWN

uint16_t translate(const char* src, char* dst) {
    uint16_t s = 0;
    uint16_t d = 0;
    if (src[0] != 0 && src[1] == ':') {
        dst[d++] = src[s++];
        dst[d++] = src[s++];
    }
    for (;;) {
        if (src[s] == '$' && src[s + 1] == '$') {
            if (!put(dst, d, '$')) return TOO_LONG;
            s += 2;
        } else if (src[s] == '$') {
            char name[TEXT_BUF];
            uint16_t n = 0;
            s++;
            while (src[s] != 0 && src[s] != '\\' && src[s] != '/' && n < TEXT_MAX) name[n++] = src[s++];
            name[n] = 0;
            char value[TEXT_BUF];
            value[0] = 0;
            if (host_getenv(name, value) != 0) {
                out_printf("Warning: couldn't translate environment variable '$%s'\n", name);
                return ENV_UNKNOWN;
            }
            // The value buffer's size bounds the scan; a value without its NUL there cannot fit.
            for (uint16_t i = 0; i < TEXT_BUF && value[i] != 0; i++)
                if (!put(dst, d, value[i])) return TOO_LONG;
        }
        while (src[s] != 0 && src[s] != '/' && src[s] != '\\')
            if (!put(dst, d, text_lower(src[s++]))) return TOO_LONG;
        if (src[s] == 0) break;
        if (!put(dst, d, src[s++])) return TOO_LONG;
    }
    dst[d] = 0;
    return ENV_OK;
}

} // namespace

// Copies src to dst with $NAME at the start of a component replaced by the host's value and the
// rest folded to lower case. A text that would not fit is refused rather than cut.
uint16_t env_translate(const char* src, char* dst) {
    uint16_t r = translate(src, dst);
    if (r == TOO_LONG) path_too_long(src);
    return r;
}
