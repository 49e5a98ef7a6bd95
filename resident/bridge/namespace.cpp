// The handlers that work on names rather than open files: directories, delete and rename (also
// with wildcards, which the host does not know: the directory is searched here and each file
// found is handled on its own), attributes, disk information and the end of a process.
#include "dosdefs/cds.h"
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"
#include "resident/servif/servif.h"

// The longest host path that is ever sent.
const uint16_t HOST_PATH_MAX = PREFIX_LEN;
// The longest name a search record may give for a path's last component.
const uint16_t FOUND_NAME_MAX = 13;

// code: SRV_RMDIR or SRV_CHKDIR.
static void op_dir(uint32_t code_out, const char* label) {
    char* name = get_name1();
    if (!name) {
        set_error(ERR_PATH_NOT_FOUND);
        return;
    }
    uint16_t code = srv_name_req(code_out, name);
    if (code) {
        TRACE("#%s failed '%s' 0x%x\n", label, name, code);
        set_error(code);
        return;
    }
    frame_ok();
}

// FreeDOS leaves it to a network drive's redirector to keep the drive's current directory, the
// path in the drive table entry the kernel names, from being removed (its own drives refuse).
static bool is_current_dir() {
    if (!dos4_calls()) return false;
    far_ptr at = DOS_BASE(cur_cds);
    far_ptr cds = DOS_GET_IN(at, cur_cds);
    far_ptr name = far_make(dos_seg, DOS_GET_IN(at, name1));
    for (uint16_t i = 0; i < CDS_PATH_LEN; i++) {
        uint8_t c = far_rd8(far_add(cds, i));
        if (c != far_rd8(far_add(name, i))) return false;
        if (!c) return true;
    }
    return false;
}

void op_rmdir() {
    if (is_current_dir()) {
        set_error(ERR_CURRENT_DIR);
        return;
    }
    op_dir(SRV_RMDIR, "RMDIR");
}

void op_chdir() { op_dir(SRV_CHKDIR, "CHKDIR"); }

void op_mkdir() {
    char* name = get_name1();
    set_error(name ? srv_mkdir(name, ATTR_ARCHIVE) : ERR_PATH_NOT_FOUND);
}

// Puts a name found by a search in place of the last component of `path`, whose first character
// is at `base`. A name that would be cut, or a path that would grow beyond what is ever sent, is
// refused (false): a shortened path could name some other file.
static bool put_base(char* path, char* base, const char* found) {
    uint16_t n = 0;
    while (n <= FOUND_NAME_MAX && found[n]) n++;
    if (n > FOUND_NAME_MAX || (uint16_t)(base - path) + n > HOST_PATH_MAX) return false;
    text_copy(base, found, FOUND_NAME_MAX);
    return true;
}

uint16_t wild_delete(char* path, uint8_t attr) {
    srv_findrec& rec = find_rec;
    uint16_t code = srv_ffirst(path, ATTR_ARCHIVE | attr, &rec);
    // Nothing to delete is "file not found", as on the kernels' own drives.
    if (code) return code == ERR_NO_MORE_FILES ? ERR_FILE_NOT_FOUND : code;
    char* base = path_base(path);
    for (;;) {
        if (!put_base(path, base, rec.fr_name)) return ERR_PATH_NOT_FOUND;
        TRACE("deleting '%s'\n", path);
        code = srv_unlink(path);
        if (code) return code;
        code = srv_fnext(&rec);
        if (code) return code == ERR_NO_MORE_FILES ? 0 : code;
    }
}

void op_delete() {
    char* name = get_name1();
    if (!name) {
        set_error(ERR_PATH_NOT_FOUND);
        return;
    }
    // The files a delete takes are those whose hidden and system bits its search attribute
    // has, as on the kernels' own drives (tests/boot/programs/delattr.asm): a handle delete
    // (AH=41h) takes hidden and system files on every kernel (MS-DOS 4.00 sets 06h; FreeDOS
    // takes all and leaves the attribute as its last search set it); an FCB delete (AH=13h)
    // takes an extended FCB's attribute, and a plain FCB's 0, normal files only.
    uint8_t attr = (uint8_t)(dos_call_ax() >> 8) == 0x41 ? (uint8_t)(ATTR_HIDDEN | ATTR_SYSTEM)
                                                         : (uint8_t)(dos_srch_attr() & (ATTR_HIDDEN | ATTR_SYSTEM));
    TRACE("Delete '%s' attr %02x...\n", name, attr);
    // A name alone is one request when every file matches; else the host's search, which knows
    // the attributes, finds it.
    uint16_t code = has_wildcard(name) || attr != (ATTR_HIDDEN | ATTR_SYSTEM) ? wild_delete(name, attr) : srv_unlink(name);
    if (code) {
        TRACE("Delete failed: %x\n", code);
        set_error(code);
    }
}

