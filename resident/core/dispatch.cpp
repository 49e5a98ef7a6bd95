// The dispatcher behind the INT 2Fh entry: the own stack, the caller's frame, the error report
// and the handler of each redirector function.
#include "dosdefs/redir.h"
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

// The own stack comes first in the resident data and is filled in the program image, so that its
// lowest byte works as the overrun sentinel and the fill shows the high-water mark.
#define FILL4 0x55, 0x55, 0x55, 0x55
#define FILL16 FILL4, FILL4, FILL4, FILL4
#define FILL64 FILL16, FILL16, FILL16, FILL16
#define FILL256 FILL64, FILL64, FILL64, FILL64
__attribute__((section(".data.first"), aligned(4)))
uint8_t own_stack[STACK_SIZE] = {FILL256, FILL256, FILL64, FILL64, FILL64, FILL16, FILL16, FILL16};
static_assert(STACK_SIZE == 2 * 256 + 3 * 64 + 3 * 16, "the fill covers the whole stack");
// The start-up code loads its stack pointer from here; needed only before installation.
extern "C" __attribute__((section(".rodata.init.own_stack_top"), used)) uint8_t* const own_stack_top =
    own_stack + STACK_SIZE;

far_ptr cur_frame;

uint16_t frame_rd(uint16_t reg) { return far_rd16(far_add(cur_frame, reg)); }

void frame_wr(uint16_t reg, uint16_t value) { far_wr16(far_add(cur_frame, reg), value); }

void frame_ok() { frame_wr(FR_AX, 0); }

void frame_wr_dxax(const uint16_t* regs) { far_copy(far_add(cur_frame, FR_DX), far_near(regs), 8); }

far_ptr frame_esdi() { return far_make(frame_rd(FR_ES), frame_rd(FR_DI)); }

void set_error(uint16_t code) {
    if (!code) return;
    entry_vars.error_flag = 1;
    frame_wr(FR_AX, code);
}

far_ptr get_caller_stack() { return entry_vars.caller_stack; }

// The interrupt pushed IP, CS and the flags above the word that DOS pushed.
uint16_t caller_word() { return far_rd16_at<6>(get_caller_stack()); }

// The entry reads the flag at interrupt time: change it in one exchange.
uint8_t set_enabled(uint8_t value) {
    return __atomic_exchange_n(&entry_vars.enabled_flag, value, __ATOMIC_SEQ_CST);
}

void set_error_message(far_ptr text) { entry_vars.error_message = text; }

static bool stack_overrun() { return own_stack[0] != STACK_FILL; }

uint16_t dispatch(far_ptr frame) {
    if (stack_overrun()) {
        // The stack has run into memory it does not own: stop serving before anything else breaks.
        msg_printf("###Redirector: stack overrun- shutting down\n###Strike any key to continue...\n");
        key_wait();
        set_enabled(0);
        return 1;
    }
    cur_frame = frame;
    if (dos_crit_refused()) return 0;
    uint16_t ax = frame_rd(FR_AX);
    if ((ax >> 8) == CTL_MULTIPLEX) {
        ctl_dispatch();
        return 0;
    }
    // The name buffer's drive letter tells the call's drive after it, if it named one.
    path_buf1[0] = 0;
    if (dev_served((uint8_t)ax)) return 0;
    // A chain of compares with each handler inlined where it is called once: smaller, with the
    // link-time optimisation, than a table of handlers called through it (measured: 288 bytes).
    switch ((uint8_t)ax) {
    case REDIR_INSTALL_CHECK: frame_wr(FR_AX, ax | 1); break;
    case REDIR_RMDIR:
    case REDIR_SEQ_RMDIR: op_rmdir(); break;
    case REDIR_MKDIR:
    case REDIR_SEQ_MKDIR: op_mkdir(); break;
    case REDIR_CHDIR: op_chdir(); break;
    case REDIR_CLOSE: op_close(); break;
    case REDIR_READ: op_read(); break;
    case REDIR_WRITE: op_write(); break;
    case REDIR_LOCK: op_lock(); break;
    case REDIR_UNLOCK: op_unlock(); break;
    case REDIR_DISKINFO: op_diskinfo(); break;
    case REDIR_SETATTR:
    case REDIR_SEQ_SETATTR: op_setattr(); break;
    case REDIR_FILEINFO:
    case REDIR_SEQ_FILEINFO: op_fileinfo(); break;
    case REDIR_RENAME:
    case REDIR_SEQ_RENAME: op_rename(); break;
    case REDIR_DELETE:
    case REDIR_SEQ_DELETE: op_delete(); break;
    case REDIR_OPEN:
    case REDIR_SEQ_OPEN: op_open(); break;
    case REDIR_CREATE:
    case REDIR_SEQ_CREATE: op_create(); break;
    case REDIR_SEQ_FFIRST:
    case REDIR_FFIRST: op_ffirst(); break;
    case REDIR_SEQ_FNEXT:
    case REDIR_FNEXT: op_fnext(); break;
    case REDIR_PROCESS_END: op_procexit(); return 1; // DOS's own handler must see the process end too
    case REDIR_ASSIGN:
    case REDIR_PRINTER_SETUP: set_error(ERR_INVALID_FUNCTION); break;
    case REDIR_FLUSH: break;
    case REDIR_SEEK_END: op_seek_end(); break;
    // Every write is a host write already: nothing is left to commit.
    case REDIR_COMMIT: break;
    case REDIR_EXT_OPEN:
        if (!dos4_calls()) return 1; // not a call of this kernel's
        op_ext_open();
        break;
    // MS-DOS 4's extended attributes: a host file has none to get, and keeps none that are set.
    // Passed on, the call would fail, and with it COMMAND.COM's TYPE and COPY, which ask.
    case REDIR_EXT_ATTR:
        if (!dos4_calls()) return 1;
        frame_wr(FR_CX, 0);
        break;
    default: return 1; // 22h and above belong to someone else
    }
    if (!not_ready_prompt()) return 0;
    // Retry: the entry serves the call again, as it came.
    entry_vars.error_flag = 0;
    frame_wr(FR_AX, ax);
    return DISPATCH_AGAIN;
}
