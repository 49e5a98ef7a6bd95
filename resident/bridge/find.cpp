// Find first and find next. The host does the matching and carries its search position in the
// search record; between calls that position lives only in DOS's search block, so any number
// of searches can be under way and an abandoned one costs nothing here.
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

// The directory entry of the file found and the search position, the same after find first and
// find next; the call succeeded.
static void put_entry(far_ptr area, const srv_findrec* rec) {
    srch_put(area, sb_state1, rec->fr_pos);
    srch_put(area, sb_state3, rec->fr_check);
    pack_name(path_buf2, rec->fr_name);
    path_buf2[11] = 0;
    far_copy(FAR_AT(area, find_area, fa_dirent.de_name), far_near(path_buf2), 11);
    dirent_put(area, de_attr, rec->fr_entry_attr);
    dirent_put(area, de_time, rec->fr_time);
    dirent_put(area, de_date, rec->fr_date);
    dirent_put(area, de_cluster, 0);
    dirent_put(area, de_size, rec->fr_size);
    frame_ok();
}

void op_ffirst() {
    far_ptr area = dos_dta();
    char* pattern = get_name1();
    if (!pattern) {
        set_error(ERR_PATH_NOT_FOUND);
        return;
    }
    uint8_t attr = (uint8_t)dos_srch_attr();
    // The volume label is searched for only on its own.
    if (attr != ATTR_VOLUME) attr &= ~ATTR_VOLUME;
    TRACE("FFIRST '%s' attr %02x\n", pattern, attr);
    srv_findrec& rec = find_rec;
    uint16_t code = dev_find(pattern, &rec);
    if (code == DEV_NONE) code = srv_ffirst(pattern, attr, &rec);
    if (code) {
        TRACE("FFIRST failed %x\n", code);
        set_error(code);
        return;
    }
    srch_put(area, sb_drive, SRCH_REMOTE);
    far_copy(FAR_AT(area, srch_block, sb_key), far_near(rec.fr_template), 11);
    srch_put(area, sb_state2, rec.fr_search_id);
    srch_put(area, sb_attr, attr);
    put_entry(area, &rec);
    TRACE("FFIRST got '%s'\n", path_buf2);
}

void op_fnext() {
    far_ptr area = dos_dta();
    srv_findrec& rec = find_rec;
    // What the host does not need goes out as zeros, not as whatever the stack held.
    mem_zero(&rec, sizeof rec);
    far_copy(far_near(rec.fr_template), FAR_AT(area, srch_block, sb_key), 11);
    rec.fr_check = srch_get(area, sb_state3);
    rec.fr_pos = srch_get(area, sb_state1);
    rec.fr_search_attr = srch_get(area, sb_attr);
    rec.fr_search_id = srch_get(area, sb_state2);
    uint16_t code = srv_fnext(&rec);
    if (code) {
        TRACE("FFINDN failed 0x%x\n", code);
        set_error(code);
        return;
    }
    put_entry(area, &rec);
}
