// The private control interface (INT 2Fh AH=51h) through which hostdisk steers the redirector.
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"

uint8_t enable_setting = 1;

// The deepest the own stack has ever been used: the fill pattern still stands below that point.
uint16_t stack_use() {
    uint16_t untouched = 0;
    while (untouched < STACK_SIZE && own_stack[untouched] == STACK_FILL) untouched++;
    return STACK_SIZE - untouched;
}

void ctl_dispatch() {
    uint16_t ax = frame_rd(FR_AX);
    uint16_t bx = frame_rd(FR_BX);
    switch ((uint8_t)ax) {
    case CTL_PRESENT:
        frame_wr(FR_AX, ax | 1);
        frame_wr(FR_BX, CTL_VERSION);
        break;
    case CTL_UNMAP: frame_wr(FR_BX, prefix_clear(bx)); break;
    case CTL_ENABLE:
        enable_setting = (uint8_t)bx;
        set_enabled((uint8_t)bx);
        break;
    case CTL_GETMAP: frame_wr(FR_BX, prefix_get(bx, frame_esdi())); break;
    case CTL_MAP: frame_wr(FR_BX, prefix_set(frame_esdi())); break;
    case CTL_RESET: prefix_reset(); break;
    case CTL_STATUS: frame_wr(FR_BX, enable_setting); break;
    case CTL_TRACE:
        trace_flag = (uint8_t)bx;
        msg_printf("###Stack use = %d resident size=%d\n###Tracing %s\n", stack_use(),
                   (uint16_t)(resident_paras * 16), trace_flag ? "on" : "off");
        break;
    case CTL_RESIDENT:
        // Letting go: the program that removes this copy has found no file open on its drives.
        if (bx == 1) {
            fcb_close_all();
            set_enabled(0);
        }
        frame_wr(FR_BX, psp_seg);
        break;
    default: frame_wr(FR_BX, 0xFFFF); break;
    }
}
