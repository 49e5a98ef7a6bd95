// The DOS kernel fields the file operations read and write, and the services built on DOS
// internals: the date and time, the critical-error prompt, the sharing-violation report.
// Every field is read at the moment of use: DOS changes them from call to call.
#include "dosdefs/redir.h"
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"

uint8_t quiet_flag;
// The sharing-violation report: its head stands there from the start, each name goes in after it.
#define SHARE_HEAD "Sharing Violation: "
char share_msg[80] = SHARE_HEAD;
const uint16_t SHARE_HEAD_LEN = sizeof SHARE_HEAD - 1;

far_ptr dos_dta() { return DOS_GET(dta); }
uint16_t dos_pid() { return DOS_GET(pid); }
far_ptr dos_cur_sft() { return DOS_GET(cur_sft); }

void dos_ext_action(uint16_t action) {
    frame_wr(FR_CX, action);
    far_wr16_at<DOS_UREGS_CX>(DOS_GET(user_regs), action);
}

// Date in the high half, time in the low half.
uint32_t dos_now() { return mux_now_on(get_caller_stack()); }

// What an outstanding critical-error prompt must give back to the interrupted call. While DOS
// runs its critical-error handler, busy_count is one lower, so a redirector call that arrives
// meanwhile (the process end of an aborted program, for one) is served. That call comes in
// through the entry like any other: it would save its own caller's stack over caller_stack,
// point cur_frame at its own frame, reset error_flag, and build its frame at the top of the own
// stack, where the interrupted call's frames still live. So for the length of the prompt the
// entry starts calls below the interrupted call's stack, and the rest is put back afterwards.
// A call nested in the prompt may raise a prompt of its own, so the prompts outstanding form a
// stack. Two levels are kept: calls nested in a second prompt are refused (with the own stack
// lowered twice there would be no room for them anyway).
struct crit_level {
    uint16_t pid;      // the process whose call raised it
    uint16_t room;     // own stack left under where calls now start
    far_ptr before;    // where calls started before it was raised
    far_ptr dos_stack; // DOS's stack when it was raised
};
const uint8_t CRIT_LEVELS = 2;
static crit_level crit_levels[CRIT_LEVELS];
static uint8_t crit_depth; // prompts outstanding (or abandoned, not noticed yet)

// What a call may need of the own stack: the deepest single call measured (272 bytes, every
// function traced to the host) with room for a real BIOS's interrupt handlers, rounded up. A call
// nested in a prompt with less room under it is refused rather than served over the data that
// lies below the stack.
const uint16_t CALL_ROOM = 384;
const uint8_t CRIT_FAIL = 3;

// The interrupted call reaches deepest inside the platform's critical-error call, below this
// file's frames, before that call moves to DOS's stack. A call of the same shape, made at the
// same point, shows where that frame lies: nested calls start CRIT_GAP bytes below it, room
// for the registers and words the platform call saves there (20 bytes with either compiler).
__attribute__((noinline)) uintptr_t crit_probe(far_ptr, uint16_t, uint16_t) {
    return (uintptr_t)__builtin_frame_address(0);
}
const uint16_t CRIT_GAP = 32;

static crit_level& crit_inner() { return crit_levels[crit_depth - 1]; }

// The innermost prompt is over for good: calls start where they started before it.
static void crit_pop() {
    entry_vars.own_stack = crit_inner().before;
    crit_depth--;
}

// When the user aborts the program, DOS ends it without ever returning from the prompt. A call
// that arrives from DOS's stack unwound past the point where a prompt was raised shows that the
// interrupted call is gone. Calls nested inside an outstanding prompt come from deeper down, or
// from another stack altogether (a program's or an interrupt handler's, while the prompt waits
// for its key): those say nothing about the interrupted call, which may yet be resumed.
static void crit_check(far_ptr caller) {
    while (crit_depth) {
        uint32_t now = far_bits(caller), then = far_bits(crit_inner().dos_stack);
        if ((now >> 16) != (then >> 16) || (uint16_t)now < (uint16_t)then) return;
        crit_pop();
    }
}

