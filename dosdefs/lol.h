// DOS's list of lists (DOS 3.x): the block at ES:BX of INT 21h AH=52h, here up to the fields the
// drive-mapping utility reads. The rest is reserved.
#pragma once
#include "dosdefs/farptr.h"

struct __attribute__((packed)) list_of_lists {
    uint8_t lol_res00[0x16]; // 00h
    dos_farptr lol_cds;      // 16h the drive table: an array of cds_entry (dosdefs/cds.h)
    uint8_t lol_res1a[7];    // 1Ah
    uint8_t lol_lastdrive;   // 21h entries in the drive table (LASTDRIVE)
};
static_assert(offsetof(list_of_lists, lol_res00) == 0x00, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_cds) == 0x16, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_res1a) == 0x1A, "list of lists layout");
static_assert(offsetof(list_of_lists, lol_lastdrive) == 0x21, "list of lists layout");
static_assert(sizeof(list_of_lists) == 0x22, "list of lists layout");
