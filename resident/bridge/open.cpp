// Open, create and close: binding DOS's file table entry to a host file and releasing it, in
// handle mode (straight to the host) and in FCB mode (through the FCB handle cache), and the
// record of where each host file stands.
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"
#include "resident/servif/servif.h"

srv_records reply_recs;
uint32_t posn_cache[POSN_IDS];
uint8_t posn_known[POSN_IDS / 8];

void posn_record(uint16_t fid, uint32_t posn) {
    if (fid < POSN_IDS) {
        posn_cache[fid] = posn;
        posn_known[fid >> 3] |= (uint8_t)(1 << (fid & 7));
    }
}

void posn_forget(uint16_t fid) {
    if (fid < POSN_IDS) posn_known[fid >> 3] &= (uint8_t) ~(1 << (fid & 7));
}

static bool posn_is(uint16_t fid, uint32_t posn) {
    return fid < POSN_IDS && (posn_known[fid >> 3] & (1 << (fid & 7))) && posn_cache[fid] == posn;
}

void sft_set_posn(far_ptr sft, uint32_t posn) {
    sft_put(sft, sf_posn, posn);
    posn_record(sft_get(sft, sf_fid), posn);
}

uint16_t posn_sync(far_ptr sft) {
    uint16_t fid = sft_get(sft, sf_fid);
    uint32_t want = sft_get(sft, sf_posn);
    if (posn_is(fid, want)) return 0;
    TRACE("DOS moved file ptr from %ld to %ld\n", msg_long{fid < POSN_IDS ? posn_cache[fid] : 0},
          msg_long{want});
    uint32_t posn = want;
    uint16_t code = srv_seek(fid, &posn);
    if (code) {
        TRACE("Update seek failed %x han %x\n", code, fid);
        posn_forget(fid);
        return code;
    }
    if (posn != want) assert_fail(ASSERT_POSITION);
    posn_record(fid, want);
    return 0;
}

void sft_fcb_refresh(far_ptr sft) {
    if (!(sft_get(sft, sf_mode) & SFT_ISFCB)) assert_fail(ASSERT_FCB_MODE);
    sft_put(sft, sf_fid, fcb_find(sft_get(sft, sf_fcbid)));
}

// The host's pre-opened files, reachable by name when the host knows no file of that name.
static uint16_t reserved_fid(const char* name) {
    static const char* const names[3] = {"\\$$$IN.IN", "\\$$$OUT.OUT", "\\$$$ERR.ERR"};
    for (uint16_t id = 0; id < 3; id++)
        if (text_eq(name, names[id])) return id;
    return 0xFFFF;
}

// The drive of the name that get_name1 read, 0 for A: (DOS gives it canonical, "D:\..."; a name
// of no drive, \\SERVER\..., has moved to the front of the buffer: 0).
static uint8_t name_drive() { return path_buf1[1] == ':' ? (uint8_t)((path_buf1[0] - 1) & 0x1F) : 0; }

// The fields that open and create fill alike; the attribute, time, date and size are those in
// stat_rec.
static void sft_fill(far_ptr sft, const char* name, uint16_t fid) {
    const srv_statrec& st = stat_rec;
    sft_put(sft, sf_attr, st.st_attr);
    // A network file's flags: remote, not written, and its drive in bits 0-5, as a file of the
    // kernel's own drive has it (4400h of a file on B: gives 0041h; MS-DOS 4.00, FreeDOS 2046
    // and Enhanced DR-DOS show only this low byte).
    sft_put(sft, sf_devinfo, (uint16_t)(SF_REMOTE | SF_UNWRITTEN | SF_CLEAN | name_drive()));
    sft_put(sft, sf_devptr, far_make(0, 0));
    sft_put(sft, sf_fid, fid);
    sft_set_posn(sft, 0);
    pack_name(path_buf2, path_base((char*)name));
    far_copy(FAR_AT(sft, sft_entry, sf_name), far_near(path_buf2), 11);
    sft_put(sft, sf_time, st.st_time);
    sft_put(sft, sf_date, st.st_date);
    sft_put(sft, sf_size, st.st_size);
}

void sft_fill_new(far_ptr sft, const char* name, uint16_t fid, uint8_t attr) {
    uint32_t now = dos_now();
    srv_statrec& st = stat_rec;
    st.st_attr = attr;
    st.st_time = (uint16_t)now;
    st.st_date = (uint16_t)(now >> 16);
    st.st_size = 0;
    sft_fill(sft, name, fid);
}

