// Open, create and close: binding DOS's file table entry to a host file and releasing it, in
// handle mode (straight to the host) and in FCB mode (through the FCB handle cache), and the
// record of where each host file stands.
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"
#include "resident/servif/servif.h"

srv_statrec stat_rec;
uint32_t posn_cache[POSN_IDS];
uint8_t posn_known[POSN_IDS / 8];

void posn_record(uint16_t fid, uint32_t posn) {
    if (fid < POSN_IDS) {
        posn_cache[fid] = posn;
        posn_known[fid >> 3] |= (uint8_t)(1 << (fid & 7));
    }
}

void posn_forget(uint16_t fid) {
    if (fid < POSN_IDS)
        posn_known[fid >> 3] &= (uint8_t)~(1 << (fid & 7));
}

static bool posn_is(uint16_t fid, uint32_t posn) {
    return fid < POSN_IDS && (posn_known[fid >> 3] & (1 << (fid & 7))) && posn_cache[fid] == posn;
}

void sft_set_posn(far_ptr sft, uint32_t posn) {
    sft_wr32(sft, SF_POSN, posn);
    posn_record(sft_rd16(sft, SF_FID), posn);
}

uint16_t posn_sync(far_ptr sft) {
    uint16_t fid = sft_rd16(sft, SF_FID);
    uint32_t want = sft_rd32(sft, SF_POSN);
    if (posn_is(fid, want))
        return 0;
    if (trace_flag)
        msg_printf("###DOS moved file ptr from %ld to %ld\n", msg_long{fid < POSN_IDS ? posn_cache[fid] : 0},
                   msg_long{want});
    uint32_t posn = want;
    uint16_t code = srv_seek(fid, &posn);
    if (code) {
        if (trace_flag)
            msg_printf("###Update seek failed %x han %x\n", code, fid);
        posn_forget(fid);
        return code;
    }
    if (posn != want)
        assert_fail(ASSERT_POSITION);
    posn_record(fid, want);
    return 0;
}

void sft_fcb_refresh(far_ptr sft) {
    if (!(sft_rd16(sft, SF_MODE) & SFT_ISFCB))
        assert_fail(ASSERT_FCB_MODE);
    sft_wr16(sft, SF_FID, fcb_find(sft_rd16(sft, SF_FCBID)));
}

// The host's pre-opened files, reachable by name when the host knows no file of that name.
static uint16_t reserved_fid(const char* name) {
    static const char* const names[3] = {"\\$$$IN.IN", "\\$$$OUT.OUT", "\\$$$ERR.ERR"};
    for (uint16_t id = 0; id < 3; id++)
        if (text_eq(name, names[id]))
            return id;
    return 0xFFFF;
}

// The fields that open and create fill alike.
static void sft_fill(far_ptr sft, const char* name, uint8_t attr, uint16_t fid) {
    sft_wr8(sft, SF_ATTR, attr);
    sft_wr16(sft, SF_DEVINFO, SF_REMOTE | SF_UNWRITTEN);
    sft_wr32(sft, SF_DEVPTR, 0);
    sft_wr16(sft, SF_FID, fid);
    sft_set_posn(sft, 0);
    pack_name(path_buf2, path_base((char*)name));
    far_copy(far_add(sft, SF_NAME), far_near(path_buf2), 11);
}

// One attempt at an open; 0 or a DOS error code.
static uint16_t open_once(far_ptr sft, char* name) {
    uint16_t mode = sft_rd16(sft, SF_MODE);
    bool fcb = (mode & SFT_ISFCB) != 0;
    srv_statrec& st = stat_rec;
    uint16_t code = srv_stat(name, &st);
    if (code) {
        if (trace_flag)
            msg_printf("###Open failed -no info\n");
        // The pre-opened host files have no FCB cache entry, so only handle-mode opens reach
        // them: an FCB-mode entry without one would be refreshed to some other file's id.
        uint16_t fid = reserved_fid(name);
        if (fid == 0xFFFF || fcb)
            return code;
        sft_fill(sft, name, 0, fid);
        sft_wr16(sft, SF_TIME, 0);
        sft_wr16(sft, SF_DATE, 0);
        sft_wr32(sft, SF_SIZE, 0);
        frame_wr(FR_AX, 0);
        return 0;
    }
    uint8_t attr = st.st_attr;
    if (attr & 0x18) {
        if (trace_flag)
            msg_printf("###Open directory-Urghh\n");
        return 5;
    }
    if ((attr & 0x01) && !(mode & SF_SHARE))
        mode |= 0x20;
    if (fcb)
        mode = (mode & ~SF_ACCESS) | 2;
    if (attr & 0x01) {
        if (fcb)
            mode &= ~SF_ACCESS;
        else if (mode & SF_ACCESS)
            code = 5;
    }
    sft_wr8(sft, SF_MODE, (uint8_t)mode);
    if (code)
        return code;
    uint16_t fid = 0;
    if (fcb) {
        uint16_t id;
        code = fcb_open(name, (uint8_t)mode, dos_pid(), &id);
        if (code)
            return code;
        sft_wr16(sft, SF_FCBID, id);
        fid = fcb_find(id);
        sft_wr16(sft, SF_OWNER, dos_pid());
    } else {
        // Marked as a handle's: the host holds the file against delete and rename while it is
        // open, which it must not do for the cache's files, kept open after DOS closed them.
        code = srv_open(name, (uint8_t)mode | SRV_OPEN_HANDLE, &fid);
        if (code)
            return code;
    }
    sft_fill(sft, name, attr, fid);
    sft_wr16(sft, SF_TIME, st.st_time);
    sft_wr16(sft, SF_DATE, st.st_date);
    sft_wr32(sft, SF_SIZE, st.st_size);
    frame_wr(FR_AX, 0);
    return 0;
}

