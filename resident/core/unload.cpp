// BRIDGE -U: the program just started removes the resident copy. Everything but letting go of
// the host's files runs here, in the part of the image that never stays resident: the checks,
// the interrupt vector, the drive table and the memory blocks. The resident copy only says where
// it is and closes what the FCB cache keeps open (CTL_RESIDENT).
#include "dosdefs/cds.h"
#include "dosdefs/lol.h"
#include "dosdefs/psp.h"
#include "dosdefs/sft.h"
#include "platform/far_field.h"
#include "resident/core/core.h"

#define UNLOAD_TEXT __attribute__((section(".rodata.init.unload")))

static constexpr char MSG_ABSENT[] UNLOAD_TEXT = "The Redirector has not been installed\n";
static constexpr char MSG_OTHER[] UNLOAD_TEXT = "The installed Redirector cannot be removed\n";
static constexpr char MSG_HOOKED[] UNLOAD_TEXT = "Can't remove the Redirector: INT 2Fh was hooked after it\n";
static constexpr char MSG_OPEN[] UNLOAD_TEXT = "Can't remove the Redirector: %s is open\n";
static constexpr char MSG_CURRENT[] UNLOAD_TEXT = "Can't remove the Redirector: %c: is the current drive\n";
static constexpr char MSG_LONG_NAMES[] UNLOAD_TEXT = "Can't remove the Redirector: it serves long names (-L)\n";
static constexpr char MSG_REMOVED[] UNLOAD_TEXT = "Redirector Removed\n";

// The name of an entry as DIR shows it, from its blank-padded 8+3 form. Not path.cpp's
// unpack_name: a second caller would have the compiler keep that one out of line, costing the
// resident code 89 bytes (measured).
INSTALL_CODE(sft_name_text) static void sft_name_text(far_ptr sft, char* out) {
    far_ptr name = FAR_AT(sft, sft_entry, sf_name);
    uint16_t n = 0;
    for (uint16_t i = 0; i < 11; i++) {
        char c = (char)far_rd8(far_add(name, i));
        if (i == 8 && c != ' ') out[n++] = '.';
        if (c != ' ') out[n++] = c;
    }
    out[n] = 0;
}

// A file table that does not end within this many blocks is not one DOS made.
const uint16_t SFT_BLOCKS_MAX = 64;

// A redirector's file that a handle or an FCB still holds, in the file table that begins at
// `block`: its name goes to `name`. An entry whose count is FFFFh is one DOS is filling in.
// FreeDOS keeps no file table for FCBs: its pointer to one is 0:0 (measured).
INSTALL_CODE(open_remote) static bool open_remote(far_ptr block, uint16_t entry_size, char* name) {
    for (uint16_t b = 0; b < SFT_BLOCKS_MAX && block.off != 0xFFFF && block.seg; b++) {
        uint16_t count = FAR_GET(block, sft_block, sb_count);
        far_ptr e = far_add(block, sizeof(sft_block));
        for (uint16_t i = 0; i < count; i++, e = far_add(e, entry_size)) {
            uint16_t refs = FAR_GET(e, sft_entry, sf_refs);
            // A character device has the high bit too: its driver's attribute byte is there.
            uint16_t info = FAR_GET(e, sft_entry, sf_devinfo);
            if (!refs || refs == 0xFFFF || (info & (SF_REMOTE | SF_ISDEVICE)) != SF_REMOTE) continue;
            sft_name_text(e, name);
            return true;
        }
        block = FAR_GET(block, sft_block, sb_next);
    }
    return false;
}

// The drive table entry of a drive (0 for A:).
INSTALL_CODE(cds_of) static far_ptr cds_of(far_ptr lol, bool dos4, uint16_t drive) {
    // Normalised, so that stepping to the entry cannot wrap the offset; by hand, as a call of
    // far_norm here would have the compiler keep an out-of-line copy in the resident code.
    far_ptr table = FAR_GET(lol, list_of_lists, lol_cds);
    far_ptr e = far_make((uint16_t)(table.seg + (table.off >> 4)), (uint16_t)(table.off & 15));
    return far_add(e, (uint16_t)(drive * (dos4 ? sizeof(cds4_entry) : sizeof(cds_entry))));
}

