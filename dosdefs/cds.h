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
    dos_farptr cds_ifs;  // 52h installable file system of the drive: its ifs_header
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

// The start of an installable file system's header, up to the one field that MS-DOS 4.0 reads
// through a network drive's cds_ifs (IOCTL.ASM and MS_CODE.ASM of its published source). Only
// when ifs_attr has IFS_REMOTE does INT 21h AX=4409h report the drive remote, the drive IOCTLs
// (4404h, 4405h, 4408h, 440Dh-440Fh) refuse it as a network drive, and INT 25h/26h (absolute
// sectors) fail with "not supported". Otherwise the kernel takes the drive for a local one: those
// calls go to the driver of its parameter block, which a network drive has none of (cds_dpb 0:0),
// and the generic IOCTL to an installable file system (INT 2Fh AX=112Bh). A zero pointer reads
// the interrupt table's word at 000Ch. The kernel calls no entry of the header: that takes
// IFSFUNC, which answers the redirector's installation check and so never runs beside bridge;
// the fields after ifs_attr (version, entry points) are left out.
struct __attribute__((packed)) ifs_header {
    dos_farptr ifs_next; // 00h next header, FFFF:FFFF at the end
    char ifs_name[8];    // 04h blank-padded
    uint16_t ifs_attr;   // 0Ch IFS_* below
};
static_assert(offsetof(ifs_header, ifs_name) == 0x04, "ifs_header layout");
static_assert(offsetof(ifs_header, ifs_attr) == 0x0C, "ifs_header layout");
static_assert(sizeof(ifs_header) == 14, "ifs_header layout");

const uint16_t IFS_REMOTE = 0x0800; // the file system is remote
