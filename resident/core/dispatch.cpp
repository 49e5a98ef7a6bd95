// The dispatcher behind the INT 2Fh entry: the own stack, the caller's frame, the error report
// and the table of redirector functions.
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

static void op_install_check() { frame_wr(FR_AX, frame_rd(FR_AX) | 1); }
static void op_unsupported() { set_error(ERR_INVALID_FUNCTION); }
static void op_flush() {}

// The handler of each redirector function, by its number: smaller than a chain of compares.
// Where code addresses are 16-bit offsets, this table of full pointers is needed only until
// installation, which keeps each one's offset in handler_at: two resident bytes an entry.
#ifdef PLAT_NEAR_CODE
#define HANDLERS_PLACE __attribute__((section(".rodata.init.handlers")))
#else
#define HANDLERS_PLACE
#endif
typedef void (*handler_fn)();
static const handler_fn handlers[] HANDLERS_PLACE = {
    op_install_check, // REDIR_INSTALL_CHECK
    op_rmdir,         // REDIR_RMDIR
    op_rmdir,         // REDIR_SEQ_RMDIR
    op_mkdir,         // REDIR_MKDIR
    op_mkdir,         // REDIR_SEQ_MKDIR
    op_chdir,         // REDIR_CHDIR
    op_close,         // REDIR_CLOSE
    nullptr,          // REDIR_COMMIT: answered above
    op_read,          // REDIR_READ
    op_write,         // REDIR_WRITE
    op_lock,          // REDIR_LOCK
    op_unlock,        // REDIR_UNLOCK
    op_diskinfo,      // REDIR_DISKINFO
    op_setattr,       // REDIR_SETATTR
    op_setattr,       // REDIR_SEQ_SETATTR
    op_fileinfo,      // REDIR_FILEINFO
    op_fileinfo,      // REDIR_SEQ_FILEINFO
    op_rename,        // REDIR_RENAME
    op_rename,        // REDIR_SEQ_RENAME
    op_delete,        // REDIR_DELETE
    op_delete,        // REDIR_SEQ_DELETE
    op_open,          // REDIR_OPEN
    op_open,          // REDIR_SEQ_OPEN
    op_create,        // REDIR_CREATE
    op_create,        // REDIR_SEQ_CREATE
    op_ffirst,        // REDIR_SEQ_FFIRST
    op_fnext,         // REDIR_SEQ_FNEXT
    op_ffirst,        // REDIR_FFIRST
    op_fnext,         // REDIR_FNEXT
    nullptr,          // REDIR_PROCESS_END: answered above
    op_unsupported,   // REDIR_ASSIGN
    op_unsupported,   // REDIR_PRINTER_SETUP
    op_flush,         // REDIR_FLUSH
    op_seek_end,      // REDIR_SEEK_END
};
const uint16_t HANDLERS = sizeof handlers / sizeof handlers[0];
static_assert(HANDLERS == REDIR_SEEK_END + 1, "one handler for each function number");

#ifdef PLAT_NEAR_CODE
static uint16_t handler_at[HANDLERS];

INSTALL_CODE(dispatch_init) void dispatch_init() {
    for (uint16_t i = 0; i < HANDLERS; i++) handler_at[i] = (uint16_t)(uintptr_t)handlers[i];
}

static handler_fn handler_of(uint8_t fn) { return (handler_fn)(uintptr_t)handler_at[fn]; }
#else
void dispatch_init() {}

static handler_fn handler_of(uint8_t fn) { return handlers[fn]; }
#endif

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
    uint8_t fn = (uint8_t)ax;
    if (fn >= HANDLERS) return 1; // 22h and above belong to someone else
    if (fn == REDIR_COMMIT) {
        msg_printf("###Bridge %04x commit\n", ax);
        return 1;
    }
    if (fn == REDIR_PROCESS_END) {
        op_procexit();
        return 1; // DOS's own handler must see the process end too
    }
    handler_of(fn)();
    return 0;
}
