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
// Two in a row: a rename's request carries both paths, the second moved up to the first's end.
// The second also takes the DOS path of a call DOS ends (LFN_AGAIN): "D:", then the short path
// the host gave back after them.
LFN_DATA static struct {
    lfn_buffer one, two;
    char two_more[2];
} lfn_bufs;
static char* const lfn_dos_path = lfn_bufs.two.path;
static lfn_buffer& lfn_buf1 = lfn_bufs.one;
static lfn_buffer& lfn_buf2 = lfn_bufs.two;
static_assert(sizeof(lfn_bufs) == 2 * LFN_PATH + 2, "the two paths follow each other");

LFN_CODE(lfn_again_path) const char* lfn_again_path() { return lfn_dos_path; }
LFN_DATA static uint16_t lfn_plen;  // the prefix's length in the last path made
LFN_DATA static uint8_t lfn_letter; // the drive letter of the last path made
LFN_DATA static srv_req lfn_rq;

// The drive table, kept at installation.
LFN_DATA static far_ptr lfn_cds;
LFN_DATA static uint16_t lfn_cds_size;
LFN_DATA static uint8_t lfn_drives;
LFN_DATA static far_ptr lfn_lol;

// The searches under way (714Eh): the host's handle of each (0: free slot) and its time form.
// A program gets SEARCH_BASE + the slot. When all are taken, the oldest is reused: the host
// keeps its own searches the same way.
const uint16_t SEARCHES = 8;
const uint16_t SEARCH_BASE = 0x4C80;
LFN_DATA static uint16_t search_host[SEARCHES];
LFN_DATA static uint8_t search_dostime[SEARCHES];
LFN_DATA static uint8_t search_next;

const uint16_t NOT_OURS = 0xFFFF;
const uint16_t ERR_INVALID_DRIVE = 15;
const uint16_t LFN_FILE_INFO = 0x34; // AX=71A6h's record: srv_linforec's first bytes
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

// Whether the drive a path names (a letter and a colon; none: the current drive) is one DOS
// has: its drive table entry in use.
LFN_CODE(lfn_drive_in_use) static bool lfn_drive_in_use(far_ptr src) {
    if (far_rd8_at<1>(src) != ':') return true;
    uint16_t drive = (uint16_t)((uint8_t)text_lower((char)far_rd8(src)) - 'a');
    if (drive >= lfn_drives) return false;
    far_ptr cds = far_add(lfn_cds, (uint16_t)(drive * lfn_cds_size));
    return (FAR_GET(cds, cds_entry, cds_flags) & CDS_INUSE) != 0;
}

// The host path of the caller's path at src into buf: the drive's prefix, then the path from
// the root, a relative one after the drive's current directory (a short path, which the host
// finds as well). 0, NOT_OURS, or ERR_PATH_NOT_FOUND for a path longer than long paths may be.
LFN_CODE(lfn_path) static uint16_t lfn_path(char* out, far_ptr src) {
    far_ptr cds;
    uint16_t drive = lfn_drive_of(&src, &cds);
    if (drive == NOT_OURS) return NOT_OURS;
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

// A form of a function not served here answers for the redirector's drives as DOS answers for
// a function it lacks (AX=7100h, carry); the caller goes on with the short names.
LFN_CODE(lfn_unsupported_ours) static uint16_t lfn_unsupported_ours(uint16_t seg_reg, uint16_t off_reg) {
    far_ptr src = lfn_frame_ptr(seg_reg, off_reg), cds;
    if (lfn_drive_of(&src, &cds) == NOT_OURS) return 1;
    set_error(ERR_UNSUPPORTED);
    return 0;
}

// The DOS form of the path in buf as the host's SRV_LPATH_SHORT gives it, "D:\..." in
// lfn_dos_path. buf keeps the host path.
LFN_CODE(lfn_short_path) static uint16_t lfn_short_path(lfn_buffer* buf) {
    char* at = lfn_dos_path + 2;
    text_copy(at, buf->path, LFN_PATH);
    uint16_t err = lfn_req(SRV_LPATH, SRV_LPATH_SHORT, lfn_plen, at, (uint16_t)(text_len(at) + 1), SRV_LONG_PATH_MAX);
    if (err) return err;
    lfn_dos_path[0] = (char)lfn_letter;
    lfn_dos_path[1] = ':';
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
    uint16_t err = lfn_path(lfn_buf1.path, lfn_frame_ptr(FR_DS, FR_DX));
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
// (AH=6Ch), or on a kernel without AH=6Ch by AH=3Dh (open) or AH=3Ch (replace); lfn_action
// says what was done.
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
    }
    // MS-DOS 4.00's AH=6Ch on a redirector's file leaves CX 0 (measured): said here for all.
    if (!made) made = (action & ACT_EXISTING) == ACT_REPLACE ? SRV_REPLACED : ACT_OPEN;
    lfn_action = made;
    return LFN_AGAIN;
}

