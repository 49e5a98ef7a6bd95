// The host channel: one request/reply transaction over the shared window, and the catalogue of
// host requests built on it.
#pragma once
#include "platform/platform.h"

const uint16_t MAXDATA = 4096;
const uint16_t SRV_HDRLEN = 28;
const uint16_t SRV_DOORBELL = 0xFCE0;
const uint16_t SRV_TIMEOUT = 360;
const uint16_t SRV_CTLLEN = 48;
const uint16_t SRV_REQ_AT = 48;            // window offset of the header
const uint16_t SRV_DATA_AT = 76;           // window offset of the payload

// The request and reply header, as it travels.
struct srv_req {
    uint16_t rq_kind;
    uint16_t rq_res1;
    uint16_t rq_len;
    uint8_t rq_res2[10];
    uint32_t rq_code;
    uint32_t rq_p1;
    uint32_t rq_p2;
};
static_assert(sizeof(srv_req) == SRV_HDRLEN, "the header is 28 bytes");
static_assert(__builtin_offsetof(srv_req, rq_code) == 16 && __builtin_offsetof(srv_req, rq_p1) == 20 &&
              __builtin_offsetof(srv_req, rq_p2) == 24, "header layout");

enum : uint32_t {
    SRV_OPEN = 1, SRV_CREATE = 2, SRV_UNLINK = 3, SRV_MKDIR = 5, SRV_RMDIR = 6, SRV_CHKDIR = 7,
    SRV_RENAME = 8, SRV_FFIRST = 9, SRV_FNEXT = 10, SRV_DISKINFO = 11, SRV_READ = 12,
    SRV_WRITE = 13, SRV_SEEK = 14, SRV_SETTIME = 16, SRV_CLOSE = 28, SRV_CHMOD = 33,
    SRV_LOCK = 45, SRV_CREATE_NEW = 47, SRV_STAT = 98
};

// SRV_STAT's reply.
struct srv_statrec {
    uint8_t st_res0;
    uint8_t st_attr;
    uint16_t st_res2;
    uint16_t st_time;
    uint16_t st_date;
    uint32_t st_size;
    uint8_t st_res12[16];
};
static_assert(sizeof(srv_statrec) == 28, "the stat record is 28 bytes");

// SRV_FFIRST/SRV_FNEXT's search record.
struct __attribute__((packed)) srv_findrec {
    uint8_t fr_attr;           // search attribute
    uint8_t fr_res1;
    uint8_t fr_key[11];        // search template
    uint16_t fr_state1;        // host search state
    uint32_t fr_state2;
    uint16_t fr_state3;
    uint8_t fr_fattr;          // the entry found
    uint16_t fr_time;
    uint16_t fr_date;
    uint32_t fr_size;
    char fr_name[22];
};
static_assert(sizeof(srv_findrec) == 52, "the search record is 52 bytes");
static_assert(__builtin_offsetof(srv_findrec, fr_state1) == 13 && __builtin_offsetof(srv_findrec, fr_state2) == 15 &&
              __builtin_offsetof(srv_findrec, fr_state3) == 19 && __builtin_offsetof(srv_findrec, fr_fattr) == 21 &&
              __builtin_offsetof(srv_findrec, fr_size) == 26 && __builtin_offsetof(srv_findrec, fr_name) == 30,
              "search record layout");

// Fixed for the life of the program, so the compiler can fold them into every access.
constexpr far_ptr srv_window = far_make(0xF500, 0x0000);   // the shared window
constexpr far_ptr srv_ticks = far_make(0x0000, 0x046C);    // the BIOS tick count

void srv_call(srv_req* rq, far_ptr buf, uint16_t txlen, uint16_t rxmax);
void srv_ring();
void srv_idle();

uint16_t srv_open(const char* path, uint8_t mode, uint16_t* fid);
uint16_t srv_create(const char* path, uint8_t attr, uint8_t is_new, uint16_t* fid);
uint16_t srv_unlink(const char* path);
uint16_t srv_mkdir(const char* path, uint8_t attr);
uint16_t srv_rmdir(const char* path);
uint16_t srv_chkdir(const char* path);
uint16_t srv_rename(const char* oldp, const char* newp);
uint16_t srv_ffirst(const char* pattern, uint8_t attr, srv_findrec* rec);
uint16_t srv_fnext(srv_findrec* rec);
uint16_t srv_diskinfo(const char* path, uint16_t* free_cl, uint16_t* sec_per_cl, uint16_t* bytes_per_sec,
                      uint16_t* total_cl);
uint16_t srv_read(uint16_t fid, far_ptr buf, uint16_t count, uint16_t* got);
uint16_t srv_write(uint16_t fid, far_ptr buf, uint16_t count, uint16_t* put);
uint16_t srv_seek(uint16_t fid, uint32_t* posn);
uint16_t srv_tell(uint16_t fid, uint32_t* posn);
uint16_t srv_settime(uint16_t fid, uint16_t date, uint16_t time);
uint16_t srv_close(uint16_t fid);
uint16_t srv_chmod(const char* path, uint8_t attr);
uint16_t srv_lockop(uint8_t unlock, uint16_t fid, uint32_t offset, uint32_t length);
uint16_t srv_lock(uint16_t fid, uint32_t offset, uint32_t length);
uint16_t srv_unlock(uint16_t fid, uint32_t offset, uint32_t length);
uint16_t srv_stat(const char* path, srv_statrec* rec);
uint16_t srv_truncate(uint16_t fid, uint32_t length);
uint8_t srv_mode(uint8_t attr);
