#include "tests/fuzz/bridge_pc.h"

#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"

namespace fuzz {

void bridge_reset(pc& m, uint16_t area_off) {
    m.poke(DOS_SEG, 0, DOS_DATA_MAGIC);
    m.wr16(DOS_SEG, DOS_NAME1, NAME1_OFF);
    m.wr16(DOS_SEG, DOS_NAME2, NAME2_OFF);
    m.wr16(DOS_SEG, DOS_DTA, area_off);
    m.wr16(DOS_SEG, DOS_DTA + 2, AREA_SEG);
    m.wr16(DOS_SEG, DOS_CUR_SFT, SFT_OFF);
    m.wr16(DOS_SEG, DOS_CUR_SFT + 2, SFT_SEG);
    m.wr16(DOS_SEG, DOS_USER_REGS, STACK_SP - 0x100);
    m.wr16(DOS_SEG, DOS_USER_REGS + 2, STACK_SEG);
    m.wr16(DOS_SEG, DOS_PID, PID);
    m.wr16(DOS_SEG, DOS_CALL_AX, 0x3D02);

    dos_seg = DOS_SEG;
    dos_layout_use(&LAYOUT3, 0);
    trace_flag = 0;
    quiet_flag = 0;
    out_sink = bios_sink;
    prefix_reset();
    fcb_init();
    for (uint16_t i = 0; i < POSN_IDS; i++) posn_cache[i] = 0;
    for (uint16_t i = 0; i < POSN_IDS / 8; i++) posn_known[i] = 0;
    enable_setting = 1;
    entry_vars.busy_count = 0;
    entry_vars.error_flag = 0;
    entry_vars.enabled_flag = 1;
    entry_vars.prev_int2f = far_make(PREV_CS, PREV_IP);
    if (!m.trap_fn) int2f_entry();
}

std::vector<span> dos_error_fields() {
    return {{DOS_SEG, DOS_ERR_LOCUS, DOS_ERR_CLASS - DOS_ERR_LOCUS + 1}, {DOS_SEG, DOS_ERR_ALLOW, 1}};
}

std::string input_text(pc& m, size_t max, bool* terminated) {
    uint8_t b = m.in.u8();
    std::string s((b & 0x7F) % (max + 1), '\0');
    size_t got = m.in.take(reinterpret_cast<uint8_t*>(s.data()), s.size());
    s.resize(got);
    *terminated = !(b & 0x80);
    return s;
}

} // namespace fuzz