LFN_CODE(lfn_open) static uint16_t lfn_open() {
    uint16_t err = lfn_path(lfn_buf1.path, lfn_frame_ptr(FR_DS, FR_SI));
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


// ---- calls that DOS itself ends on the short path ----

// 713Ah, 713Bh, 7141h without wildcards, 7143h BL=00h and 01h: DOS's own function `ax` (DS:DX
// the path) on the short path of the caller's long one: the kernel keeps its own checks (the
// current directories, the drive table's path that a change of directory writes) and the
// redirector serves it as any other short call.
LFN_CODE(lfn_short_again) static uint16_t lfn_short_again(uint16_t ax) {
    uint16_t err = lfn_path(lfn_buf1.path, lfn_frame_ptr(FR_DS, FR_DX));
    if (!err) err = lfn_short_path(&lfn_buf1);
    if (err) return lfn_done(err);
    frame_wr(FR_AX, ax);
    frame_wr(FR_DX, far_near(lfn_dos_path).off); // in DS, which the entry sets for the call
    return LFN_AGAIN;
}

// ---- 7139h, 7141h, 7156h: made and removed under long names ----

LFN_CODE(lfn_mkdir) static uint16_t lfn_mkdir() {
    uint16_t err = lfn_path(lfn_buf1.path, lfn_frame_ptr(FR_DS, FR_DX));
    if (!err) err = lfn_path_req(SRV_MKDIR | SRV_LONG, srv_mode(ATTR_ARCHIVE), 0, &lfn_buf1, 0);
    return lfn_done(err);
}

// SI=1: the last name a pattern, CL the attributes allowed, CH those required; SI=0: one file.
LFN_CODE(lfn_delete) static uint16_t lfn_delete() {
    if (frame_rd(FR_SI) != 1) return lfn_short_again(0x4100);
    uint16_t err = lfn_path(lfn_buf1.path, lfn_frame_ptr(FR_DS, FR_DX));
    if (!err) err = lfn_path_req(SRV_UNLINK | SRV_LONG, SRV_UNLINK_MATCH, frame_rd(FR_CX), &lfn_buf1, 0);
    return lfn_done(err);
}

const uint16_t ERR_NOT_SAME_DEVICE = 17;

LFN_CODE(lfn_rename) static uint16_t lfn_rename() {
    uint16_t err = lfn_path(lfn_buf1.path, lfn_frame_ptr(FR_DS, FR_DX));
    if (err) return lfn_done(err);
    uint8_t from = lfn_letter;
    far_ptr to = frame_esdi();
    err = lfn_path(lfn_buf2.path, to);
    // Onto another drive: 17 where that drive is one DOS has, as DOS's own rename answers.
    if (err == NOT_OURS) return lfn_done(lfn_drive_in_use(to) ? ERR_NOT_SAME_DEVICE : ERR_PATH_NOT_FOUND);
    if (!err && lfn_letter != from) return lfn_done(ERR_NOT_SAME_DEVICE);
    if (err) return lfn_done(err);
    uint16_t n = text_len(lfn_buf1.path);
    uint16_t m = text_len(lfn_buf2.path);
    char* at = lfn_buf1.path + n + 1;
    for (uint16_t i = 0; i <= m; i++) at[i] = lfn_buf2.path[i]; // downwards: never over what is left
    return lfn_done(lfn_req(SRV_RENAME | SRV_LONG, 0, 0, &lfn_bufs, (uint16_t)(n + m + 2), 0));
}

// ---- 7143h: attributes and times ----

LFN_CODE(lfn_info_of) static uint16_t lfn_info_of() {
    return lfn_path_req(SRV_LINFO, 0, 0, &lfn_buf1, sizeof(srv_linforec));
}

LFN_CODE(lfn_attr) static uint16_t lfn_attr() {
    uint8_t bl = (uint8_t)frame_rd(FR_BX);
    if (bl <= 1) return lfn_short_again(0x4300 | bl);
    uint16_t err = lfn_path(lfn_buf1.path, lfn_frame_ptr(FR_DS, FR_DX));
    if (err) return lfn_done(err);
    const srv_linforec& info = lfn_buf1.info;
    switch (bl) {
    case 2: // the size the file takes
        err = lfn_info_of();
        if (err) break;
        frame_wr(FR_AX, (uint16_t)info.li_size_low);
        frame_wr(FR_DX, (uint16_t)(info.li_size_low >> 16));
        return 0;
    case 3:
    case 5:
    case 7: {
        // Time, date, hundredths, a zero, then the path.
        uint16_t n = text_len(lfn_buf1.path);
        for (uint16_t i = n + 1; i-- > 0;) lfn_buf1.path[i + 8] = lfn_buf1.path[i];
        uint16_t* words = (uint16_t*)lfn_buf1.path;
        words[0] = bl == 5 ? 0 : frame_rd(FR_CX);
        words[1] = frame_rd(FR_DI);
        words[2] = bl == 7 ? frame_rd(FR_SI) : 0;
        words[3] = 0;
        err = lfn_req(SRV_LSETTIME, (uint32_t)(bl - 3) / 2, 0, &lfn_buf1, (uint16_t)(n + 9), 0);
        break;
    }
    case 4:
    case 6:
    case 8:
        err = lfn_info_of();
        if (err) break;
        if (bl == 4) {
            frame_wr(FR_CX, info.li_wtime);
            frame_wr(FR_DI, info.li_wdate);
        } else if (bl == 6) {
            frame_wr(FR_DI, info.li_adate);
        } else {
            frame_wr(FR_CX, info.li_ctime);
            frame_wr(FR_DI, info.li_cdate);
            frame_wr(FR_SI, info.li_chundredths);
        }
        break;
    default: err = ERR_INVALID_FUNCTION;
    }
    return lfn_done(err);
}

// ---- 7147h, 7160h, 71A8h: names and paths ----

// CL=0, 1, 2 (CH, the SUBST flag, changes nothing on these drives): "D:" and the converted path
// at ES:DI.
LFN_CODE(lfn_truename) static uint16_t lfn_truename() {
    uint8_t form = (uint8_t)frame_rd(FR_CX);
    if (form > SRV_LPATH_LONG) return lfn_unsupported_ours(FR_DS, FR_SI);
    uint16_t err = lfn_path(lfn_buf1.path, lfn_frame_ptr(FR_DS, FR_SI));
    if (!err) err = lfn_path_req(SRV_LPATH, form, lfn_plen, &lfn_buf1, SRV_LONG_PATH_MAX);
    if (err) return lfn_done(err);
    far_ptr out = frame_esdi();
    far_wr8(out, lfn_letter);
    far_wr8(far_add(out, 1), ':');
    far_copy(far_add(out, 2), far_near(lfn_buf1.path), (uint16_t)(text_len(lfn_buf1.path) + 1));
    frame_ok();
    return 0;
}

// DL's drive (0: the current one): its current directory, each name its long name, at DS:SI
// without the drive and the root's backslash.
LFN_CODE(lfn_getcwd) static uint16_t lfn_getcwd() {
    uint8_t dl = (uint8_t)frame_rd(FR_DX);
    char text[3] = {(char)('A' + dl - 1), ':', 0};
    far_ptr src = far_near(text);
    if (!dl) src = far_add(src, 2); // no drive: the current one
    uint16_t err = lfn_path(lfn_buf1.path, src);
    if (!err) err = lfn_path_req(SRV_LPATH, SRV_LPATH_LONG, lfn_plen, &lfn_buf1, SRV_LONG_PATH_MAX);
    if (err) return lfn_done(err == ERR_PATH_NOT_FOUND ? ERR_INVALID_DRIVE : err);
    far_ptr out = lfn_frame_ptr(FR_DS, FR_SI);
    far_copy(out, far_near(lfn_buf1.path + 1), text_len(lfn_buf1.path));
    frame_ok();
    return 0;
}

// DS:SI a long name in the current directory, ES:DI its short name: DH=0 as 11 characters
// blank-padded (a directory entry's), DH=1 as "NAME.EXT".
LFN_CODE(lfn_alias) static uint16_t lfn_alias() {
    uint16_t err = lfn_path(lfn_buf1.path, lfn_frame_ptr(FR_DS, FR_SI));
    if (!err) err = lfn_path_req(SRV_LPATH, SRV_LPATH_ALIAS, lfn_plen, &lfn_buf1, SRV_LONG_PATH_MAX);
    if (err) return lfn_done(err);
    far_ptr out = frame_esdi();
    if ((frame_rd(FR_DX) >> 8) == 0) {
        pack_name(lfn_buf2.path, lfn_buf1.path);
        far_copy(out, far_near(lfn_buf2.path), 11);
    } else {
        far_copy(out, far_near(lfn_buf1.path), (uint16_t)(text_len(lfn_buf1.path) + 1));
    }
    frame_ok();
    return 0;
}

// ---- 71A6h: the file information of a handle ----

// The caller's handle BX: its entry in the PSP's handle table, the file table entry of that
// index; the redirector's file when the entry says remote, its host id in sf_fid.
const uint16_t PSP_JFT_SIZE = 0x32, PSP_JFT = 0x34, LOL_SFT = 0x04;
const uint16_t SFT_BLOCK_COUNT = 4, SFT_BLOCK_ENTRIES = 6;

LFN_CODE(lfn_handle_info) static uint16_t lfn_handle_info() {
    uint16_t handle = frame_rd(FR_BX);
    far_ptr psp = far_make(dos_cur_psp(), 0);
    if (handle >= far_rd16(far_add(psp, PSP_JFT_SIZE))) return 1;
    uint8_t index = far_rd8(far_add(far_rdptr(far_add(psp, PSP_JFT)), handle));
    if (index == 0xFF) return 1;
    far_ptr block = far_rdptr(far_add(lfn_lol, LOL_SFT));
    uint16_t size = dos4_calls() ? sizeof(sft4_entry) : sizeof(sft_entry);
    while (block.off != 0xFFFF) {
        uint16_t count = far_rd16(far_add(block, SFT_BLOCK_COUNT));
        if (index < count) {
            far_ptr sft = far_add(block, (uint16_t)(SFT_BLOCK_ENTRIES + index * size));
            if ((sft_get(sft, sf_devinfo) & (SF_REMOTE | SF_ISDEVICE)) != SF_REMOTE) return 1;
            uint16_t err = lfn_req(SRV_FILEINFO, sft_get(sft, sf_fid), 0, &lfn_buf1, 0, sizeof(srv_linforec));
            if (err) return lfn_done(err);
            far_copy(lfn_frame_ptr(FR_DS, FR_DX), far_near(&lfn_buf1.info), LFN_FILE_INFO);
            frame_ok();
            return 0;
        }
        index = (uint8_t)(index - count);
        block = far_rdptr(block);
    }
    return 1;
}

// ---- the dispatcher ----


extern "C" LFN_CODE(dispatch21) uint16_t dispatch21(far_ptr frame) {
    cur_frame = frame;
    switch ((uint8_t)frame_rd(FR_AX)) {
    case 0xA0: return lfn_volume();
    case 0x4E: return lfn_find_first();
    case 0x4F: return lfn_find_next();
    case 0xA1: return lfn_find_close();
    case 0x6C: return lfn_open();
    case 0x39: return lfn_mkdir();
    case 0x3A: return lfn_short_again(0x3A00);
    case 0x3B: return lfn_short_again(0x3B00);
    case 0x41: return lfn_delete();
    case 0x43: return lfn_attr();
    case 0x47: return lfn_getcwd();
    case 0x56: return lfn_rename();
    case 0x60: return lfn_truename();
    case 0xA6: return lfn_handle_info();
    case 0xA8: return lfn_alias();
    default: return 1; // not a function of the redirector's: DOS (or DOSLFN) answers
    }
}

// ---- installation ----

INSTALL_CODE(lfn_install) bool lfn_install(far_ptr lol, bool host_answers) {
    lfn_lol = lol;
    lfn_cds = FAR_GET(lol, list_of_lists, lol_cds);
    lfn_drives = FAR_GET(lol, list_of_lists, lol_lastdrive);
    lfn_cds_size = dos4_calls() ? sizeof(cds4_entry) : sizeof(cds_entry);
    lfn_buf1.path[0] = '\\';
    lfn_buf1.path[1] = 0;
    // A host that knows no long names answers the long form as unknown; one that does not answer
    // yet (a serial line's host started later) is not asked: its answers come with the calls.
    if (host_answers && lfn_path_req(SRV_CHKDIR | SRV_LONG, 0, 0, &lfn_buf1, 0) == ERR_INVALID_FUNCTION) {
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
