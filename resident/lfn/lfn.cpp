// The long-name functions of INT 21h (AH=71h) on the redirector's drives.
//
// A call is the redirector's when its path names a drive whose drive table entry is a network
// drive (the path's drive letter, or the current drive), or when its handle is one of the
// searches made here; any other goes on to the previous handler as it came (so DOSLFN, loaded
// before, keeps its FAT drives). The functions run outside DOS: they read DOS's drive table
// themselves and make the host requests directly; the one call of DOS while serving is AH=19h
// (the current drive). The long open (716Ch) ends as DOS's own open of the file's short name,
// made by the entry after it has left the own stack (LFN_AGAIN), so that DOS makes the handle
// and every later call on it is an ordinary redirector call.
#include "resident/lfn/lfn.h"
#include "dosdefs/attr.h"
#include "dosdefs/cds.h"
#include "dosdefs/errors.h"
#include "dosdefs/lol.h"
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

// Read only while installing: among the installation's data, not the resident data.
__attribute__((section(".rodata.init.lfn_flag"))) uint8_t lfn_flag;

#define INSTALL_TEXT_LFN __attribute__((section(".rodata.init.lfn")))
static constexpr char MSG_NO_LONG[] INSTALL_TEXT_LFN = "Host has no long names\n";

// A host path: the drive's prefix, then the long path after it with its NUL.
const uint16_t LFN_PATH = PREFIX_LEN + SRV_LONG_PATH_MAX;
// The path's buffer also takes the host's reply records.
union lfn_buffer {
    char path[LFN_PATH];
    srv_lfindrec find;
    srv_linforec info;
};
static_assert(sizeof(lfn_buffer) == LFN_PATH, "a record fits where its path was");
LFN_DATA static lfn_buffer lfn_buf1, lfn_buf2;
LFN_DATA static uint16_t lfn_plen;  // the prefix's length in the last path made
LFN_DATA static uint8_t lfn_letter; // the drive letter of the last path made
// lfn_dos_path (platform/entry.h), the DOS path of the long open's second step, "D:" and the
// short path, lies with the entry: LFN_DOS_PATH bytes.
static_assert(LFN_DOS_PATH == 2 + SRV_LONG_PATH_MAX, "a drive, its colon and a long path");
LFN_DATA static srv_req lfn_rq;

// The drive table, kept at installation.
LFN_DATA static far_ptr lfn_cds;
LFN_DATA static uint16_t lfn_cds_size;
LFN_DATA static uint8_t lfn_drives;

// The searches under way (714Eh): the host's handle of each (0: free slot) and its time form.
// A program gets SEARCH_BASE + the slot. When all are taken, the oldest is reused: the host
// keeps its own searches the same way.
const uint16_t SEARCHES = 8;
const uint16_t SEARCH_BASE = 0x4C80;
LFN_DATA static uint16_t search_host[SEARCHES];
LFN_DATA static uint8_t search_dostime[SEARCHES];
LFN_DATA static uint8_t search_next;

const uint16_t NOT_OURS = 0xFFFF;
const uint16_t ERR_UNSUPPORTED = 0x7100; // what DOS answers for AH=71h

// ---- requests ----

LFN_CODE(lfn_req)
static uint16_t lfn_req(uint32_t code, uint32_t p1, uint32_t p2, void* buf, uint16_t txlen, uint16_t rxmax) {
    mem_zero(&lfn_rq, SRV_HDRLEN);
    lfn_rq.rq_code = code;
    lfn_rq.rq_p1 = p1;
    lfn_rq.rq_p2 = p2;
    srv_call(&lfn_rq, far_near(buf), txlen, rxmax);
    if (!lfn_rq.rq_code) return 0;
    uint16_t err = (uint16_t)lfn_rq.rq_p1;
    return err ? err : ERR_NOT_READY;
}

// A request whose payload is the path in buf, its reply (if any) back in buf.
LFN_CODE(lfn_path_req)
static uint16_t lfn_path_req(uint32_t code, uint32_t p1, uint32_t p2, lfn_buffer* buf, uint16_t rxmax) {
    return lfn_req(code, p1, p2, buf, (uint16_t)(text_len(buf->path) + 1), rxmax);
}

// ---- paths ----

