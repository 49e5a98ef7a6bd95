// The DOS kernel data segment (DOS 3.x): the fields the redirector reads and writes, at their
// offsets from offset 0 of the segment that INT 21h AH=52h returns in ES. The gaps between them
// are reserved. DOS changes these fields from call to call: read them at the moment of use.
#pragma once
#include "dosdefs/farptr.h"

// The first byte of the kernel data in the layout this code knows.
const uint8_t DOS_DATA_MAGIC = 0xE9;

struct __attribute__((packed)) dos_kernel_data {
    uint8_t dos_magic;         // 000h DOS_DATA_MAGIC
    uint8_t dos_res001[0x43];  // 001h
    uint16_t dos_fcbs;         // 044h FCBs configured
    uint8_t dos_res046[0x28B]; // 046h
    uint8_t dos_err_locus;     // 2D1h the last error, as INT 21h AH=59h reports it
    uint16_t dos_err_code;     // 2D2h
    uint8_t dos_err_action;    // 2D4h
    uint8_t dos_err_class;     // 2D5h
    uint8_t dos_res2d6[4];     // 2D6h
    dos_farptr dos_dta;        // 2DAh current disk transfer address
    uint8_t dos_res2de[8];     // 2DEh
    uint16_t dos_call_ax;      // 2E6h AX of the INT 21h call being served
    uint16_t dos_pid;          // 2E8h PSP of the process DOS works for
    uint8_t dos_res2ea[0x0D];  // 2EAh
    uint8_t dos_err_allow;     // 2F7h INT 24h actions allowed for the pending error
    uint8_t dos_res2f8[0x210]; // 2F8h
    uint8_t dos_srch_attr;     // 508h search attribute of find first
    uint8_t dos_res509[0x15];  // 509h
    dos_farptr dos_user_regs;  // 51Eh the registers saved for the INT 21h caller
    uint8_t dos_res522[0x14];  // 522h
    dos_farptr dos_cur_sft;    // 536h SFT entry being opened, created or closed
    uint8_t dos_res53a[0x10];  // 53Ah
    uint16_t dos_name1;        // 54Ah offset in this segment of the first file name
    uint16_t dos_name2;        // 54Ch offset of the second (a rename's new name)
};
static_assert(offsetof(dos_kernel_data, dos_magic) == 0x000, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_res001) == 0x001, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_fcbs) == 0x044, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_res046) == 0x046, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_err_locus) == 0x2D1, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_err_code) == 0x2D2, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_err_action) == 0x2D4, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_err_class) == 0x2D5, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_res2d6) == 0x2D6, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_dta) == 0x2DA, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_res2de) == 0x2DE, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_call_ax) == 0x2E6, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_pid) == 0x2E8, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_res2ea) == 0x2EA, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_err_allow) == 0x2F7, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_res2f8) == 0x2F8, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_srch_attr) == 0x508, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_res509) == 0x509, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_user_regs) == 0x51E, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_res522) == 0x522, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_cur_sft) == 0x536, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_res53a) == 0x53A, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_name1) == 0x54A, "kernel data layout");
static_assert(offsetof(dos_kernel_data, dos_name2) == 0x54C, "kernel data layout");
static_assert(sizeof(dos_kernel_data) == 0x54E, "kernel data layout");

// In the block at dos_user_regs: the caller's return address (IP, then CS), after the nine
// registers saved ahead of it.
const uint16_t DOS_UREGS_RETURN = 0x12;
// In the same block: the caller's CX (after AX and BX).
const uint16_t DOS_UREGS_CX = 0x04;
