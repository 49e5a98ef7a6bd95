// The INT 2Fh entry of the resident redirector: what the entry code (platform/dos/start/
// bridge_entry.S in the real-mode build, platform/native/entry.cpp in the native build) and the
// resident core agree on. Only bridge links the entry.
#pragma once
#include "platform/platform.h"

// The caller's registers as the entry pushes them: AX, BX, CX, DX, SI, DI, BP, ES, DS; the frame
// starts at the last one pushed.
struct int_frame {
    uint16_t ds, es, bp, di, si, dx, cx, bx, ax; // 00 02 04 06 08 0A 0C 0E 10
};
static_assert(sizeof(int_frame) == 18, "int_frame is nine words");

// The entry's control block (struct entry_vars_t from platform_build.h): the busy count, the
// error flag, the enabled flag, the caller's and the own stack, the previous handler, dispatch's
// result, the text AH=05h hands out and the error code it is the text of (0: of any).
extern entry_vars_t entry_vars;

// The resident core's dispatcher, called by the entry for every AH=11h and AH=51h call it serves
// with the far address of the int_frame. 0: served (carry from entry_vars.error_flag);
// DISPATCH_AGAIN: to be served once more, the frame as the call came (a prompt's Retry);
// otherwise the call is passed on to the previous handler. C linkage: the entry code calls it by
// this name.
extern "C" uint16_t dispatch(far_ptr frame);
const uint16_t DISPATCH_AGAIN = 2; // also in platform/dos/start/bridge_entry.S

// The far address of the entry code, for the interrupt vector.
far_ptr int2f_entry();

// The INT 21h entry (bridge -L, platform/dos/start/lfn_entry.S and platform/native/entry.cpp):
// AH=71h served through dispatch21(frame) on the same own stack and busy count as INT 2Fh.
// dispatch21 answers 0 (served), 1 (passed on to lfn_prev21) or LFN_AGAIN: the frame's registers
// go to lfn_prev21 as a new call, outside the own stack, and when it succeeds a non-zero
// lfn_action replaces its CX. LFN_AGAIN's path is lfn_again_path() (DS:SI for AH=6Ch, DS:DX else), DS set by the entry for the
// call and the caller's again after it.
const uint16_t LFN_AGAIN = 2;
extern "C" uint16_t dispatch21(far_ptr frame);
extern "C" far_ptr lfn_prev21;
extern "C" uint16_t lfn_own_top; // the own stack's top offset while no prompt is outstanding
extern "C" uint8_t lfn_action;
const char* lfn_again_path();
far_ptr int21_entry();