// The drive a path names and the rest of it; NOT_OURS for another drive or a network name.
LFN_CODE(lfn_drive_of) static uint16_t lfn_drive_of(far_ptr* src, far_ptr* cds) {
    uint8_t c0 = far_rd8(*src), c1 = far_rd8_at<1>(*src);
    uint16_t drive;
    if (c1 == ':') {
        drive = (uint16_t)((uint8_t)text_lower((char)c0) - 'a');
        *src = far_add(*src, 2);
    } else {
        if ((c0 == '\\' || c0 == '/') && (c1 == '\\' || c1 == '/')) return NOT_OURS;
        drive = dos_cur_drive();
    }
    if (drive >= lfn_drives) return NOT_OURS;
    *cds = far_add(lfn_cds, (uint16_t)(drive * lfn_cds_size));
    if (!(FAR_GET(*cds, cds_entry, cds_flags) & CDS_NET)) return NOT_OURS;
    lfn_letter = (uint8_t)('A' + drive);
    return drive;
}

// The host path of the caller's path at src into buf: the drive's prefix, then the path from
// the root, a relative one after the drive's current directory (a short path, which the host
// finds as well). 0, NOT_OURS, or ERR_PATH_NOT_FOUND for a path longer than long paths may be.
LFN_CODE(lfn_path) static uint16_t lfn_path(lfn_buffer* buf, far_ptr src) {
    far_ptr cds;
    uint16_t drive = lfn_drive_of(&src, &cds);
    if (drive == NOT_OURS) return NOT_OURS;
    char* out = buf->path;
    const char* prefix = prefix_of(drive);
    uint16_t n = 0;
    if (prefix)
        for (; prefix[n]; n++) out[n] = prefix[n];
    lfn_plen = n;
    uint8_t first = far_rd8(src);
    if (first != '\\' && first != '/') {
        uint16_t i = FAR_GET(cds, cds_entry, cds_endptr);
        if (i >= CDS_PATH_LEN) i = 2;
        for (; i < CDS_PATH_LEN; i++) {
            char c = (char)far_rd8(far_add(cds, i));
            if (!c) break;
            out[n++] = c;
        }
        if (n == lfn_plen || out[n - 1] != '\\') out[n++] = '\\';
    }
    for (uint16_t i = 0;; i++) {
        if (n - lfn_plen >= SRV_LONG_PATH_MAX) return ERR_PATH_NOT_FOUND;
        char c = (char)far_rd8(far_add(src, i));
        out[n] = c;
        if (!c) break;
        n++;
    }
    // "D:\DIR\" names the directory: the host wants no separator at the end but the root's.
    if (n > lfn_plen + 1 && (out[n - 1] == '\\' || out[n - 1] == '/')) out[--n] = 0;
    return 0;
}

LFN_CODE(lfn_frame_ptr) static far_ptr lfn_frame_ptr(uint16_t seg_reg, uint16_t off_reg) {
    return far_make(frame_rd(seg_reg), frame_rd(off_reg));
}

// The served call's end: the error, or AX = 0 with the carry clear.
LFN_CODE(lfn_done) static uint16_t lfn_done(uint16_t err) {
    if (err == NOT_OURS) return 1;
    if (err)
        set_error(err);
    return 0;
}

// The DOS form of the path in buf as the host's SRV_LPATH_SHORT gives it, "D:\..." in
// lfn_dos_path. buf keeps the host path.
LFN_CODE(lfn_short_path) static uint16_t lfn_short_path(lfn_buffer* buf) {
    text_copy(lfn_buf2.path, buf->path, LFN_PATH);
    uint16_t err = lfn_path_req(SRV_LPATH, SRV_LPATH_SHORT, lfn_plen, &lfn_buf2, SRV_LONG_PATH_MAX);
    if (err) return err;
    lfn_dos_path[0] = (char)lfn_letter;
    lfn_dos_path[1] = ':';
    text_copy(lfn_dos_path + 2, lfn_buf2.path, SRV_LONG_PATH_MAX);
    return 0;
}

// ---- 71A0h: volume information ----

const uint16_t VOL_CASE_KEPT = 0x0002, VOL_LONG_NAMES = 0x4000;

LFN_CODE(lfn_volume) static uint16_t lfn_volume() {
    far_ptr src = lfn_frame_ptr(FR_DS, FR_DX), cds;
    if (lfn_drive_of(&src, &cds) == NOT_OURS) return 1;
    LFN_DATA static char FS_NAME[] = "FAT";
    uint16_t size = frame_rd(FR_CX);
    if (size >= sizeof FS_NAME) far_copy(frame_esdi(), far_near(FS_NAME), sizeof FS_NAME);
    frame_wr(FR_BX, VOL_CASE_KEPT | VOL_LONG_NAMES);
    frame_wr(FR_CX, SRV_LONG_NAME_MAX);
    frame_wr(FR_DX, SRV_LONG_PATH_MAX);
    frame_ok();
    return 0;
}