void op_open() {
    for (;;) {
        far_ptr sft = dos_cur_sft();
        char* name = get_name1();
        if (!name) {
            set_error(ERR_PATH);
            return;
        }
        if (trace_flag)
            msg_printf("###Open %s =%s %04x sfp=%08lx\n", (sft_rd16(sft, SF_MODE) & SFT_ISFCB) ? "FCB" : "", name,
                       sft_rd16(sft, SF_MODE), msg_long{far_bits(sft)});
        uint16_t code = open_once(sft, name);
        if (trace_flag)
            msg_printf("###Open done rslt=%x handle=%x\n", code, sft_rd16(sft, SF_FID));
        if (code == 32 && sharing_prompt(path_buf1))
            continue;
        set_error(code);
        return;
    }
}

// One attempt at a create; 0 or a DOS error code.
static uint16_t create_once(far_ptr sft, char* name, uint8_t attr, bool is_new) {
    bool fcb = (sft_rd16(sft, SF_MODE) & SFT_ISFCB) != 0;
    if (attr & 0x18) {
        if (trace_flag)
            msg_printf("###Create dir attempt\n");
        return 5;
    }
    if (is_new) {
        if (srv_stat(name, &stat_rec) == 0) {
            if (trace_flag)
                msg_printf("###Create-already exists\n");
            return 80;
        }
    }
    uint16_t fid = 0;
    uint16_t code;
    if (fcb) {
        uint16_t id;
        code = fcb_create(name, attr, dos_pid(), &id);
        if (code)
            return code;
        sft_wr16(sft, SF_OWNER, dos_pid());
        sft_wr16(sft, SF_FCBID, id);
        fid = fcb_find(id);
    } else {
        code = srv_create(name, attr | SRV_OPEN_HANDLE, is_new, &fid);
        if (code)
            return code;
    }
    sft_wr8(sft, SF_MODE, (uint8_t)((sft_rd16(sft, SF_MODE) & ~SF_ACCESS) | 2));
    uint32_t now = dos_now();
    sft_fill(sft, name, attr, fid);
    sft_wr16(sft, SF_TIME, (uint16_t)now);
    sft_wr16(sft, SF_DATE, (uint16_t)(now >> 16));
    sft_wr32(sft, SF_SIZE, 0);
    return 0;
}

void op_create() {
    for (;;) {
        far_ptr sft = dos_cur_sft();
        char* name = get_name1();
        if (!name) {
            set_error(ERR_PATH);
            return;
        }
        // DOS's word: the attribute in the low byte, a non-zero high byte for "must not exist".
        uint16_t word = caller_word();
        uint8_t attr = (uint8_t)word;
        bool is_new = (word >> 8) != 0;
        if (trace_flag) {
            msg_printf("###Create %s attr=%x @%08lx'%s'\n", is_new ? "NEW" : "TRUNC", attr, msg_long{dos_caller_addr()},
                       name);
            if (sft_rd16(sft, SF_MODE) & SFT_ISFCB)
                msg_printf("###Create FCB @ %08lx \n", msg_long{far_bits(sft)});
        }
        uint16_t code = create_once(sft, name, attr, is_new);
        if (trace_flag)
            msg_printf("###Create handle = %x %s\n", sft_rd16(sft, SF_FID), code ? "FAILED" : "");
        if (code == 32 && sharing_prompt(path_buf1))
            continue;
        set_error(code);
        return;
    }
}

void op_close() {
    far_ptr sft = dos_cur_sft();
    bool fcb = (sft_rd16(sft, SF_MODE) & SFT_ISFCB) != 0;
    if (fcb) {
        sft_fcb_refresh(sft);
        if (trace_flag)
            msg_printf("###CLOSE FCB @ %08lx fid=%x ref=%x ...\n", msg_long{far_bits(sft)}, sft_rd16(sft, SF_FID),
                       sft_rd16(sft, SF_REFS));
    }
    if (trace_flag)
        msg_printf("###Close handle %x cnt=%x sfp=%08lx\n", sft_rd16(sft, SF_FID), sft_rd16(sft, SF_REFS),
                   msg_long{far_bits(sft)});
    // A close that INT 21h AH=10h did not ask for is DOS taking back an FCB table entry.
    if (fcb && (dos_call_ax() >> 8) != 0x10) {
        if (trace_flag)
            msg_printf("###FCB flush --- req %x\n", dos_call_ax());
        msg_printf("Warning: no FCBs left\n");
        msg_printf("Please change 'fcbs=...' in config.sys\n");
        msg_printf("Strike any key to continue...\n");
        key_wait();
    }
    uint16_t fid = sft_rd16(sft, SF_FID);
    if (fcb || !(sft_rd16(sft, SF_DEVINFO) & SF_UNWRITTEN)) {
        srv_truncate(fid, sft_rd32(sft, SF_SIZE));
        srv_settime(fid, sft_rd16(sft, SF_DATE), sft_rd16(sft, SF_TIME));
    }
    uint16_t refs = sft_rd16(sft, SF_REFS) - 1;
    sft_wr16(sft, SF_REFS, refs);
    if (refs)
        return;
    if (fcb)
        fcb_release(sft_rd16(sft, SF_FCBID));
    else
        set_error(srv_close(fid));
}
