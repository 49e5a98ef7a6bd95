// One entry of DOS's drive table, the current directory structure: 81 bytes per drive letter in
// DOS 3.x, 88 from DOS 4.0 on (the same fields first, then those of installable file systems);
// entry 0 for A:.
#pragma once
#include "dosdefs/farptr.h"

const uint16_t CDS_PATH_LEN = 67;

struct __attribute__((packed)) cds_entry {
    uint8_t cds_path[CDS_PATH_LEN]; // 00h current path, "D:\..." NUL-terminated
    uint16_t cds_flags;             // 43h CDS_* below
    dos_farptr cds_dpb;             // 45h drive parameter block of a local drive
    uint32_t cds_netid;             // 49h zero for the drives made or restored here
    uint16_t cds_user;              // 4Dh
    uint16_t cds_endptr;            // 4Fh offset in cds_path of the root's backslash
};
static_assert(offsetof(cds_entry, cds_path) == 0x00, "cds_entry layout");
static_assert(offsetof(cds_entry, cds_flags) == 0x43, "cds_entry layout");
static_assert(offsetof(cds_entry, cds_dpb) == 0x45, "cds_entry layout");
static_assert(offsetof(cds_entry, cds_netid) == 0x49, "cds_entry layout");
static_assert(offsetof(cds_entry, cds_user) == 0x4D, "cds_entry layout");
static_assert(offsetof(cds_entry, cds_endptr) == 0x4F, "cds_entry layout");
static_assert(sizeof(cds_entry) == 81, "a drive table entry is 81 bytes");

struct __attribute__((packed)) cds4_entry {
    cds_entry cds_dos3;  // 00h the fields above, at the same offsets
    uint8_t cds_type;    // 51h device type
    dos_farptr cds_ifs;  // 52h installable file system of the drive; zero for the drives made here
    uint16_t cds_ifsdat; // 56h
};
static_assert(offsetof(cds4_entry, cds_type) == 0x51, "cds4_entry layout");
static_assert(offsetof(cds4_entry, cds_ifs) == 0x52, "cds4_entry layout");
static_assert(offsetof(cds4_entry, cds_ifsdat) == 0x56, "cds4_entry layout");
static_assert(sizeof(cds4_entry) == 88, "a DOS 4.0+ drive table entry is 88 bytes");

// cds_flags.
const uint16_t CDS_NET = 0x8000;   // served by the network redirector
const uint16_t CDS_INUSE = 0x4000; // a usable drive
const uint16_t CDS_SPLICED = 0x2000;
const uint16_t CDS_LOCAL = 0x1000;
