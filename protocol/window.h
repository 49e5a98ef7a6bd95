// The shared window between the redirector (the guest) and the host file server: where things
// lie in it, the handshake, the request codes and the records that travel in it. protocol/README.md
// describes each request. Both sides compile this header (the real-mode programs, their native
// build and the host library), so it uses fixed-width types from <stdint.h> and <stddef.h> only.
// Everything on the wire is little-endian: the guest copies these structures as they are; the
// host converts them field by field (host/wire.cpp), whatever its own byte order.
// Reserved fields are named by their offset and carry nothing either side relies on.
#pragma once
#include <stddef.h>
#include <stdint.h>

// ---- where the window is and what lies in it ----
constexpr uint16_t SRV_WINDOW_SEG = 0xF500; // the window is at F500:0000 in the guest's memory
constexpr uint16_t SRV_CTL_OFFSET = 0;      // srv_ctl: the transport's two flag bytes
constexpr uint16_t SRV_CTL_LEN = 48;
constexpr uint16_t SRV_REQ_OFFSET = 48;  // srv_req: the request header, then the reply's
constexpr uint16_t SRV_HDRLEN = 28;      // size of srv_req
constexpr uint16_t SRV_DATA_OFFSET = 76; // the payload, either way
constexpr uint16_t MAXDATA = 4096;       // largest payload of one transaction, either way
constexpr uint16_t SRV_WINDOW_MIN = SRV_DATA_OFFSET + MAXDATA; // 4172 bytes in all
static_assert(SRV_REQ_OFFSET == SRV_CTL_OFFSET + SRV_CTL_LEN &&
                  SRV_DATA_OFFSET == SRV_REQ_OFFSET + SRV_HDRLEN,
              "the control area, the header and the payload follow each other");

// ---- the handshake ----
// The guest writes the control area (ctl_code 1, ctl_done 0), the header and the payload, then
// the byte 3 to the doorbell port, and polls ctl_done. The host writes the reply header and
// payload, ctl_code 0 (anything else is a transport failure), and ctl_done non-zero last.
constexpr uint16_t SRV_DOORBELL = 0xFCE0; // I/O port
constexpr uint8_t SRV_DOORBELL_VALUE = 3;
constexpr uint16_t SRV_TIMEOUT = 360; // changes of the BIOS tick count the guest waits (about 20 s)

struct srv_ctl {
    uint8_t ctl_code;     // 00h  1 while posted; 0 in a good reply
    uint8_t ctl_done;     // 01h  0 while posted; set non-zero by the host, last
    uint16_t ctl_res2;    // 02h  written as 0
    uint8_t ctl_res4[44]; // 04h
};
static_assert(sizeof(srv_ctl) == SRV_CTL_LEN, "the control area is 48 bytes");
static_assert(offsetof(srv_ctl, ctl_done) == 0x01 && offsetof(srv_ctl, ctl_res4) == 0x04,
              "control area layout");

// The request and reply header. In the reply rq_code 0 is success; on failure rq_p1 holds a
// non-zero DOS error code.
struct srv_req {
    uint16_t rq_kind;    // 00h  1 in every request
    uint16_t rq_res2;    // 02h
    uint16_t rq_len;     // 04h  28 + the payload length, in the request and in the reply
    uint8_t rq_res6[10]; // 06h
    uint32_t rq_code;    // 10h  request code (SRV_*); in the reply 0 = success
    uint32_t rq_p1;      // 14h  first parameter; in the reply the result or the DOS error code
    uint32_t rq_p2;      // 18h  second parameter; in the reply a second result
};
static_assert(sizeof(srv_req) == SRV_HDRLEN, "the header is 28 bytes");
static_assert(offsetof(srv_req, rq_res2) == 0x02 && offsetof(srv_req, rq_len) == 0x04 &&
                  offsetof(srv_req, rq_res6) == 0x06 && offsetof(srv_req, rq_code) == 0x10 &&
                  offsetof(srv_req, rq_p1) == 0x14 && offsetof(srv_req, rq_p2) == 0x18,
              "header layout");

