// The dispatcher behind the INT 2Fh entry: the own stack, the caller's frame, the error report
// and the table of redirector functions.
#include "resident/core/core.h"
#include "resident/bridge/bridge.h"
#include "resident/servif/servif.h"

// The own stack comes first in the resident data and is filled in the program image, so that its
// lowest byte works as the overrun sentinel and the fill shows the high-water mark.
#define FILL4 0x55, 0x55, 0x55, 0x55
#define FILL16 FILL4, FILL4, FILL4, FILL4
#define FILL64 FILL16, FILL16, FILL16, FILL16
#define FILL256 FILL64, FILL64, FILL64, FILL64
__attribute__((section(".data.first"), aligned(4))) uint8_t own_stack[STACK_SIZE] = {
    FILL256, FILL256, FILL64, FILL64, FILL64, FILL16, FILL16, FILL16
};
static_assert(STACK_SIZE == 2 * 256 + 3 * 64 + 3 * 16, "the fill covers the whole stack");
// The start-up code loads its stack pointer from here; needed only before installation.
extern "C" __attribute__((section(".rodata.init.own_stack_top"), used)) uint8_t* const own_stack_top =
    own_stack + STACK_SIZE;

far_ptr cur_frame;

uint16_t frame_rd(uint16_t reg)
{
    return far_rd16(far_add(cur_frame, reg));
}

void frame_wr(uint16_t reg, uint16_t value)
{
    far_wr16(far_add(cur_frame, reg), value);
}

far_ptr frame_esdi()
{
    return far_make(frame_rd(FR_ES), frame_rd(FR_DI));
}

void set_error(uint16_t code)
{
    if (!code)
        return;
    entry_vars.error_flag = 1;
    frame_wr(FR_AX, code);
}

far_ptr get_caller_stack()
{
    return entry_vars.caller_stack;
}

// The interrupt pushed IP, CS and the flags above the word that DOS pushed.
uint16_t caller_word()
{
    return far_rd16(far_add(get_caller_stack(), 6));
}

// The entry reads the flag at interrupt time: change it in one exchange.
uint8_t set_enabled(uint8_t value)
{
    return __atomic_exchange_n(&entry_vars.enabled_flag, value, __ATOMIC_SEQ_CST);
}

void set_error_message(far_ptr text)
{
    entry_vars.error_message = text;
}

const char* const func_names[39] = {
    "NONE", "rmdir", "SEQ rmdir", "mkdir", "SEQ mkdir", "chdir", "close", "commit",
    "read", "write", "lock", "unlock", "diskinfo", "set attr", "SEQ set attr", "file info",
    "SEQ file info", "rename", "SEQ rename", "delete", "SEQ delete", "open", "SEQ open", "create",
    "SEQ create", "SEQ ffirst", "SEQ fnext", "ffirst", "fnext", "abort", "assign",
    "set printer string", "buf flush", "buf write", "reset env", "spool check", "spool close",
    "spool OPER", "spool echo check"
};

static bool stack_overrun()
{
    return own_stack[0] != STACK_FILL;
}

uint16_t dispatch(far_ptr frame)
{
    if (stack_overrun()) {
        // The stack has run into memory it does not own: stop serving before anything else breaks.
        msg_printf("###Redirector: stack overrun- shutting down\n");
        msg_printf("###Strike any key to continue...\n");
        key_wait();
        set_enabled(0);
        return 1;
    }
    cur_frame = frame;
    if (dos_crit_refused())
        return 0;
    uint16_t ax = frame_rd(FR_AX);
    if ((ax >> 8) == CTL_MULTIPLEX) {
        ctl_dispatch();
        return 0;
    }
    uint8_t fn = (uint8_t)ax;
    switch (fn) {
    case 0x00: frame_wr(FR_AX, ax | 1); break;
    case 0x01:
    case 0x02: op_dir(srv_rmdir, "RMDIR"); break;
    case 0x03:
    case 0x04: op_mkdir(); break;
    case 0x05: op_dir(srv_chkdir, "CHKDIR"); break;
    case 0x06: op_close(); break;
    case 0x08: op_read(); break;
    case 0x09: op_write(); break;
    case 0x0A: op_lock(1); break;
    case 0x0B: op_lock(0); break;
    case 0x0C: op_diskinfo(); break;
    case 0x0D:
    case 0x0E: op_setattr(); break;
    case 0x0F:
    case 0x10: op_fileinfo(); break;
    case 0x11:
    case 0x12: op_rename(); break;
    case 0x13:
    case 0x14: op_delete(); break;
    case 0x15:
    case 0x16: op_open(); break;
    case 0x17:
    case 0x18: op_create(); break;
    case 0x19:
    case 0x1B: op_ffirst(); break;
    case 0x1A:
    case 0x1C: op_fnext(); break;
    case 0x1D: op_procexit(); return 1;     // DOS's own handler must see the process end too
    case 0x1E:
    case 0x1F: set_error(1); break;
    case 0x20: break;
    case 0x21: op_seek_end(); break;
    case 0x07:
        msg_printf("###Bridge %04x %s\n", ax, func_names[fn]);
        return 1;
    default:
        return 1;                           // 22h and above belong to someone else
    }
    return 0;
}
