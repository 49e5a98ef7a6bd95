// The small string routines of the utility (there is no C library in the DOS build).
#include "utility/hostdisk.h"

void far_strncpy(char* dst, far_ptr src, uint16_t n) {
    uint16_t i = 0;
    for (; i < n; i++) {
        char c = (char)far_rd8(far_add(src, i));
        if (c == 0) break;
        dst[i] = c;
    }
    dst[i] = 0;
}

void trim_right(char* s) {
    uint16_t n = text_len(s);
    while (n > 0 && s[n - 1] == ' ') s[--n] = 0;
}

bool in_set(char c, const char* set) {
    if (c == 0) return false;
    for (; *set != 0; set++)
        if (*set == c) return true;
    return false;
}

int16_t last_of(const char* s, const char* set) {
    int16_t found = -1;
    for (int16_t i = 0; s[i] != 0; i++)
        if (in_set(s[i], set)) found = i;
    return found;
}

uint16_t next_word(char* dst, const char* text, uint16_t pos, const char* seps) {
    while (in_set(text[pos], seps)) pos++;
    uint16_t n = 0;
    while (text[pos] != 0 && !in_set(text[pos], seps)) dst[n++] = text[pos++];
    dst[n] = 0;
    return pos;
}

void drive_part(char* dst, const char* path) {
    if (path[0] != 0 && path[1] == ':') {
        dst[0] = path[0];
        dst[1] = ':';
        dst[2] = 0;
    } else {
        dst[0] = 0;
    }
}