// ---- 714Eh, 714Fh, 71A1h: the long search ----

// AX=714Eh's record at ES:DI from the host's: the first 24h bytes as they are, the long name at
// 2Ch, the short one at 130h (empty where it is the long name itself, as DOS leaves it).
const uint16_t FIND_LONG = 0x2C, FIND_SHORT = 0x130;

LFN_CODE(lfn_put_found) static void lfn_put_found(far_ptr out, const srv_lfindrec* rec) {
    far_copy(out, far_near(rec), offsetof(srv_lfindrec, lf_size_rec));
    for (uint16_t i = offsetof(srv_lfindrec, lf_size_rec); i < FIND_LONG; i++) far_wr8(far_add(out, i), 0);
    uint16_t n = text_len(rec->lf_long);
    far_copy(far_add(out, FIND_LONG), far_near(rec->lf_long), (uint16_t)(n + 1));
    far_ptr alias = far_add(out, FIND_SHORT);
    if (text_eq(rec->lf_short, rec->lf_long))
        far_wr8(alias, 0);
    else
        far_copy(alias, far_near(rec->lf_short), (uint16_t)(text_len(rec->lf_short) + 1));
}

LFN_CODE(lfn_find_first) static uint16_t lfn_find_first() {
    uint16_t err = lfn_path(&lfn_buf1, lfn_frame_ptr(FR_DS, FR_DX));
    if (err) return lfn_done(err);
    uint8_t dostime = frame_rd(FR_SI) == 1;
    uint16_t cx = frame_rd(FR_CX);
    err = lfn_path_req(SRV_LFFIRST, cx, dostime | (1u << 8), &lfn_buf1, sizeof(srv_lfindrec));
    if (err == ERR_NO_MORE_FILES) err = ERR_FILE_NOT_FOUND; // nothing matched at all
    if (err) return lfn_done(err);
    uint16_t slot = search_next;
    for (uint16_t i = 0; i < SEARCHES; i++)
        if (!search_host[i]) {
            slot = i;
            break;
        }
    if (slot == search_next) search_next = (uint8_t)((search_next + 1) % SEARCHES);
    search_host[slot] = (uint16_t)lfn_rq.rq_p1;
    search_dostime[slot] = dostime;
    lfn_put_found(frame_esdi(), &lfn_buf1.find);
    frame_wr(FR_AX, (uint16_t)(SEARCH_BASE + slot));
    frame_wr(FR_CX, 0); // no name had characters the code page lacks
    return 0;
}

// The slot of BX's search, or SEARCHES when it is not one of these.
LFN_CODE(lfn_search_slot) static uint16_t lfn_search_slot() {
    uint16_t slot = (uint16_t)(frame_rd(FR_BX) - SEARCH_BASE);
    return slot < SEARCHES && search_host[slot] ? slot : SEARCHES;
}

LFN_CODE(lfn_find_next) static uint16_t lfn_find_next() {
    uint16_t slot = lfn_search_slot();
    if (slot == SEARCHES) return 1;
    uint16_t err = lfn_req(SRV_LFNEXT, search_host[slot], search_dostime[slot] | (1u << 8), &lfn_buf1, 0,
                           sizeof(srv_lfindrec));
    if (err) return lfn_done(err);
    lfn_put_found(frame_esdi(), &lfn_buf1.find);
    frame_ok();
    frame_wr(FR_CX, 0);
    return 0;
}

LFN_CODE(lfn_find_close) static uint16_t lfn_find_close() {
    uint16_t slot = lfn_search_slot();
    if (slot == SEARCHES) return 1;
    uint16_t host = search_host[slot];
    search_host[slot] = 0;
    lfn_req(SRV_LFCLOSE, host, 0, &lfn_buf1, 0, 0); // the host may have dropped it already
    frame_ok();
    return 0;
}

// ---- 716Ch: the long open and create ----

// BX's bits that DOS's AH=6Ch knows: access, sharing, inheritance, no critical error, commit.
const uint16_t OPEN_MODE_BITS = 0x60F7;
const uint16_t ACT_EXISTING = 0x000F, ACT_OPEN = 0x0001, ACT_REPLACE = 0x0002, ACT_CREATE = 0x0010;