// ---- request codes (rq_code) ----
constexpr uint32_t SRV_OPEN = 1;
constexpr uint32_t SRV_CREATE = 2;
constexpr uint32_t SRV_UNLINK = 3;
constexpr uint32_t SRV_PATHWORD = 4; // defined, never issued; the host answers error 1
constexpr uint32_t SRV_MKDIR = 5;
constexpr uint32_t SRV_RMDIR = 6;
constexpr uint32_t SRV_CHKDIR = 7;
constexpr uint32_t SRV_RENAME = 8;
constexpr uint32_t SRV_FFIRST = 9;
constexpr uint32_t SRV_FNEXT = 10;
constexpr uint32_t SRV_DISKINFO = 11;
constexpr uint32_t SRV_READ = 12;
constexpr uint32_t SRV_WRITE = 13;
constexpr uint32_t SRV_SEEK = 14;
constexpr uint32_t SRV_SETTIME = 16;
constexpr uint32_t SRV_CLOSE = 28;
constexpr uint32_t SRV_CHMOD = 33;
constexpr uint32_t SRV_LOCK = 45;
constexpr uint32_t SRV_CREATE_NEW = 47;
constexpr uint32_t SRV_STAT = 98;
// Starts a new session (a guest that booted or installed again): the host ends the one before,
// closing its ids from 3 up with their locks and dropping its searches. rq_p1: a number of the
// guest's choosing, for the host's trace. A host that does not know it answers error 1; either
// reply proves the path to the host works.
constexpr uint32_t SRV_HELLO = 64;

// ---- long file names ----
// The long-name forms of the path requests: the request's own code with SRV_LONG set, the same
// parameters and the same reply, but every path in the payload is a long path (see
// protocol/README.md, "Long file names"): its names are looked up as long names too, may hold
// blanks and every character DOS allows in a long name, and a name made is made exactly as sent.
// SRV_OPEN, SRV_CREATE, SRV_CREATE_NEW, SRV_UNLINK, SRV_MKDIR, SRV_RMDIR, SRV_CHKDIR,
// SRV_RENAME, SRV_CHMOD and SRV_STAT have long forms; any other code with SRV_LONG is error 1.
// The guest probes for long names with SRV_CHKDIR | SRV_LONG of "\" when it installs.
constexpr uint32_t SRV_LONG = 0x100;
// Long find first: rq_p1 = allowed attributes | required attributes << 8, rq_p2 = SRV_LF_DOSTIME
// or 0 | the most records wanted << 8; payload: long path and pattern. Reply: rq_p1 = search
// handle, rq_p2 = records given; payload: that many srv_lfindrec, each cut after its long name.
constexpr uint32_t SRV_LFFIRST = 112;
constexpr uint32_t SRV_LFNEXT = 113;  // rq_p1 = handle, rq_p2 as for SRV_LFFIRST; reply as SRV_LFFIRST
constexpr uint32_t SRV_LFCLOSE = 114; // rq_p1 = handle
// Path conversion: rq_p1 = SRV_LPATH_* form, rq_p2 = the length of the drive's prefix at the
// start of the path; payload: the path. Reply payload: the converted path after the prefix.
constexpr uint32_t SRV_LPATH = 115;
constexpr uint32_t SRV_LINFO = 116;    // payload: long path; reply payload: srv_linforec
constexpr uint32_t SRV_FILEINFO = 117; // rq_p1 = id; reply payload: srv_linforec
// Sets a time of a long path: rq_p1 = SRV_TIME_*; payload: u16 DOS time, u16 DOS date, u16
// hundredths of a second (0-199), u16 0, then the path.
constexpr uint32_t SRV_LSETTIME = 118;

constexpr uint16_t SRV_LONG_NAME_MAX = 255; // bytes of a long name in the guest's code page
constexpr uint16_t SRV_LONG_PATH_MAX = 260; // bytes of a long path after the drive's prefix, NUL included

// SRV_UNLINK | SRV_LONG: rq_p1 = SRV_UNLINK_MATCH: the last name is a pattern, every file it
// matches is deleted; rq_p2 = allowed attributes | required attributes << 8.
constexpr uint32_t SRV_UNLINK_MATCH = 1;
// The reply to SRV_CREATE | SRV_LONG and SRV_CREATE_NEW | SRV_LONG: rq_p2 = what was done.
constexpr uint32_t SRV_CREATED = 2;
constexpr uint32_t SRV_REPLACED = 3;
// SRV_LFFIRST, SRV_LFNEXT rq_p2 bit 0: the record's times as DOS date and time, not file times;
// bits 8-15: the most records the reply may hold (0 counts as 1).
constexpr uint32_t SRV_LF_DOSTIME = 1;
// SRV_LPATH forms.
constexpr uint32_t SRV_LPATH_FULL = 0;  // "." and ".." resolved, upper case, no lookups
constexpr uint32_t SRV_LPATH_SHORT = 1; // every name its DOS name
constexpr uint32_t SRV_LPATH_LONG = 2;  // every name its long name
constexpr uint32_t SRV_LPATH_ALIAS = 3; // the DOS name the last name has, or would be given
// SRV_LSETTIME's rq_p1: which time.
constexpr uint32_t SRV_TIME_WRITE = 0;
constexpr uint32_t SRV_TIME_ACCESS = 1;
constexpr uint32_t SRV_TIME_CREATION = 2;