uint16_t wild_rename(char* oldp, char* newp) {
    srv_findrec& rec = find_rec;
    uint16_t code = srv_ffirst(oldp, 0, &rec);
    // Nothing to rename is "file not found", as on the kernels' own drives, not the search's
    // "no more files".
    if (code == ERR_NO_MORE_FILES) return ERR_FILE_NOT_FOUND;
    if (code) return code;
    char* old_base = path_base(oldp);
    char* new_base = path_base(newp);
    static char pattern[FOUND_NAME_MAX + 1];
    if (!text_copy(pattern, new_base, FOUND_NAME_MAX)) return ERR_PATH_NOT_FOUND;
    for (;;) {
        if (!put_base(oldp, old_base, rec.fr_name)) return ERR_PATH_NOT_FOUND;
        // The record's name field becomes the new name; it goes back to the host that way.
        wild_apply(pattern, rec.fr_name);
        if (!put_base(newp, new_base, rec.fr_name)) return ERR_PATH_NOT_FOUND;
        code = srv_rename(oldp, newp);
        TRACE("Wild rename '%s' to '%s'\n", oldp, newp);
        if (!code) code = srv_fnext(&rec);
        if (code) return code == ERR_NO_MORE_FILES ? 0 : code;
    }
}

void op_rename() {
    char* oldp = get_name1();
    char* newp = get_name2();
    if (!oldp || !newp) {
        set_error(ERR_PATH_NOT_FOUND);
        return;
    }
    TRACE("Rename '%s' to '%s'\n", oldp, newp);
    // A file renamed to its own name is refused with 05h, as the kernels' own drives refuse it
    // (measured on FreeDOS, MS-DOS 4.00 and Enhanced DR-DOS); the host would take it.
    uint16_t code = text_eq(oldp, newp)                       ? ERR_ACCESS_DENIED
                    : has_wildcard(oldp) || has_wildcard(newp) ? wild_rename(oldp, newp)
                                                               : srv_rename(oldp, newp);
    if (code) {
        TRACE("Rename error %x\n", code);
        set_error(code);
    }
}

void op_fileinfo() {
    char* name = get_name1();
    if (!name) {
        set_error(ERR_PATH_NOT_FOUND);
        return;
    }
    // \DIR\ names the directory \DIR; a lone \ stays the root.
    uint16_t len = text_len(name);
    if (len > 1 && name[len - 1] == '\\') name[len - 1] = 0;
    TRACE("fileinfo '%s'\n", name);
    srv_statrec& st = stat_rec;
    uint16_t code = srv_stat(name, &st);
    if (code) {
        set_error(code);
        return;
    }
    const uint16_t regs[4] = {st.st_date, st.st_time, (uint16_t)(st.st_size >> 16),
                              st.st_attr}; // DX CX BX AX
    frame_wr_dxax(regs);
    frame_wr(FR_DI, (uint16_t)st.st_size);
    TRACE("ATTR=%x\n", st.st_attr);
}

void op_setattr() {
    char* name = get_name1();
    if (!name) {
        set_error(ERR_PATH_NOT_FOUND);
        return;
    }
    uint16_t attr = caller_word();
    TRACE("Set attr '%s' %04x\n", name, attr);
    set_error(srv_chmod(name, (uint8_t)attr));
}

void op_diskinfo() {
    TRACE("Getfsp\n");
    // ES:DI is the drive's entry in DOS's drive table, which begins with its current path.
    far_ptr cds = frame_esdi();
    uint16_t i = 0;
    for (; i < PREFIX_LEN; i++) {
        path_buf1[i] = (char)far_rd8(far_add(FAR_AT(cds, cds_entry, cds_path), i));
        if (!path_buf1[i]) break;
    }
    path_buf1[i] = 0;
    char* path = i < PREFIX_LEN ? host_path(path_buf1) : nullptr;
    if (!path) {
        set_error(ERR_PATH_NOT_FOUND);
        return;
    }
    uint16_t regs[4]; // DX: free clusters, CX: bytes per sector, BX: total clusters, AX: sectors per cluster
    uint16_t code = srv_diskinfo(path, &regs[0], &regs[3], &regs[1], &regs[2]);
    if (code) {
        set_error(code);
        TRACE("GETFSP failed: (%s) %x\n", path, code);
        return;
    }
    regs[3] |= 0xF800;
    frame_wr_dxax(regs);
}

void op_procexit() {
    TRACE("PID %04x died\n", dos_pid());
    fcb_eulogy(dos_pid());
    dos_crit_abandon();
}
