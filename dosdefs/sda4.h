// DOS 4.0 and later: the swappable data area, here with the fields the redirector reads and
// writes, at their offsets from the area's first byte (the critical-error flag), which INT 21h
// AX=5D06h returns in DS:SI. The same fields as DOS 3.x keeps in its kernel data
// (dosdefs/kernel.h), each of the same width, most of them moved. The gaps are reserved.
// MS-DOS 4.00 and FreeDOS put the area at offset 0320h of the kernel data segment (measured).
#pragma once
#include "dosdefs/farptr.h"

struct __attribute__((packed)) dos4_sda {
    uint8_t sda_res000[3];   // 000h critical-error flag, InDOS, drive of the critical error
    uint8_t sda_err_locus;   // 003h the last error, as INT 21h AH=59h reports it
    uint16_t sda_err_code;   // 004h
    uint8_t sda_err_action;  // 006h
    uint8_t sda_err_class;   // 007h
    uint8_t sda_res008[4];   // 008h
    dos_farptr sda_dta;      // 00Ch current disk transfer address
    uint16_t sda_cur_psp;    // 010h current PSP
    uint8_t sda_res012[0x8]; // 012h
    uint16_t sda_call_ax;    // 01Ah AX of the INT 21h call being served
    uint16_t sda_pid;        // 01Ch PSP of the process DOS works for (sharing and network)
    uint8_t sda_res01e[0xD]; // 01Eh
    uint8_t sda_err_allow;   // 02Bh INT 24h actions allowed for the pending error
    uint8_t sda_res02c[0x221];
    uint8_t sda_srch_attr;    // 24Dh search attribute of find first
    uint8_t sda_res24e[0x16]; // 24Eh
    dos_farptr sda_user_regs; // 264h the registers saved for the INT 21h caller
    uint8_t sda_res268[0x16]; // 268h
    dos_farptr sda_cur_sft;   // 27Eh SFT entry being opened, created or closed
    dos_farptr sda_cur_cds;   // 282h drive table entry of the drive of the call
    uint8_t sda_res286[0xC];  // 286h
    uint16_t sda_name1;       // 292h offset in this segment of the first file name
    uint16_t sda_name2;       // 294h offset of the second (a rename's new name)
    uint8_t sda_res296[0x47]; // 296h
    uint16_t sda_ext_action;  // 2DDh INT 21h AH=6Ch's action (DX), for INT 2Fh AX=112Eh
    uint16_t sda_ext_attr;    // 2DFh its attribute (CX)
    uint16_t sda_ext_mode;    // 2E1h its open mode (BX)
};
static_assert(offsetof(dos4_sda, sda_err_locus) == 0x003, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_err_code) == 0x004, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_err_action) == 0x006, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_err_class) == 0x007, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_dta) == 0x00C, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_call_ax) == 0x01A, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_cur_psp) == 0x010, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_pid) == 0x01C, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_err_allow) == 0x02B, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_srch_attr) == 0x24D, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_user_regs) == 0x264, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_cur_sft) == 0x27E, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_cur_cds) == 0x282, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_name1) == 0x292, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_name2) == 0x294, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_ext_action) == 0x2DD, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_ext_attr) == 0x2DF, "DOS 4 data layout");
static_assert(offsetof(dos4_sda, sda_ext_mode) == 0x2E1, "DOS 4 data layout");
static_assert(sizeof(dos4_sda) == 0x2E3, "DOS 4 data layout");

// INT 21h AH=6Ch's action (sda_ext_action): what to do when the file exists (low nibble) and
// when it does not (high nibble). CX of INT 2Fh AX=112Eh tells the program what was done.
const uint16_t EXT_IF_EXISTS = 0x000F;
const uint16_t EXT_EXISTS_FAIL = 0x0000, EXT_EXISTS_OPEN = 0x0001, EXT_EXISTS_REPLACE = 0x0002;
const uint16_t EXT_IF_MISSING = 0x00F0;
const uint16_t EXT_MISSING_FAIL = 0x0000, EXT_MISSING_CREATE = 0x0010;
const uint16_t EXT_OPENED = 1, EXT_CREATED = 2, EXT_REPLACED = 3;
