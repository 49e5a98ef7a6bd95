// DOS paths into host paths, and file names between NAME.EXT text and DOS's packed 8+3 form.
//
// The translation is thin on purpose: the drive's host prefix goes in after the drive letter
// and colon, which are then dropped; separators, case and wildcards reach the host as DOS gave
// them. A path that does not fit is refused, never cut.
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"

char path_buf1[PATH_BUF];
char path_buf2[PATH_BUF];

// The drive number of a text that begins with a drive letter and colon, or 0xFFFF.
static uint16_t drive_of(const char* text) {
    if (!text[0] || text[1] != ':') return 0xFFFF;
    uint16_t drive = (uint16_t)(uint8_t)text_lower(text[0]) - 'a';
    return drive < 26 ? drive : 0xFFFF;
}

uint16_t prefix_apply(char* buf) {
    uint16_t drive = drive_of(buf);
    if (drive == 0xFFFF) return 0;
    const char* prefix = prefix_of(drive);
    if (!prefix) return 0;
    uint16_t plen = text_len(prefix);
    char* rest = buf + 2;
    uint16_t rlen = text_len(rest);
    if (plen + rlen > PREFIX_LEN) return ERR_PATH_NOT_FOUND;
    // Move the rest up (with its NUL) to make room, then put the prefix in front of it.
    for (uint16_t i = rlen + 1; i-- > 0;) rest[plen + i] = rest[i];
    for (uint16_t i = 0; i < plen; i++) rest[i] = prefix[i];
    return 0;
}

char* host_path(char* buf) {
    if (prefix_apply(buf)) return nullptr;
    if (buf[0] && buf[1] == ':') return buf + 2;
    if (buf[0] == '\\' && buf[1] == '\\') {
        // The host path moves to the front of the buffer: a wildcard delete or rename puts
        // each name found in place of its last component, and the buffer has room for the
        // longest host path only from the front (or from after a drive's colon).
        char* p = buf + 2;
        while (*p && *p != '\\') p++;
        uint16_t i = 0;
        while ((buf[i] = p[i]) != 0) i++;
    }
    return buf;
}

// Copies a DOS file name from the kernel data into a path buffer: at most 80 characters,
// drive letter and colon included. A longer name is refused. `name` is the name's offset in
// dos_seg, read by the caller from the first name's field or the second's. Blanks that end the
// name or its extension are dropped: they are no part of it in DOS's packed form, and Enhanced
// DR-DOS gives an FCB's name with its fields' padding (an FCB delete of H.TXT: "D:\H       .TXT";
// the directories before it come from the drive's current path, never padded).
static char* get_name(char* buf, uint16_t name) {
    far_ptr src = far_make(dos_seg, name);
    uint16_t i = 0;
    char *out = buf, *kept = buf; // kept: after the last character that is no blank
    // The NUL may follow the 80th character: its blanks are dropped there too.
    for (;; i++) {
        char c = (char)far_rd8(far_add(src, i));
        if (!c || c == '.') out = kept;
        if (!c) break;
        if (i == PREFIX_LEN) return nullptr;
        *out++ = c;
        if (c != ' ') kept = out;
    }
    *out = 0;
    return host_path(buf);
}

char* get_name1() { return get_name(path_buf1, DOS_GET(name1)); }
char* get_name2() { return get_name(path_buf2, DOS_GET(name2)); }

char* path_base(char* path) {
    if (path[0] && path[1] == ':') path += 2;
    char* base = path;
    for (; *path; path++)
        if (*path == '\\' || *path == '/') base = path + 1;
    return base;
}

bool has_wildcard(const char* path) {
    for (; *path; path++)
        if (*path == '?' || *path == '*') return true;
    return false;
}

// Blanks first, then the characters over them.
void pack_name(char* out, const char* name) {
    for (uint16_t i = 0; i < 11; i++) out[i] = ' ';
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
        for (uint16_t i = 0; name[i]; i++) out[i] = name[i];
        return;
    }
    if (name[0] && name[1] == ':') name += 2;
    uint16_t i = 0;
    while (i < 8 && *name && *name != '.') out[i++] = *name++;
    if (*name == '.') name++;
    for (i = 8; i < 11 && *name;) out[i++] = *name++;
}

// One pass: each part ends at its first blank, and a dot goes in before an extension.
void unpack_name(char* out, const char* packed) {
    uint16_t n = 0;
    for (uint16_t i = 0; i < 11; i++) {
        char c = packed[i];
        if (i == 8) {
            if (c == ' ') break;
            out[n++] = '.';
        }
        if (c == ' ') {
            if (i >= 8) break;
            i = 7; // on to the extension
            continue;
        }
        out[n++] = c;
    }
    out[n] = 0;
}

void wild_apply(const char* pattern, char* name) {
    char p[11], n[11];
    pack_name(p, pattern);
    pack_name(n, name);
    for (uint16_t i = 0; i < 11; i++)
        if (p[i] != '?') n[i] = p[i];
    unpack_name(name, n);
}