// A process end means that every call the ending process had interrupted is dead, whatever
// stack the end arrives on: DOS may send it from deeper down the stack of the aborted call.
void dos_crit_abandon() {
    uint16_t pid = dos_pid();
    while (crit_depth && crit_inner().pid == pid) crit_pop();
    crit_check(get_caller_stack());
}

bool dos_crit_refused() {
    bool refused = crit_depth && (crit_depth == CRIT_LEVELS || crit_inner().room < CALL_ROOM);
    if (refused) {
        if (frame_rd(FR_AX) == (0x1100 | REDIR_PROCESS_END)) // refused too: still ends the calls
            dos_crit_abandon();
        set_error(ERR_NO_MEMORY);
    }
    return refused;
}

uint8_t dos_crit_error(uint16_t ax, uint16_t code) {
    far_ptr saved_caller = entry_vars.caller_stack;
    crit_check(saved_caller);
    if (crit_depth == CRIT_LEVELS) // not reached: calls nested that deep are refused
        return CRIT_FAIL;
    far_ptr saved_frame = cur_frame;
    uint8_t saved_error = entry_vars.error_flag;
    uint8_t saved_depth = crit_depth;
    far_ptr saved_own = entry_vars.own_stack;
    crit_level& level = crit_levels[crit_depth++];
    level.pid = dos_pid();
    level.before = saved_own;
    level.dos_stack = saved_caller;
    // Nested calls start on a word boundary the entry can load into ESP, with the room left
    // under them known when the probe lies on the own stack at all (the native build serves
    // calls on the host's stack, which leaves any room).
    uintptr_t low = crit_probe(saved_caller, ax, code);
    uint16_t below = (uint16_t)(CRIT_GAP + (low & 3));
    entry_vars.own_stack = far_add(far_near((const void*)low), (uint16_t)(0u - below));
    uintptr_t used = low - (uintptr_t)own_stack;
    level.room = used < STACK_SIZE ? (uint16_t)(used - below) : 0xFFFF;

    entry_vars.busy_count--;
    uint8_t action = mux_crit_on(saved_caller, ax, code);
    entry_vars.busy_count++;

    entry_vars.own_stack = saved_own;
    crit_depth = saved_depth;
    entry_vars.caller_stack = saved_caller;
    cur_frame = saved_frame;
    entry_vars.error_flag = saved_error;
    return action;
}

uint8_t not_ready_prompts;

// The drive number of a name that begins with its drive letter, else 0xFF.
static uint8_t name_drive(const char* name) {
    return name[1] == ':' ? (uint8_t)((text_lower(name[0]) - 'a') & 0x1F) : 0xFF;
}

bool not_ready_prompt() {
    uint8_t drive = name_drive(path_buf1);
    if (!not_ready_prompts || !entry_vars.error_flag || frame_rd(FR_AX) != ERR_NOT_READY || drive == 0xFF)
        return false;
    // Retry and Fail allowed, a read in the data area of the drive; 02h, drive not ready.
    uint8_t action = dos_crit_error((uint16_t)(0x1E00 | drive), 0x02);
    if (action == 1) return true;
    frame_wr(FR_AX, ERR_FAIL_I24);
    return false;
}

bool sharing_prompt(const char* name) {
    if (quiet_flag) return false;
    text_copy(share_msg + SHARE_HEAD_LEN, name, sizeof share_msg - 1 - SHARE_HEAD_LEN);
    set_error_message(far_near(share_msg));
    far_ptr err = DOS_BASE(err_locus);
    DOS_PUT_IN(err, err_locus, 3);
    DOS_PUT_IN(err, err_action, 2);
    DOS_PUT_IN(err, err_class, 2);
    // The low byte of the error code word alone: its high byte stays as DOS left it.
    far_wr8_at<DOS_FROM(err_code)>(err, SHARE_TEXT_CODE);
    DOS_PUT(err_allow, 0x18);
    // Retry and Fail allowed, a disk error in the DOS area, on the drive the name begins with (AL,
    // which FreeCOM and Enhanced DR-DOS's shell show: drive A: before); error code 2.
    uint8_t drive = name_drive(name);
    return dos_crit_error((uint16_t)(0x1800 | (drive == 0xFF ? 0 : drive)), 0x0D) == 1;
}
