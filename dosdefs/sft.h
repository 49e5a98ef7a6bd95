// One entry of DOS's System File Table, as the redirector fills it for a file on one of its
// drives: 35h bytes in DOS 3.x, 3Bh from DOS 4.0 on, whose added fields come after the others.
// Fields the redirector neither reads nor writes are reserved here.
#pragma once
#include "dosdefs/farptr.h"

struct __attribute__((packed)) sft_entry {
    uint16_t sf_refs;     // 00h handles that refer to the entry
    uint16_t sf_mode;     // 02h open mode: access, sharing, SFT_ISFCB
    uint8_t sf_attr;      // 04h file attribute (dosdefs/attr.h)
    uint16_t sf_devinfo;  // 05h device information word
    dos_farptr sf_devptr; // 07h driver or parameter block of a local file
    uint8_t sf_res0b[2];  // 0Bh
    uint16_t sf_time;     // 0Dh packed time of the last change
    uint16_t sf_date;     // 0Fh packed date of the last change
    uint32_t sf_size;     // 11h file size in bytes
    uint32_t sf_posn;     // 15h current position
    uint8_t sf_res19[2];  // 19h
    uint16_t sf_fcbid;    // 1Bh FCB cache id of an entry opened through an FCB
    uint16_t sf_fid;      // 1Dh host file id
    uint8_t sf_res1f;     // 1Fh
    uint8_t sf_name[11];  // 20h last path component, packed 8+3, blank-padded
    uint8_t sf_res2b[6];  // 2Bh
    uint16_t sf_owner;    // 31h owning process (PSP segment)
    uint8_t sf_res33[2];  // 33h
};
static_assert(offsetof(sft_entry, sf_refs) == 0x00, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_mode) == 0x02, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_attr) == 0x04, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_devinfo) == 0x05, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_devptr) == 0x07, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_res0b) == 0x0B, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_time) == 0x0D, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_date) == 0x0F, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_size) == 0x11, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_posn) == 0x15, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_res19) == 0x19, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_fcbid) == 0x1B, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_fid) == 0x1D, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_res1f) == 0x1F, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_name) == 0x20, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_res2b) == 0x2B, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_owner) == 0x31, "sft_entry layout");
static_assert(offsetof(sft_entry, sf_res33) == 0x33, "sft_entry layout");
static_assert(sizeof(sft_entry) == 0x35, "an SFT entry is 53 bytes");

struct __attribute__((packed)) sft4_entry {
    sft_entry sf_dos3;   // 00h the fields above, at the same offsets
    uint16_t sf_lastclu; // 35h last cluster used, of a local file
    dos_farptr sf_ifs;   // 37h installable file system of the file
};
static_assert(offsetof(sft4_entry, sf_lastclu) == 0x35, "sft4_entry layout");
static_assert(offsetof(sft4_entry, sf_ifs) == 0x37, "sft4_entry layout");
static_assert(sizeof(sft4_entry) == 0x3B, "a DOS 4.0+ SFT entry is 59 bytes");

// The file table is a chain of blocks, each this header and then its entries (sft_entry or
// sft4_entry), from the list of lists' lol_sft (and lol_fcb_sft for the FCBs of DOS 3-4).
struct __attribute__((packed)) sft_block {
    dos_farptr sb_next; // 00h the next block; offset FFFFh: none
    uint16_t sb_count;  // 04h entries in this block
};
static_assert(offsetof(sft_block, sb_count) == 0x04, "sft_block layout");
static_assert(sizeof(sft_block) == 6, "a file table block's header is 6 bytes");

// sf_mode: the access in bits 0-2, the sharing mode in bits 4-6, and the FCB bit.
const uint16_t SF_ACCESS = 0x0007;
const uint16_t SF_READ = 0x0000, SF_WRITE = 0x0001, SF_RDWR = 0x0002;
const uint16_t SF_SHARE = 0x0070;
const uint16_t SF_DENY_WRITE = 0x0020;
const uint16_t SFT_ISFCB = 0x8000; // opened through a File Control Block

// sf_devinfo.
const uint16_t SF_REMOTE = 0x8000;    // a redirector's file
const uint16_t SF_UNWRITTEN = 0x4000; // not written since it was opened
// DOS's own mark of a file not written, which it clears when a program sets the file's date and
// time (INT 21h AX=5701h): the date so set goes to the host at the close too.
const uint16_t SF_CLEAN = 0x0040;
const uint16_t SF_ISDEVICE = 0x0080; // a character device
const uint16_t SF_NOT_EOF = 0x0040;  // of a device: input not at its end (the bit SF_CLEAN is of a file)