// One attempt at an open; 0 or a DOS error code.
static uint16_t open_once(far_ptr sft, char* name) {
    uint16_t mode = sft_get(sft, sf_mode);
    bool fcb = (mode & SFT_ISFCB) != 0;
    srv_statrec& st = stat_rec;
    uint16_t code = srv_stat(name, &st);
    if (code) {
        TRACE("Open failed -no info\n");
        // The pre-opened host files have no FCB cache entry, so only handle-mode opens reach
        // them: an FCB-mode entry without one would be refreshed to some other file's id.
        uint16_t fid = reserved_fid(name);
        if (fid == 0xFFFF || fcb) return code;
        // Nothing is known of them: no attribute, time, date or size.
        mem_zero(&st, sizeof st);
        sft_fill(sft, name, fid);
        frame_ok();
        return 0;
    }
    uint8_t attr = st.st_attr;
    if (attr & (ATTR_VOLUME | ATTR_DIRECTORY)) {
        TRACE("Open directory-Urghh\n");
        return ERR_ACCESS_DENIED;
    }
    if ((attr & ATTR_READONLY) && !(mode & SF_SHARE)) mode |= SF_DENY_WRITE;
    if (fcb) mode = (mode & ~SF_ACCESS) | SF_RDWR;
    if (attr & ATTR_READONLY) {
        if (fcb)
            mode &= ~SF_ACCESS;
        else if (mode & SF_ACCESS)
            code = ERR_ACCESS_DENIED;
    }
    // A byte write into the word: only the low byte of sf_mode is the redirector's to change,
    // the high byte holds DOS's SFT_ISFCB.
    far_wr8(FAR_AT(sft, sft_entry, sf_mode), (uint8_t)mode);
    if (code) return code;
    uint16_t fid = 0;
    if (fcb) {
        uint16_t id;
        code = fcb_open(name, (uint8_t)mode, dos_pid(), &id);
        // A host that will not write the file (a read-only export) still lets an FCB read it,
        // as a read-only file does.
        if (code == ERR_ACCESS_DENIED && (mode & SF_ACCESS)) {
            mode &= ~SF_ACCESS;
            far_wr8(FAR_AT(sft, sft_entry, sf_mode), (uint8_t)mode); // the low byte, as above
            code = fcb_open(name, (uint8_t)mode, dos_pid(), &id);
        }
        if (code) return code;
        sft_put(sft, sf_fcbid, id);
        fid = fcb_find(id);
        sft_put(sft, sf_owner, dos_pid());
    } else {
        // Marked as a handle's: the host holds the file against delete and rename while it is
        // open, which it must not do for the cache's files, kept open after DOS closed them.
        code = srv_open(name, (uint8_t)mode | SRV_OPEN_HANDLE, &fid);
        if (code) return code;
    }
    sft_fill(sft, name, fid);
    frame_ok();
    return 0;
}

// The end of an open or create: an entry it could not bind is given back. Enhanced DR-DOS marks
// the entry busy (handle count FFFFh) for the call and leaves it so when the redirector fails:
// the entry stays taken from every other process, which can then open one file fewer (after a
// TYPE NOSUCH.TXT > ERR.TXT on D:). The other kernels free it themselves.
static void open_done(uint16_t code) {
    if (!code) return;
    set_error(code);
    far_ptr sft = dos_cur_sft();
    if (sft_get(sft, sf_refs) == 0xFFFF) sft_put(sft, sf_refs, 0);
}

void op_open() {
    for (;;) {
        far_ptr sft = dos_cur_sft();
        char* name = get_name1();
        if (!name) {
            set_error(ERR_PATH_NOT_FOUND);
            return;
        }
        TRACE("Open %s =%s %04x sfp=%08lx\n", (sft_get(sft, sf_mode) & SFT_ISFCB) ? "FCB" : "", name,
              sft_get(sft, sf_mode), msg_long{far_bits(sft)});
        uint16_t code = open_once(sft, name);
        TRACE("Open done rslt=%x handle=%x\n", code, sft_get(sft, sf_fid));
        if (code == ERR_SHARING && sharing_prompt(path_buf1)) continue;
        open_done(code);
        return;
    }
}

// One attempt at a create; 0 or a DOS error code.
static uint16_t create_once(far_ptr sft, char* name, uint8_t attr, bool is_new) {
    bool fcb = (sft_get(sft, sf_mode) & SFT_ISFCB) != 0;
    if (attr & (ATTR_VOLUME | ATTR_DIRECTORY)) {
        TRACE("Create dir attempt\n");
        return ERR_ACCESS_DENIED;
    }
    if (is_new) {
        if (srv_stat(name, &stat_rec) == 0) {
            TRACE("Create-already exists\n");
            return ERR_FILE_EXISTS;
        }
    }
    uint16_t fid = 0;
    uint16_t code;
    if (fcb) {
        uint16_t id;
        code = fcb_create(name, attr, dos_pid(), &id);
        if (code) return code;
        sft_put(sft, sf_owner, dos_pid());
        sft_put(sft, sf_fcbid, id);
        fid = fcb_find(id);
    } else {
        code = srv_create(name, attr | SRV_OPEN_HANDLE, is_new, &fid);
        if (code) return code;
    }
    // Only the low byte of sf_mode, as for an open.
    far_wr8(FAR_AT(sft, sft_entry, sf_mode), (uint8_t)((sft_get(sft, sf_mode) & ~SF_ACCESS) | SF_RDWR));
    sft_fill_new(sft, name, fid, attr);
    return 0;
}

