// Drive words: make a drive letter a network drive (or restore it) in DOS's drive table, register
// its host path prefix with bridge, check the host directory, set the current directory.
#include "dosdefs/attr.h"
#include "dosdefs/find.h"
#include "utility/hostdisk.h"

namespace {

const uint8_t FIND_ALL = ATTR_DIRECTORY | ATTR_SYSTEM | ATTR_HIDDEN | ATTR_READONLY | ATTR_ARCHIVE;

} // namespace

uint8_t cds_count() { return lol_get(lol_lastdrive); }

uint16_t cds_size;

void cds_init() {
    uint16_t v = dos_true_version();
    if (!v) v = dos_version();
    cds_size = (uint8_t)v >= 4 ? sizeof(cds4_entry) : sizeof(cds_entry);
}

// bridge's file system header, from its CTL_RESIDENT; none from a bridge that does not know it.
far_ptr bridge_ifs() {
    uint16_t psp = ctl_call(CTL_RESIDENT, 0, far_make(0, 0));
    if (!psp || psp == 0xFFFF) return far_make(0, 0);
    return far_rdptr(far_make(psp, (uint16_t)(CTL_RESIDENT_AT + offsetof(ctl_resident, cr_ifs))));
}

far_ptr cds_at(uint16_t drive) {
    far_ptr table = far_norm(lol_get(lol_cds));
    return far_add(table, (uint16_t)(drive * cds_size));
}

bool cds_set(uint16_t drive, bool make) {
    uint8_t n = cds_count();
    if (drive >= n) {
        out_printf("Can't use %c:\n", 'A' + drive);
        out_printf("Valid drive letters are from %c: to %c:\n", 'A', 'A' + n - 1);
        return false;
    }
    ctl_require();
    far_ptr e = cds_at(drive);
    uint16_t flags = cds_get(e, cds_flags);
    if ((flags & (CDS_INUSE | CDS_LOCAL)) == (CDS_INUSE | CDS_LOCAL))
        out_printf("Warning: drive '%c:' is in use\n", 'A' + drive);
    cds_put(e, cds_flags, make ? CDS_NET | CDS_INUSE : 0);
    cds_put(e, cds_endptr, 2);
    far_ptr path = FAR_AT(e, cds_entry, cds_path);
    far_wr8(path, (uint8_t)('A' + drive));
    far_wr8(far_add(path, 1), ':');
    far_wr8(far_add(path, 2), '\\');
    far_wr8(far_add(path, 3), 0);
    // cds_netid goes to 0 in two word writes, the high word first: the order the entry has
    // always been written in.
    far_wr16(far_add(e, (uint16_t)(offsetof(cds_entry, cds_netid) + 2)), 0);
    far_wr16(FAR_AT(e, cds_entry, cds_netid), 0);
    // From DOS 4.0 on, the drive names bridge's file system header, which says "remote"
    // (dosdefs/cds.h); a drive made normal names none.
    if (cds_size == sizeof(cds4_entry)) FAR_PUT(e, cds4_entry, cds_ifs, make ? bridge_ifs() : far_make(0, 0));
    return true;
}

void check_root(const char* map) {
    char root[4];
    root[0] = map[0];
    root[1] = ':';
    root[2] = '\\';
    root[3] = 0;
    // The file status of the root: a root has no directory entry of its own, so when the search
    // finds none, a root that can be entered counts as an existing directory.
    uint8_t dta[sizeof(find_dta)];
    bool found;
    bool is_dir;
    if (dos_findfirst(root, FIND_ALL, dta) == 0) {
        found = true;
        is_dir = (dta[offsetof(find_dta, fd_attr)] & ATTR_DIRECTORY) != 0;
    } else {
        found = dos_chdir(root) == 0;
        is_dir = found;
    }
    if (!found)
        out_printf("Warning: %s doesn't exist yet\n", map);
    else if (!is_dir)
        out_printf("Warning: drive %c: (%s) is not a directory\n", map[0], map + 2);
}

void drive_map(const char* map) {
    char xlat[TEXT_BUF];
    if (env_translate(map, xlat) != ENV_OK) return; // the warning is out; the drive keeps no new prefix
    if (ctl_call(CTL_MAP, 0, far_near(xlat)) == 0) {
        if (annex_mode)
            out_printf("Too many annexed drives.  Couldn't annex %s.\n", map);
        else
            out_printf("Too many networked drives\n");
        finish(1);
    }
    check_root(map);
}

void drive_word(char* word) {
    uint16_t drive = (uint16_t)(word[0] - 'a');
    uint16_t p = 1;
    bool colon = false;
    if (word[p] == ':') {
        p++;
        colon = true;
    }
    uint16_t n = 0;
    while (word[p] != 0 && !in_set(word[p], " +-=") && n < TEXT_MAX) prefix_buf[n++] = word[p++];
    prefix_buf[n] = 0;
    bool make = word[p] != '-';
    if (!cds_set(drive, make)) finish(1);

    if (prefix_buf[0] != 0) {
        if (!colon) {
            out_printf("Syntax error '%s'\n", word);
            finish(1);
        }
        uint16_t m = 0;
        map_buf[m++] = (char)('a' + drive);
        map_buf[m++] = ':';
        if (!in_set(prefix_buf[0], "\\/~$")) map_buf[m++] = '\\';
        // A prefix cut to fit would map the drive to another host directory.
        if (!text_copy(map_buf + m, prefix_buf, (uint16_t)(TEXT_MAX - m))) path_too_long(word);
        drive_map(map_buf);
    }

    if (word[p] == '=') {
        char dir[TEXT_BUF];
        uint16_t d = 0;
        dir[d++] = (char)('a' + drive);
        dir[d++] = ':';
        for (p++; word[p] != 0 && word[p] != ' ' && d < TEXT_MAX; p++) dir[d++] = word[p];
        dir[d] = 0;
        if (env_translate(dir, map_buf) == ENV_OK && dos_chdir(map_buf) != 0)
            out_printf("Warning: couldn't set current directory '%s'\n", map_buf);
    }
}
