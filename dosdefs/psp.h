// The program segment prefix: the 256 bytes DOS puts in front of a program, here with the
// fields the programs read. The rest is reserved.
#pragma once
#include "dosdefs/farptr.h"

struct __attribute__((packed)) psp_block {
    uint8_t psp_res00[0x2C]; // 00h
    uint16_t psp_env;        // 2Ch segment of the environment (0: none)
    uint8_t psp_res2e[0x2E]; // 2Eh
    uint8_t psp_fcb1[0x10];  // 5Ch the first FCB DOS parses from the command tail
    uint8_t psp_fcb2[0x14];  // 6Ch the second
    uint8_t psp_tail_len;    // 80h length of the command tail
    uint8_t psp_tail[0x7F];  // 81h the command tail, ended by CR
};
static_assert(offsetof(psp_block, psp_res00) == 0x00, "psp layout");
static_assert(offsetof(psp_block, psp_env) == 0x2C, "psp layout");
static_assert(offsetof(psp_block, psp_res2e) == 0x2E, "psp layout");
static_assert(offsetof(psp_block, psp_fcb1) == 0x5C, "psp layout");
static_assert(offsetof(psp_block, psp_fcb2) == 0x6C, "psp layout");
static_assert(offsetof(psp_block, psp_tail_len) == 0x80, "psp layout");
static_assert(offsetof(psp_block, psp_tail) == 0x81, "psp layout");
static_assert(sizeof(psp_block) == 0x100, "a PSP is 256 bytes");
