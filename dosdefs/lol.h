// DOS's list of lists (DOS 3.1 and later): the block at ES:BX of INT 21h AH=52h, here up to the
// fields the programs read. The rest is reserved.
#pragma once
#include "dosdefs/device.h"

struct __attribute__((packed)) list_of_lists {
    uint8_t lol_res00[4];    // 00h
    dos_farptr lol_sft;      // 04h the file table's first block (dosdefs/sft.h)
    uint8_t lol_res08[0x0E]; // 08h
    dos_farptr lol_cds;      // 16h the drive table: an array of cds_entry (dosdefs/cds.h)
    dos_farptr lol_fcb_sft;  // 1Ah the file table block of the FCBs (FCBS=)
    uint16_t lol_fcbs;       // 1Eh FCBs configured (FCBS=)
    uint8_t lol_res20;       // 20h
    uint8_t lol_lastdrive;   // 21h entries in the drive table (LASTDRIVE)
    dev_header lol_nul;      // 22h the NUL device's header, the first of the device chain
};
static_assert(offsetof(list_of_lists, lol_res00) == 0x00, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_sft) == 0x04, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_res08) == 0x08, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_cds) == 0x16, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_fcb_sft) == 0x1A, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_fcbs) == 0x1E, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_res20) == 0x20, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_lastdrive) == 0x21, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_nul) == 0x22, "list of lists layout");
static_assert(sizeof(list_of_lists) == 0x34, "list of lists layout");
