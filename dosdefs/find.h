// The find area: the 53 bytes at the transfer address that DOS hands a redirector's find first
// and find next. srch_block is the state DOS keeps between the calls of one search (a
// redirector's own: here the host's search position), dir_entry the directory entry of the file
// found. After the call DOS gives the program the documented form of the result, find_dta.
#pragma once
#include "dosdefs/farptr.h"

struct __attribute__((packed)) srch_block {
    uint8_t sb_drive;   // 00h drive byte; SRCH_REMOTE for a redirector's search
    uint8_t sb_key[11]; // 01h the host's search key
    uint8_t sb_attr;    // 0Ch search attribute as sent to the host
    uint16_t sb_state1; // 0Dh the host's search position, as its record names the parts
    uint16_t sb_state3; // 0Fh
    uint32_t sb_state2; // 11h
};
static_assert(offsetof(srch_block, sb_drive) == 0x00, "srch_block layout");
static_assert(offsetof(srch_block, sb_key) == 0x01, "srch_block layout");
static_assert(offsetof(srch_block, sb_attr) == 0x0C, "srch_block layout");
static_assert(offsetof(srch_block, sb_state1) == 0x0D, "srch_block layout");
static_assert(offsetof(srch_block, sb_state3) == 0x0F, "srch_block layout");
static_assert(offsetof(srch_block, sb_state2) == 0x11, "srch_block layout");
static_assert(sizeof(srch_block) == 21, "srch_block is 21 bytes");

const uint8_t SRCH_REMOTE = 0x80;

struct __attribute__((packed)) dir_entry {
    uint8_t de_name[11];  // 00h packed 8+3, blank-padded
    uint8_t de_attr;      // 0Bh attribute (dosdefs/attr.h)
    uint8_t de_res0c[10]; // 0Ch
    uint16_t de_time;     // 16h packed time
    uint16_t de_date;     // 18h packed date
    uint16_t de_cluster;  // 1Ah first cluster
    uint32_t de_size;     // 1Ch file size in bytes
};
static_assert(offsetof(dir_entry, de_name) == 0x00, "dir_entry layout");
static_assert(offsetof(dir_entry, de_attr) == 0x0B, "dir_entry layout");
static_assert(offsetof(dir_entry, de_res0c) == 0x0C, "dir_entry layout");
static_assert(offsetof(dir_entry, de_time) == 0x16, "dir_entry layout");
static_assert(offsetof(dir_entry, de_date) == 0x18, "dir_entry layout");
static_assert(offsetof(dir_entry, de_cluster) == 0x1A, "dir_entry layout");
static_assert(offsetof(dir_entry, de_size) == 0x1C, "dir_entry layout");
static_assert(sizeof(dir_entry) == 32, "a directory entry is 32 bytes");

struct __attribute__((packed)) find_area {
    srch_block fa_srch;  // 00h
    dir_entry fa_dirent; // 15h
};
static_assert(offsetof(find_area, fa_srch) == 0x00, "find_area layout");
static_assert(offsetof(find_area, fa_dirent) == 0x15, "find_area layout");
static_assert(sizeof(find_area) == 53, "the find area is 53 bytes");

// What INT 21h AH=4Eh and 4Fh leave at the program's transfer address.
struct __attribute__((packed)) find_dta {
    uint8_t fd_res00[21]; // 00h DOS's search state
    uint8_t fd_attr;      // 15h attribute of the file found
    uint16_t fd_time;     // 16h packed time
    uint16_t fd_date;     // 18h packed date
    uint32_t fd_size;     // 1Ah file size in bytes
    uint8_t fd_name[13];  // 1Eh NAME.EXT, NUL-terminated
};
static_assert(offsetof(find_dta, fd_res00) == 0x00, "find_dta layout");
static_assert(offsetof(find_dta, fd_attr) == 0x15, "find_dta layout");
static_assert(offsetof(find_dta, fd_time) == 0x16, "find_dta layout");
static_assert(offsetof(find_dta, fd_date) == 0x18, "find_dta layout");
static_assert(offsetof(find_dta, fd_size) == 0x1A, "find_dta layout");
static_assert(offsetof(find_dta, fd_name) == 0x1E, "find_dta layout");
static_assert(sizeof(find_dta) == 43, "the find result is 43 bytes");
