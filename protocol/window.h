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
constexpr uint16_t SRV_WINDOW_SEG = 0xF500; // F500:0000, unless BRIDGE -M put the window in a PCI device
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
