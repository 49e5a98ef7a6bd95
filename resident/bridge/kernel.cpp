// The DOS kernel fields the file operations read and write, and the services built on DOS
// internals: the date and time, the critical-error prompt, the sharing-violation report.
// Every field is read at the moment of use: DOS changes them from call to call.
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"

uint8_t quiet_flag;
char share_msg[80];

// Each field's address comes from one small function, which the compiler may keep out of line.
static far_ptr dos_at(uint16_t field) { return far_add(dos_data, field); }
#define DOS_AT(field) dos_at(offsetof(dos_kernel_data, field))
#define dos_get(field) far_get<decltype(dos_kernel_data::field)>(DOS_AT(field))
#define dos_put(field, v) far_put<decltype(dos_kernel_data::field)>(DOS_AT(field), (v))

INSTALL_CODE(dos_fcbs) uint16_t dos_fcbs() { return dos_get(dos_fcbs); }
far_ptr dos_dta() { return dos_get(dos_dta); }
uint16_t dos_call_ax() { return dos_get(dos_call_ax); }
uint16_t dos_pid() { return dos_get(dos_pid); }
uint16_t dos_srch_attr() { return dos_get(dos_srch_attr); }
far_ptr dos_cur_sft() { return dos_get(dos_cur_sft); }

// The INT 21h caller's return address, from the register block DOS saved for it: a far pointer
// read as one number, since it is only ever printed.
uint32_t dos_caller_addr() { return far_rd32(far_add(dos_get(dos_user_regs), DOS_UREGS_RETURN)); }

// Date in the high half, time in the low half.
uint32_t dos_now() { return mux_now_on(get_caller_stack()); }

// What an outstanding critical-error prompt must give back to the interrupted call. While DOS
// runs its critical-error handler, busy_count is one lower, so a redirector call that arrives
// meanwhile (the process end of an aborted program, for one) is served. That call comes in
// through the entry like any other: it would save its own caller's stack over caller_stack,
// point cur_frame at its own frame, reset error_flag, and build its frame at the top of the own
// stack, where the interrupted call's frames still live. So for the length of the prompt the
// entry starts calls below the interrupted call's stack, and the rest is put back afterwards.
struct crit_state {
    uint8_t active;            // a prompt is outstanding (or was abandoned)
    far_ptr top;               // the own stack's real top, while calls start lower
    far_ptr dos_stack;         // DOS's stack when the prompt was raised
};
static crit_state crit;

// The interrupted call reaches deepest inside the platform's critical-error call, below this
// file's frames, before that call moves to DOS's stack. A call of the same shape, made at the
// same point, shows where that frame lies: nested calls start CRIT_GAP bytes below it, room
// for the registers and words the platform call saves there (20 bytes with either compiler).
__attribute__((noinline)) far_ptr crit_probe(far_ptr, uint16_t, uint16_t) {
    volatile uint8_t here = 0;
    return far_near((const void*)&here);
}
const uint16_t CRIT_GAP = 32;

// When the user aborts the program, DOS ends it without ever returning from the prompt. It
// does so on its stack unwound past the point where the prompt was raised: a call that arrives
// from there (or from another stack) shows that the interrupted call is gone, and calls may use
// the whole own stack again. Calls nested inside an outstanding prompt come from deeper down.
static void crit_check(far_ptr caller) {
    if (!crit.active)
        return;
    uint32_t now = far_bits(caller), then = far_bits(crit.dos_stack);
    if ((now >> 16) == (then >> 16) && (uint16_t)now < (uint16_t)then)
        return;
    entry_vars.own_stack = crit.top;
    crit.active = 0;
}

void dos_crit_abandon() { crit_check(get_caller_stack()); }

uint8_t dos_crit_error(uint16_t ax, uint16_t code) {
    far_ptr saved_caller = entry_vars.caller_stack;
    crit_check(saved_caller);
    far_ptr saved_frame = cur_frame;
    uint8_t saved_error = entry_vars.error_flag;
    crit_state saved_crit = crit;
    far_ptr saved_own = entry_vars.own_stack;
    if (!crit.active)
        crit.top = saved_own;
    crit.active = 1;
    crit.dos_stack = saved_caller;
    // Nested calls start on a word boundary the entry can load into ESP.
    far_ptr low = crit_probe(saved_caller, ax, code);
    entry_vars.own_stack = far_add(low, (uint16_t)(0u - CRIT_GAP - (far_bits(low) & 3)));

    entry_vars.busy_count--;
    uint8_t action = mux_crit_on(saved_caller, ax, code);
    entry_vars.busy_count++;

    entry_vars.own_stack = saved_own;
    crit = saved_crit;
    entry_vars.caller_stack = saved_caller;
    cur_frame = saved_frame;
    entry_vars.error_flag = saved_error;
    return action;
}

bool sharing_prompt(const char* name) {
    if (quiet_flag)
        return false;
    static const char head[] = "Sharing Violation: ";
    uint16_t n = 0;
    while (head[n]) {
        share_msg[n] = head[n];
        n++;
    }
    while (*name && n < sizeof share_msg - 1)
        share_msg[n++] = *name++;
    share_msg[n] = 0;
    set_error_message(far_near(share_msg));
    dos_put(dos_err_locus, 3);
    dos_put(dos_err_action, 2);
    dos_put(dos_err_class, 2);
    // The low byte of the error code word alone: its high byte stays as DOS left it.
    far_wr8(DOS_AT(dos_err_code), 0x90);
    dos_put(dos_err_allow, 0x18);
    // Retry and Fail allowed, a disk error in the DOS area; error code 2.
    return dos_crit_error(0x1800, 2) == 1;
}
