#pragma once
// The shared window as both sides see it: fixed offsets, the request codes and the three
// records that travel in it. Everything on the wire is little-endian; the structures below are
// the in-memory form, converted field by field (get16/put32 ...) so that the host's own byte
// order never matters.
#include <cstddef>
#include <cstdint>

namespace hostfs {

constexpr std::size_t MAXDATA = 4096;        // largest payload of one transaction, either way
constexpr std::size_t SRV_HDRLEN = 28;       // size of srv_req on the wire
constexpr std::size_t SRV_CTL_OFFSET = 0;    // srv_ctl: ctl_code, ctl_done, reserved
constexpr std::size_t SRV_CTL_LEN = 48;
constexpr std::size_t SRV_REQ_OFFSET = 48;   // srv_req: request, then reply header
constexpr std::size_t SRV_DATA_OFFSET = 76;  // payload
constexpr std::size_t SRV_WINDOW_MIN = SRV_DATA_OFFSET + MAXDATA;  // 4172
constexpr std::uint16_t SRV_DOORBELL = 0xFCE0;
constexpr std::uint8_t SRV_DOORBELL_VALUE = 3;

// Request codes as they arrive in rq_code.
constexpr std::uint32_t SRV_OPEN = 1;
constexpr std::uint32_t SRV_CREATE = 2;
constexpr std::uint32_t SRV_UNLINK = 3;
constexpr std::uint32_t SRV_PATHWORD = 4;    // defined but never issued; answered with error 1
constexpr std::uint32_t SRV_MKDIR = 5;
constexpr std::uint32_t SRV_RMDIR = 6;
constexpr std::uint32_t SRV_CHKDIR = 7;
constexpr std::uint32_t SRV_RENAME = 8;
constexpr std::uint32_t SRV_FFIRST = 9;
constexpr std::uint32_t SRV_FNEXT = 10;
constexpr std::uint32_t SRV_DISKINFO = 11;
constexpr std::uint32_t SRV_READ = 12;
constexpr std::uint32_t SRV_WRITE = 13;
constexpr std::uint32_t SRV_SEEK = 14;
constexpr std::uint32_t SRV_SETTIME = 16;
constexpr std::uint32_t SRV_CLOSE = 28;
constexpr std::uint32_t SRV_CHMOD = 33;
constexpr std::uint32_t SRV_LOCK = 45;
constexpr std::uint32_t SRV_CREATE_NEW = 47;
constexpr std::uint32_t SRV_STAT = 98;

// srv_mode values sent with create, make-directory and set-attributes. The bits pair up as
// read/write for owner (5,4), group (3,2) and others (1,0); only the owner's write bit decides.
constexpr std::uint32_t SRV_MODE_READONLY = 0x2A;
constexpr std::uint32_t SRV_MODE_WRITABLE = 0x3F;
constexpr std::uint32_t SRV_MODE_OWNER_WRITE = 0x10;

// SRV_SEEK origins (rq_p2).
constexpr std::uint32_t SRV_SEEK_SET = 0;
constexpr std::uint32_t SRV_SEEK_CUR = 1;
constexpr std::uint32_t SRV_SEEK_END = 2;

// DOS attribute bits.
constexpr std::uint8_t DOS_ATTR_READONLY = 0x01;
constexpr std::uint8_t DOS_ATTR_HIDDEN = 0x02;
constexpr std::uint8_t DOS_ATTR_SYSTEM = 0x04;
constexpr std::uint8_t DOS_ATTR_VOLUME = 0x08;
constexpr std::uint8_t DOS_ATTR_DIR = 0x10;
constexpr std::uint8_t DOS_ATTR_ARCHIVE = 0x20;

// DOS open-mode byte: access in bits 0-2, sharing in bits 4-6, inheritance in bit 7.
constexpr std::uint8_t DOS_ACCESS_MASK = 0x07;
constexpr std::uint8_t DOS_ACCESS_READ = 0;
constexpr std::uint8_t DOS_ACCESS_WRITE = 1;
constexpr std::uint8_t DOS_ACCESS_RW = 2;
constexpr std::uint8_t DOS_SHARE_MASK = 0x70;
constexpr std::uint8_t DOS_SHARE_COMPAT = 0x00;
constexpr std::uint8_t DOS_SHARE_DENY_ALL = 0x10;
constexpr std::uint8_t DOS_SHARE_DENY_WRITE = 0x20;
constexpr std::uint8_t DOS_SHARE_DENY_READ = 0x30;
constexpr std::uint8_t DOS_SHARE_DENY_NONE = 0x40;

struct srv_ctl {
    std::uint8_t ctl_code;       // 1 while posted; 0 in a good reply
    std::uint8_t ctl_done;       // set non-zero by the host, last
    std::uint16_t reserved;
    std::uint8_t reserved2[44];
};
static_assert(sizeof(srv_ctl) == SRV_CTL_LEN);

struct srv_req {
    std::uint16_t rq_kind;
    std::uint16_t reserved1;
    std::uint16_t rq_len;        // 28 + payload length
    std::uint8_t reserved2[10];
    std::uint32_t rq_code;       // request code; in the reply 0 = success
    std::uint32_t rq_p1;         // parameter; in the reply the result or a DOS error code
    std::uint32_t rq_p2;
};
static_assert(sizeof(srv_req) == SRV_HDRLEN);
static_assert(offsetof(srv_req, rq_len) == 4);
static_assert(offsetof(srv_req, rq_code) == 16);
static_assert(offsetof(srv_req, rq_p1) == 20);
static_assert(offsetof(srv_req, rq_p2) == 24);

struct srv_statrec {
    std::uint8_t reserved0;
    std::uint8_t attr;
    std::uint16_t reserved2;
    std::uint16_t time;
    std::uint16_t date;
    std::uint32_t size;
    std::uint8_t reserved12[16];
};
static_assert(sizeof(srv_statrec) == 28);
static_assert(offsetof(srv_statrec, attr) == 1);
static_assert(offsetof(srv_statrec, time) == 4);
static_assert(offsetof(srv_statrec, date) == 6);
static_assert(offsetof(srv_statrec, size) == 8);

struct [[gnu::packed]] srv_findrec {
    std::uint8_t srch_attr;      // search attribute, echoed
    std::uint8_t reserved1;
    std::uint8_t templ[11];      // packed search template
    std::uint16_t state_pos;     // host search state: index of the next entry
    std::uint32_t state_id;      // host search state: which search (only FFIRST's copy is kept)
    std::uint16_t state_check;   // host search state: check word over id and position
    std::uint8_t attr;           // the entry found
    std::uint16_t time;
    std::uint16_t date;
    std::uint32_t size;
    char name[22];               // NUL-terminated
};
static_assert(sizeof(srv_findrec) == 52);
static_assert(offsetof(srv_findrec, templ) == 2);
static_assert(offsetof(srv_findrec, state_pos) == 13);
static_assert(offsetof(srv_findrec, state_id) == 15);
static_assert(offsetof(srv_findrec, state_check) == 19);
static_assert(offsetof(srv_findrec, attr) == 21);
static_assert(offsetof(srv_findrec, time) == 22);
static_assert(offsetof(srv_findrec, date) == 24);
static_assert(offsetof(srv_findrec, size) == 26);
static_assert(offsetof(srv_findrec, name) == 30);

inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

void srv_req_decode(const std::uint8_t* wire, srv_req& r);
void srv_req_encode(const srv_req& r, std::uint8_t* wire);
void srv_statrec_encode(const srv_statrec& r, std::uint8_t* wire);
void srv_findrec_decode(const std::uint8_t* wire, srv_findrec& r);
void srv_findrec_encode(const srv_findrec& r, std::uint8_t* wire);

}  // namespace hostfs
