// Drive words: make a drive letter a network drive (or restore it) in DOS's drive table, register
// its host path prefix with bridge, check the host directory, set the current directory.
#include "utility/hostdisk.h"

namespace {

const uint8_t FIND_ALL = 0x37;             // directories, system, hidden, read-only, archive
const uint16_t DTA_ATTR = 0x15;            // attribute byte of the found entry in the DTA
const uint8_t ATTR_DIR = 0x10;

} // namespace

uint8_t cds_count()
{
    return far_rd8(far_add(dos_lol, LOL_LASTDRIVE));
}

far_ptr cds_at(uint16_t drive)
{
    far_ptr table = far_norm(far_rdptr(far_add(dos_lol, LOL_CDS)));
    return far_add(table, (uint16_t)(drive * sizeof(cds_entry)));
}

bool cds_set(uint16_t drive, bool make)
{
    uint8_t n = cds_count();
    if (drive >= n) {
        out_printf("Can't use %c:\n", 'A' + drive);
        out_printf("Valid drive letters are from %c: to %c:\n", 'A', 'A' + n - 1);
        return false;
    }
    ctl_require();
    far_ptr e = cds_at(drive);
    uint16_t flags = far_rd16(far_add(e, offsetof(cds_entry, flags)));
    if ((flags & (CDS_INUSE | CDS_LOCAL)) == (CDS_INUSE | CDS_LOCAL))
        out_printf("Warning: drive '%c:' is in use\n", 'A' + drive);
    far_wr16(far_add(e, offsetof(cds_entry, flags)), make ? CDS_NET | CDS_INUSE : 0);
    far_wr16(far_add(e, offsetof(cds_entry, endptr)), 2);
    far_wr8(far_add(e, 0), (uint8_t)('A' + drive));
    far_wr8(far_add(e, 1), ':');
    far_wr8(far_add(e, 2), '\\');
    far_wr8(far_add(e, 3), 0);
    far_wr16(far_add(e, offsetof(cds_entry, netid_hi)), 0);
    far_wr16(far_add(e, offsetof(cds_entry, netid_lo)), 0);
    return true;
}

void check_root(const char* map)
{
    char root[4];
    root[0] = map[0];
    root[1] = ':';
    root[2] = '\\';
    root[3] = 0;
    // The file status of the root: a root has no directory entry of its own, so when the search
    // finds none, a root that can be entered counts as an existing directory.
    uint8_t dta[43];
    bool found;
    bool is_dir;
    if (dos_findfirst(root, FIND_ALL, dta) == 0) {
        found = true;
        is_dir = (dta[DTA_ATTR] & ATTR_DIR) != 0;
    } else {
        found = dos_chdir(root) == 0;
        is_dir = found;
    }
    if (!found)
        out_printf("Warning: %s doesn't exist yet\n", map);
    else if (!is_dir)
        out_printf("Warning: drive %c: (%s) is not a directory\n", map[0], map + 2);
}

void drive_map(const char* map)
{
    char xlat[TEXT_BUF];
    if (env_translate(map, xlat) != ENV_OK)
        return;                            // the warning is out; the drive keeps no new prefix
    if (ctl_call(CTL_MAP, 0, far_near(xlat)) == 0) {
        if (annex_mode)
            out_printf("Too many annexed drives.  Couldn't annex %s.\n", map);
        else
            out_printf("Too many networked drives\n");
        finish(1);
    }
    check_root(map);
}

void drive_word(char* word)
{
    uint16_t drive = (uint16_t)(word[0] - 'a');
    uint16_t p = 1;
    bool colon = false;
    if (word[p] == ':') {
        p++;
        colon = true;
    }
    uint16_t n = 0;
    while (word[p] != 0 && !in_set(word[p], " +-=") && n < TEXT_MAX)
        prefix_buf[n++] = word[p++];
    prefix_buf[n] = 0;
    bool make = word[p] != '-';
    if (!cds_set(drive, make))
        finish(1);

    if (prefix_buf[0] != 0) {
        if (!colon) {
            out_printf("Syntax error '%s'\n", word);
            finish(1);
        }
        uint16_t m = 0;
        map_buf[m++] = (char)('a' + drive);
        map_buf[m++] = ':';
        if (!in_set(prefix_buf[0], "\\/~$"))
            map_buf[m++] = '\\';
        // A prefix cut to fit would map the drive to another host directory.
        if (!text_copy(map_buf + m, prefix_buf, (uint16_t)(TEXT_MAX - m)))
            path_too_long(word);
        drive_map(map_buf);
    }

    if (word[p] == '=') {
        char dir[TEXT_BUF];
        uint16_t d = 0;
        dir[d++] = (char)('a' + drive);
        dir[d++] = ':';
        for (p++; word[p] != 0 && word[p] != ' ' && d < TEXT_MAX; p++)
            dir[d++] = word[p];
        dir[d] = 0;
        if (env_translate(dir, map_buf) == ENV_OK && dos_chdir(map_buf) != 0)
            out_printf("Warning: couldn't set current directory '%s'\n", map_buf);
    }
}