// SRV_SEEK's origin (rq_p2).
constexpr uint32_t SRV_SEEK_SET = 0;
constexpr uint32_t SRV_SEEK_CUR = 1;
constexpr uint32_t SRV_SEEK_END = 2;

// Flags in bits of rq_p1 that a guest without them always sends as zero (an open-mode byte or a
// srv_mode value, zero-extended), so a host that knows them serves such a guest as before.
// SRV_OPEN, SRV_CREATE, SRV_CREATE_NEW: the open is a DOS handle's, not the FCB handle cache's;
// the host refuses to delete or rename the file while it is open so.
constexpr uint32_t SRV_OPEN_HANDLE = 0x100;
// SRV_CHMOD: bits 16-23 hold the whole DOS attribute byte.
constexpr uint32_t SRV_CHMOD_ATTR = 0x100;
// SRV_CREATE, SRV_CREATE_NEW, in rq_p2 (the srv_mode value): bits 16-23 hold the attribute byte the
// file is created with, whose hidden and system bits the host keeps as SRV_CHMOD_ATTR does.
constexpr uint32_t SRV_CREATE_ATTR = 0x100;

// srv_mode: the permission value sent with create, make-directory and set-attributes, from the
// DOS read-only bit. The bits pair up as read/write for owner (5,4), group (3,2) and others
// (1,0); the host follows only the owner's write bit.
constexpr uint32_t SRV_MODE_READONLY = 0x2A;
constexpr uint32_t SRV_MODE_WRITABLE = 0x3F;
constexpr uint32_t SRV_MODE_OWNER_WRITE = 0x10;

// ---- records ----
// SRV_STAT's reply.
struct srv_statrec {
    uint8_t st_res0;      // 00h
    uint8_t st_attr;      // 01h  DOS attribute byte
    uint16_t st_res2;     // 02h
    uint16_t st_time;     // 04h  DOS time of the last change
    uint16_t st_date;     // 06h  DOS date of the last change
    uint32_t st_size;     // 08h  bytes
    uint8_t st_res12[16]; // 0Ch
};
static_assert(sizeof(srv_statrec) == 28, "the stat record is 28 bytes");
static_assert(offsetof(srv_statrec, st_attr) == 0x01 && offsetof(srv_statrec, st_time) == 0x04 &&
                  offsetof(srv_statrec, st_date) == 0x06 && offsetof(srv_statrec, st_size) == 0x08 &&
                  offsetof(srv_statrec, st_res12) == 0x0C,
              "stat record layout");

// SRV_FFIRST's reply, and SRV_FNEXT's request and reply. The host's search state (0Dh-14h) is
// opaque to the guest, which keeps it between calls in DOS's search block and sends it back.
struct __attribute__((packed)) srv_findrec {
    uint8_t fr_search_attr;  // 00h  the search attribute
    uint8_t fr_res1;         // 01h
    uint8_t fr_template[11]; // 02h  the search pattern, packed 8+3
    uint16_t fr_pos;         // 0Dh  host search state: the index of the next match
    uint32_t fr_search_id;   // 0Fh  host search state: which search
    uint16_t fr_check;       // 13h  host search state: check word over id and position
    uint8_t fr_entry_attr;   // 15h  the entry found: its DOS attribute byte,
    uint16_t fr_time;        // 16h  DOS time,
    uint16_t fr_date;        // 18h  DOS date,
    uint32_t fr_size;        // 1Ah  size in bytes,
    char fr_name[22];        // 1Eh  and DOS name, NUL-terminated
};
static_assert(sizeof(srv_findrec) == 52, "the search record is 52 bytes");
static_assert(offsetof(srv_findrec, fr_res1) == 0x01 && offsetof(srv_findrec, fr_template) == 0x02 &&
                  offsetof(srv_findrec, fr_pos) == 0x0D && offsetof(srv_findrec, fr_search_id) == 0x0F &&
                  offsetof(srv_findrec, fr_check) == 0x13 && offsetof(srv_findrec, fr_entry_attr) == 0x15 &&
                  offsetof(srv_findrec, fr_time) == 0x16 && offsetof(srv_findrec, fr_date) == 0x18 &&
                  offsetof(srv_findrec, fr_size) == 0x1A && offsetof(srv_findrec, fr_name) == 0x1E,
              "search record layout");

