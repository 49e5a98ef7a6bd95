// The resident core: dispatch of the INT 2Fh calls the entry serves, diagnostics, control
// interface, installation.
#pragma once
#include "platform/entry.h"
#include "protocol/control.h"
#include "resident/core/asserts.h"
#include "runtime/format.h"
#include "runtime/text.h"

// ---- the caller's registers (int_frame) ----
// Byte offsets of the registers within the frame.
enum : uint16_t {
    FR_DS = 0,
    FR_ES = 2,
    FR_BP = 4,
    FR_DI = 6,
    FR_SI = 8,
    FR_DX = 10,
    FR_CX = 12,
    FR_BX = 14,
    FR_AX = 16
};
static_assert(__builtin_offsetof(int_frame, es) == FR_ES && __builtin_offsetof(int_frame, di) == FR_DI &&
                  __builtin_offsetof(int_frame, dx) == FR_DX && __builtin_offsetof(int_frame, ax) == FR_AX,
              "register offsets follow int_frame");

extern far_ptr cur_frame;        // the frame of the call being served
uint16_t frame_rd(uint16_t reg); // a register of cur_frame, by FR_ offset
void frame_wr(uint16_t reg, uint16_t value);
far_ptr frame_esdi(); // ES:DI of cur_frame
void frame_ok();      // AX = 0 in cur_frame: the call succeeded
// DX, CX, BX and AX of cur_frame from regs[0] to regs[3], in one copy (they lie in that order).
void frame_wr_dxax(const uint16_t* regs);
static_assert(FR_CX == FR_DX + 2 && FR_BX == FR_DX + 4 && FR_AX == FR_DX + 6, "DX, CX, BX, AX in a row");

// ---- dispatch ----
const uint16_t STACK_SIZE = 752;
const uint8_t STACK_FILL = 0x55;
extern uint8_t own_stack[STACK_SIZE]; // the own stack, first in the resident data

void set_error(uint16_t code);
far_ptr get_caller_stack();         // the caller's SS:SP at entry (the interrupt's frame)
uint16_t caller_word();             // the word DOS pushed before the call (6 bytes above)
uint8_t set_enabled(uint8_t value); // one exchange; returns the previous value
void set_error_message(far_ptr text);

// ---- diagnostics ----
extern uint8_t trace_flag;
typedef void (*sink_fn)(uint16_t ch);
extern sink_fn out_sink; // where out_char sends every character
sink_fn set_sink(sink_fn sink);
void bios_sink(uint16_t ch);
void host_sink(uint16_t ch); // -O: one-byte writes to host file id 1
void out_char(uint16_t ch);
uint16_t key_wait();
void assert_fail(const char* cond, const char* file, uint16_t line);
__attribute__((always_inline)) inline void assert_fail(const pinned_assert& a) {
    assert_fail(a.cond, a.module, a.line);
}

// msg_printf hands the formatter one cell (a msg_word, the platform's: at least 32 bits) for each
// argument: a number's low 16 bits, a string's pointer, a msg_long's 32 bits for the "l"
// conversions. Where the arguments of a variadic call lie on the stack as cells
// (PLAT_VARARG_CELLS), msg_cells formats them in place: one out-of-line function for all
// argument lists rather than one for each.
struct msg_long {
    uint32_t v;
};
uint16_t msg_vprintf(const char* fmt, const msg_word* args);
uint16_t msg_cells(const char* fmt, ...);
void msg_trace_cells(const char* fmt, ...); // "###" and msg_cells while tracing is on, else nothing
inline msg_word msg_cell(const char* s) { return (msg_word)(uintptr_t)s; }
inline msg_word msg_cell(char* s) { return (msg_word)(uintptr_t)s; }
inline msg_word msg_cell(msg_long l) { return l.v; }
template <class T> inline msg_word msg_cell(T v) { return (uint16_t)v; }
template <> struct fmt::kind_of<msg_long> { static constexpr arg_kind value = ARG_LONG; };
// The format is checked against the arguments at compile time (runtime/format.h).
template <class... A>
__attribute__((always_inline)) inline uint16_t
msg_printf(fmt::checked<fmt::BRIDGE_RULES, typename fmt::identity<A>::type...> fmt, A... a) {
#ifdef PLAT_VARARG_CELLS
    return msg_cells(fmt.text, msg_cell(a)...);
#else
    msg_word cells[] = {msg_cell(a)..., 0};
    return msg_vprintf(fmt.text, cells);
#endif
}

// A trace line: printed only while tracing is on, after the "###" that begins every one. The
// flag is tested in one place rather than at each of the many sites; the arguments are worked
// out even while tracing is off, which costs a few instructions per line and no request.
template <class... A>
__attribute__((always_inline)) inline void
msg_trace(fmt::checked<fmt::BRIDGE_RULES, typename fmt::identity<A>::type...> fmt, A... a) {
#ifdef PLAT_VARARG_CELLS
    msg_trace_cells(fmt.text, msg_cell(a)...);
#else
    msg_word cells[] = {msg_cell(a)..., 0};
    if (trace_flag) {
        msg_vprintf("###", cells);
        msg_vprintf(fmt.text, cells);
    }
#endif
}
#define TRACE(...) msg_trace(__VA_ARGS__)

// ---- control interface ----
extern uint8_t enable_setting;
void ctl_dispatch();
uint16_t stack_use();

// ---- installation ----
// Code used only while installing: the link puts it after data_end, in the part of the image
// that does not stay resident. Each function gets a section of its own, so that one nothing
// calls is still dropped.
#define INSTALL_CODE(name) __attribute__((section(".text.init." #name)))
const uint16_t INT2F_VECTOR = 0x2F * 4; // its place in the interrupt table
extern uint16_t psp_seg;
extern uint16_t resident_paras;
uint8_t install();
bool drive_table_is_dos4(far_ptr lol);
// BRIDGE -U, run by the program that is not resident: removes the resident copy, or says why
// not and changes nothing. The exit code: 0 when removed.
uint8_t unload();