// The file exists now under its short name in lfn_dos_path: DOS opens it by the caller's action
// (AH=6Ch), or on a kernel without AH=6Ch by AH=3Dh (open) or AH=3Ch (replace), which say
// nothing of what they did: lfn_action says it for them.
LFN_CODE(lfn_open_again) static uint16_t lfn_open_again(uint16_t action, uint8_t made) {
    far_ptr p = far_near(lfn_dos_path); // in DS, which the entry sets for the call
    uint16_t mode = frame_rd(FR_BX);
    if (dos4_calls()) {
        frame_wr(FR_AX, 0x6C00);
        frame_wr(FR_BX, mode & OPEN_MODE_BITS);
        frame_wr(FR_DX, action);
        frame_wr(FR_SI, p.off);
    } else {
        bool replace = (action & ACT_EXISTING) == ACT_REPLACE;
        frame_wr(FR_AX, replace ? 0x3C00 : (uint16_t)(0x3D00 | (uint8_t)mode));
        frame_wr(FR_DX, p.off);
        if (!made) made = replace ? SRV_REPLACED : ACT_OPEN;
    }
    lfn_action = made;
    return LFN_AGAIN;
}

LFN_CODE(lfn_open) static uint16_t lfn_open() {
    uint16_t err = lfn_path(&lfn_buf1, lfn_frame_ptr(FR_DS, FR_SI));
    if (err) return lfn_done(err);
    uint16_t action = frame_rd(FR_DX);
    err = lfn_short_path(&lfn_buf1);
    if (!err) {
        if (!(action & ACT_EXISTING)) return lfn_done(ERR_FILE_EXISTS);
        return lfn_open_again(action, 0);
    }
    if (err != ERR_FILE_NOT_FOUND || !(action & ACT_CREATE)) return lfn_done(err);
    // Made by the host under the long name as given, then opened by DOS under its short one.
    uint8_t attr = (uint8_t)frame_rd(FR_CX);
    err = lfn_path_req(SRV_CREATE_NEW | SRV_LONG, 0, srv_mode(attr) | SRV_CREATE_ATTR | (uint32_t)attr << 16,
                       &lfn_buf1, 0);
    if (err) return lfn_done(err);
    srv_close((uint16_t)lfn_rq.rq_p1);
    err = lfn_short_path(&lfn_buf1);
    if (err) return lfn_done(err);
    return lfn_open_again(ACT_OPEN, SRV_CREATED);
}

// ---- the dispatcher ----

// Functions of AH=71h that are not served here answer for the redirector's drives as DOS does
// (AX=7100h, carry); the caller goes on with the short names.
LFN_CODE(lfn_unsupported) static uint16_t lfn_unsupported(uint16_t seg_reg, uint16_t off_reg) {
    far_ptr src = lfn_frame_ptr(seg_reg, off_reg), cds;
    if (lfn_drive_of(&src, &cds) == NOT_OURS) return 1;
    set_error(ERR_UNSUPPORTED);
    return 0;
}

extern "C" LFN_CODE(dispatch21) uint16_t dispatch21(far_ptr frame) {
    cur_frame = frame;
    switch ((uint8_t)frame_rd(FR_AX)) {
    case 0xA0: return lfn_volume();
    case 0x4E: return lfn_find_first();
    case 0x4F: return lfn_find_next();
    case 0xA1: return lfn_find_close();
    case 0x6C: return lfn_open();
    // Served with short names on the redirector's drives for now: the same paths in DS:DX.
    case 0x39:
    case 0x3A:
    case 0x3B:
    case 0x41:
    case 0x43:
    case 0x56: return lfn_unsupported(FR_DS, FR_DX);
    case 0x47:
    case 0x60:
    case 0xA8: return lfn_unsupported(FR_DS, FR_SI);
    default: return 1; // not a function for this redirector's drives
    }
}

// ---- installation ----

INSTALL_CODE(lfn_install) bool lfn_install(far_ptr lol) {
    lfn_cds = FAR_GET(lol, list_of_lists, lol_cds);
    lfn_drives = FAR_GET(lol, list_of_lists, lol_lastdrive);
    lfn_cds_size = dos4_calls() ? sizeof(cds4_entry) : sizeof(cds_entry);
    lfn_buf1.path[0] = '\\';
    lfn_buf1.path[1] = 0;
    // A host that knows no long names answers the long form as unknown; one that does not answer
    // yet (a serial line's host started later) is taken at its word later.
    if (lfn_path_req(SRV_CHKDIR | SRV_LONG, 0, 0, &lfn_buf1, 0) == ERR_INVALID_FUNCTION) {
        msg_printf(MSG_NO_LONG);
        return false;
    }
    return true;
}

INSTALL_CODE(lfn_hook) void lfn_hook() {
    lfn_own_top = entry_vars.own_stack.off;
    lfn_prev21 = dos_getvect(0x21);
    dos_setvect(0x21, int21_entry());
}