// A time in a long record: a file time (100 ns units since 1601-01-01 UTC), or where the record
// says so the DOS time in bits 0-15 and the DOS date in bits 16-31 of ft_low, ft_high 0.
struct srv_filetime {
    uint32_t ft_low;
    uint32_t ft_high;
};
static_assert(sizeof(srv_filetime) == 8, "a time is 8 bytes");

// One entry of a long search (SRV_LFFIRST, SRV_LFNEXT). Bytes 00h-23h are those of the find
// record of INT 21h AX=714Eh at the same offsets (that record then has 8 reserved bytes, the long
// name in 260 and the short name in 14), so the guest copies them as they are. Its times are file
// times, or DOS dates and times with SRV_LF_DOSTIME. On the wire a record ends after its long
// name's NUL: lf_size_rec bytes, and the next record follows.
struct __attribute__((packed)) srv_lfindrec {
    uint32_t lf_attr;         // 00h  DOS attribute byte
    srv_filetime lf_created;  // 04h  creation time
    srv_filetime lf_accessed; // 0Ch  last access time
    srv_filetime lf_written;  // 14h  last write time
    uint32_t lf_size_high;    // 1Ch  size in bytes, high 32 bits
    uint32_t lf_size_low;     // 20h  low 32 bits
    uint16_t lf_size_rec;     // 24h  this record's length on the wire
    char lf_short[14];        // 26h  the DOS name (SRV_FFIRST's), NUL-terminated
    char lf_long[256];        // 34h  the long name, NUL-terminated
};
static_assert(sizeof(srv_lfindrec) == 0x34 + 256, "the long search record is 308 bytes at most");
static_assert(offsetof(srv_lfindrec, lf_created) == 0x04 && offsetof(srv_lfindrec, lf_accessed) == 0x0C &&
                  offsetof(srv_lfindrec, lf_written) == 0x14 &&
                  offsetof(srv_lfindrec, lf_size_high) == 0x1C &&
                  offsetof(srv_lfindrec, lf_size_low) == 0x20 &&
                  offsetof(srv_lfindrec, lf_size_rec) == 0x24 && offsetof(srv_lfindrec, lf_short) == 0x26 &&
                  offsetof(srv_lfindrec, lf_long) == 0x34,
              "long search record layout");
constexpr uint16_t SRV_LFINDREC_MIN = offsetof(srv_lfindrec, lf_long) + 2; // a one-byte name

// SRV_LINFO's and SRV_FILEINFO's reply. Bytes 00h-33h are the record of INT 21h AX=71A6h at the
// same offsets, its times file times; the DOS forms of the same times follow, for AX=7143h.
struct __attribute__((packed)) srv_linforec {
    uint32_t li_attr;         // 00h  DOS attribute byte
    srv_filetime li_created;  // 04h  creation time (file time)
    srv_filetime li_accessed; // 0Ch  last access time
    srv_filetime li_written;  // 14h  last write time
    uint32_t li_volume;       // 1Ch  volume serial number
    uint32_t li_size_high;    // 20h  size in bytes, high 32 bits
    uint32_t li_size_low;     // 24h  low 32 bits
    uint32_t li_links;        // 28h  number of links
    uint32_t li_index_high;   // 2Ch  a number unique to the file on its volume, high 32 bits
    uint32_t li_index_low;    // 30h  low 32 bits
    uint16_t li_ctime;        // 34h  DOS time of creation
    uint16_t li_cdate;        // 36h  DOS date of creation
    uint16_t li_chundredths;  // 38h  hundredths of a second of creation beyond li_ctime (0-199)
    uint16_t li_adate;        // 3Ah  DOS date of the last access
    uint16_t li_wtime;        // 3Ch  DOS time of the last write
    uint16_t li_wdate;        // 3Eh  DOS date of the last write
};
static_assert(sizeof(srv_linforec) == 64, "the long information record is 64 bytes");
static_assert(offsetof(srv_linforec, li_volume) == 0x1C && offsetof(srv_linforec, li_size_high) == 0x20 &&
                  offsetof(srv_linforec, li_links) == 0x28 && offsetof(srv_linforec, li_index_low) == 0x30 &&
                  offsetof(srv_linforec, li_ctime) == 0x34 &&
                  offsetof(srv_linforec, li_chundredths) == 0x38 &&
                  offsetof(srv_linforec, li_adate) == 0x3A && offsetof(srv_linforec, li_wdate) == 0x3E,
              "long information record layout");