void op_create() {
    for (;;) {
        far_ptr sft = dos_cur_sft();
        char* name = get_name1();
        if (!name) {
            set_error(ERR_PATH_NOT_FOUND);
            return;
        }
        // DOS's word: the attribute in the low byte, a non-zero high byte for "must not exist".
        uint16_t word = caller_word();
        uint8_t attr = (uint8_t)word;
        bool is_new = (word >> 8) != 0;
        TRACE("Create %s attr=%x @%08lx'%s'\n", is_new ? "NEW" : "TRUNC", attr, msg_long{dos_caller_addr()},
              name);
        if (sft_get(sft, sf_mode) & SFT_ISFCB) TRACE("Create FCB @ %08lx \n", msg_long{far_bits(sft)});
        uint16_t code = create_once(sft, name, attr, is_new);
        TRACE("Create handle = %x %s\n", sft_get(sft, sf_fid), code ? "FAILED" : "");
        if (code == ERR_SHARING && sharing_prompt(path_buf1)) continue;
        open_done(code);
        return;
    }
}

// INT 21h AH=6Ch on DOS 4.0 and later: the action says whether an existing file is opened or
// replaced and whether a missing one is created. Served by the open and the create above, with
// the call's mode in the entry's low byte, as an open finds it, and what is done in CX.
void op_ext_open() {
    for (;;) {
        far_ptr sft = dos_cur_sft();
        char* name = get_name1();
        if (!name) {
            set_error(ERR_PATH_NOT_FOUND);
            return;
        }
        far_ptr ext = DOS_BASE(ext_action);
        uint16_t action = DOS_GET_IN(ext, ext_action);
        uint8_t attr = (uint8_t)DOS_GET_IN(ext, ext_attr);
        far_wr8(FAR_AT(sft, sft_entry, sf_mode),
                (uint8_t)DOS_GET_IN(ext, ext_mode)); // the low byte, as an open
        uint16_t code = srv_stat(name, &stat_rec);
        // The action's nibble for the case met: 0 fail, 1 open or create, 2 replace.
        uint16_t todo = code ? (action & EXT_IF_MISSING) >> 4 : action & EXT_IF_EXISTS;
        dos_ext_action(code ? EXT_CREATED : todo == 1 ? EXT_OPENED : EXT_REPLACED);
        if (todo == 1 && !code)
            code = open_once(sft, name);
        else if (todo == 1 || (todo == 2 && !code))
            code = create_once(sft, name, attr, code != 0);
        else // the host's answer stands for a missing file
            code = !code && !todo ? ERR_FILE_EXISTS : todo ? ERR_INVALID_FUNCTION : code;
        if (code == ERR_SHARING && sharing_prompt(path_buf1)) continue;
        open_done(code);
        return;
    }
}

void op_close() {
    far_ptr sft = dos_cur_sft();
    bool fcb = (sft_get(sft, sf_mode) & SFT_ISFCB) != 0;
    uint8_t call_ah = (uint8_t)(dos_call_ax() >> 8);
    // FreeDOS closes an ended program's FCBs after telling of its end (1122h), whose eulogy has
    // given their cached files back already: the entry only loses its reference.
    if (fcb && (call_ah == 0x4C || call_ah == 0x00)) {
        sft_put(sft, sf_refs, sft_get(sft, sf_refs) - 1);
        return;
    }
    if (fcb) {
        sft_fcb_refresh(sft);
        TRACE("CLOSE FCB @ %08lx fid=%x ref=%x ...\n", msg_long{far_bits(sft)}, sft_get(sft, sf_fid),
              sft_get(sft, sf_refs));
    }
    TRACE("Close handle %x cnt=%x sfp=%08lx\n", sft_get(sft, sf_fid), sft_get(sft, sf_refs),
          msg_long{far_bits(sft)});
    // A close that INT 21h AH=10h did not ask for is DOS taking back an FCB table entry.
    if (fcb && call_ah != 0x10) {
        TRACE("FCB flush --- req %x\n", dos_call_ax());
        msg_printf("Warning: no FCBs left\nPlease change 'fcbs=...' in config.sys\n");
        msg_printf("Strike any key to continue...\n");
        key_wait();
    }
    uint16_t fid = sft_get(sft, sf_fid);
    if (fcb || (sft_get(sft, sf_devinfo) & (SF_UNWRITTEN | SF_CLEAN)) != (SF_UNWRITTEN | SF_CLEAN)) {
        srv_truncate(fid, sft_get(sft, sf_size));
        srv_settime(fid, sft_get(sft, sf_date), sft_get(sft, sf_time));
    }
    uint16_t refs = sft_get(sft, sf_refs) - 1;
    sft_put(sft, sf_refs, refs);
    if (refs) return;
    if (fcb)
        fcb_release(sft_get(sft, sf_fcbid));
    else
        set_error(srv_close(fid));
}