// Whether HOSTDISK made the drive of entry `e` a network drive for the resident copy. On DOS 4.0
// and later such a drive names the copy's file system header; on DOS 3 every network drive is
// taken for one, as no other redirector answered when the copy installed.
INSTALL_CODE(drive_is_ours) static bool drive_is_ours(far_ptr e, bool dos4, ctl_farptr ifs) {
    if (!(FAR_GET(e, cds_entry, cds_flags) & CDS_NET)) return false;
    if (!dos4) return true;
    far_ptr at = FAR_GET(e, cds4_entry, cds_ifs);
    return at.off == ifs.off && at.seg == ifs.seg;
}

// Each drive of the copy's goes back to what it was before: with a parameter block (a disk drive
// of DOS's own) in use, else no drive at all.
INSTALL_CODE(drives_restore) static void drives_restore(far_ptr lol, bool dos4, ctl_farptr ifs) {
    uint8_t n = FAR_GET(lol, list_of_lists, lol_lastdrive);
    for (uint16_t d = 0; d < n; d++) {
        far_ptr e = cds_of(lol, dos4, d);
        if (!drive_is_ours(e, dos4, ifs)) continue;
        if (dos4) FAR_PUT(e, cds4_entry, cds_ifs, far_make(0, 0));
        far_ptr dpb = FAR_GET(e, cds_entry, cds_dpb);
        FAR_PUT(e, cds_entry, cds_flags, dpb.off || dpb.seg ? CDS_INUSE : 0);
        far_ptr path = FAR_AT(e, cds_entry, cds_path);
        far_wr8(far_add(path, 3), 0); // "D:\", as HOSTDISK wrote it
        FAR_PUT(e, cds_entry, cds_endptr, 2);
    }
}

INSTALL_CODE(unload) uint8_t unload() {
    if (!mux_ctl(CTL_PRESENT, 0, far_make(0, 0))) {
        msg_printf(MSG_ABSENT);
        return 1;
    }
    // A BRIDGE that does not know the request gives FFFFh.
    uint16_t psp = mux_ctl(CTL_RESIDENT, 0, far_make(0, 0));
    if (!psp || psp == 0xFFFF) {
        msg_printf(MSG_OTHER);
        return 1;
    }
    ctl_resident r;
    far_copy(far_near(&r), far_make(psp, CTL_RESIDENT_AT), sizeof(r));
    // A program that hooked INT 2Fh after the copy chains to it: the vector cannot go back.
    far_ptr vector = far_make(0, INT2F_VECTOR);
    far_ptr now = far_rdptr(vector);
    if (now.off != r.cr_entry.off || now.seg != r.cr_entry.seg) {
        msg_printf(MSG_HOOKED);
        return 1;
    }
    // With -L the copy's INT 21h entry is in DOS's chain too, and may have been hooked over since;
    // its previous handler lies in the copy alone. It stays.
    if (r.cr_int21.off || r.cr_int21.seg) {
        msg_printf(MSG_LONG_NAMES);
        return 1;
    }
    far_ptr lol = dos_lists();
    bool dos4 = drive_table_is_dos4(lol);
    uint16_t entry_size = dos4 ? sizeof(sft4_entry) : sizeof(sft_entry);
    char name[13];
    if (open_remote(FAR_GET(lol, list_of_lists, lol_sft), entry_size, name) ||
        open_remote(FAR_GET(lol, list_of_lists, lol_fcb_sft), entry_size, name)) {
        msg_printf(MSG_OPEN, name);
        return 1;
    }
    // DOS would be left on a drive that is none: the shell's next prompt fails (FreeCOM: "Out of
    // memory error." at every prompt, measured).
    uint8_t current = dos_get_drive();
    if (current < FAR_GET(lol, list_of_lists, lol_lastdrive) && drive_is_ours(cds_of(lol, dos4, current), dos4, r.cr_ifs)) {
        msg_printf(MSG_CURRENT, (uint16_t)('A' + current));
        return 1;
    }
    mux_ctl(CTL_RESIDENT, 1, far_make(0, 0));
    cpu_cli();
    far_wrptr(vector, far_make(r.cr_prev.seg, r.cr_prev.off));
    cpu_sti();
    drives_restore(lol, dos4, r.cr_ifs);
    uint16_t env = FAR_GET(far_make(r.cr_psp, 0), psp_block, psp_env);
    if (env) dos_free(env);
    dos_free(r.cr_psp);
    msg_printf(MSG_REMOVED);
    return 0;
}
