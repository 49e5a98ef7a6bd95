// Find first and find next. The host does the matching and carries its search position in the
// search record; between calls that position lives only in DOS's search block, so any number
// of searches can be under way and an abandoned one costs nothing here.
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

srv_findrec find_rec;

// The directory entry of the file found, the same after find first and find next.
static void put_entry(far_ptr area, const srv_findrec* rec) {
    pack_name(path_buf2, rec->fr_name);
    path_buf2[11] = 0;
    far_copy(far_add(area, DE_NAME), far_near(path_buf2), 11);
    far_wr8(far_add(area, DE_ATTR), rec->fr_entry_attr);
    far_wr16(far_add(area, DE_TIME), rec->fr_time);
    far_wr16(far_add(area, DE_DATE), rec->fr_date);
    far_wr16(far_add(area, DE_CLUSTER), 0);
    far_wr32(far_add(area, DE_SIZE), rec->fr_size);
}

void op_ffirst() {
    far_ptr area = dos_dta();
    char* pattern = get_name1();
    if (!pattern) {
        set_error(ERR_PATH);
        return;
    }
    uint8_t attr = (uint8_t)dos_srch_attr();
    // The volume label is searched for only on its own.
    if (attr != 0x08)
        attr &= ~0x08;
    if (trace_flag)
        msg_printf("###FFIRST '%s' attr %02x\n", pattern, attr);
    srv_findrec& rec = find_rec;
    uint16_t code = srv_ffirst(pattern, attr, &rec);
    if (code) {
        if (trace_flag)
            msg_printf("###FFIRST failed %x\n", code);
        set_error(code);
        return;
    }
    far_wr8(far_add(area, SB_DRIVE), 0x80);
    far_copy(far_add(area, SB_KEY), far_near(rec.fr_template), 11);
    far_wr32(far_add(area, SB_STATE2), rec.fr_search_id);
    far_wr16(far_add(area, SB_STATE1), rec.fr_pos);
    far_wr16(far_add(area, SB_STATE3), rec.fr_check);
    far_wr8(far_add(area, SB_ATTR), attr);
    put_entry(area, &rec);
    if (trace_flag)
        msg_printf("###FFIRST got '%s'\n", path_buf2);
    frame_wr(FR_AX, 0);
}

void op_fnext() {
    far_ptr area = dos_dta();
    srv_findrec& rec = find_rec;
    // What the host does not need goes out as zeros, not as whatever the stack held.
    mem_zero(&rec, sizeof rec);
    far_copy(far_near(rec.fr_template), far_add(area, SB_KEY), 11);
    rec.fr_check = far_rd16(far_add(area, SB_STATE3));
    rec.fr_pos = far_rd16(far_add(area, SB_STATE1));
    rec.fr_search_attr = far_rd8(far_add(area, SB_ATTR));
    rec.fr_search_id = far_rd32(far_add(area, SB_STATE2));
    uint16_t code = srv_fnext(&rec);
    if (code) {
        if (trace_flag)
            msg_printf("###FFINDN failed 0x%x\n", code);
        set_error(code);
        return;
    }
    far_wr16(far_add(area, SB_STATE3), rec.fr_check);
    far_wr16(far_add(area, SB_STATE1), rec.fr_pos);
    put_entry(area, &rec);
    frame_wr(FR_AX, 0);
}
