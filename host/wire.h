#pragma once
// The shared window as the host sees it: the protocol's layout, codes and records
// (protocol/window.h), brought into hostfs, and their conversion to and from the wire field by
// field (get16/put32 ...), so that the host's own byte order never matters.
#include <cstddef>
#include <cstdint>

#include "protocol/window.h"

namespace hostfs {

// Sizes and offsets in the window as std::size_t, the type of the host's buffer arithmetic.
// They hide the protocol's 16-bit ones: write hostfs:: where both are visible.
constexpr std::size_t MAXDATA = ::MAXDATA;
constexpr std::size_t SRV_HDRLEN = ::SRV_HDRLEN;
constexpr std::size_t SRV_CTL_OFFSET = ::SRV_CTL_OFFSET;
constexpr std::size_t SRV_CTL_LEN = ::SRV_CTL_LEN;
constexpr std::size_t SRV_REQ_OFFSET = ::SRV_REQ_OFFSET;
constexpr std::size_t SRV_DATA_OFFSET = ::SRV_DATA_OFFSET;
constexpr std::size_t SRV_WINDOW_MIN = ::SRV_WINDOW_MIN;

using ::srv_ctl;
using ::SRV_DOORBELL;
using ::SRV_DOORBELL_VALUE;
using ::srv_filetime;
using ::srv_findrec;
using ::srv_lfindrec;
using ::srv_linforec;
using ::srv_req;
using ::srv_statrec;

using ::SRV_CHKDIR;
using ::SRV_CHMOD;
using ::SRV_CLOSE;
using ::SRV_CREATE;
using ::SRV_CREATE_NEW;
using ::SRV_CREATED;
using ::SRV_DISKINFO;
using ::SRV_FFIRST;
using ::SRV_FILEINFO;
using ::SRV_FNEXT;
using ::SRV_LF_DOSTIME;
using ::SRV_LFCLOSE;
using ::SRV_LFFIRST;
using ::SRV_LFINDREC_MIN;
using ::SRV_LFNEXT;
using ::SRV_LINFO;
using ::SRV_HELLO;
using ::SRV_LOCK;
using ::SRV_LONG;
using ::SRV_LONG_NAME_MAX;
using ::SRV_LONG_PATH_MAX;
using ::SRV_LPATH;
using ::SRV_LPATH_ALIAS;
using ::SRV_LPATH_FULL;
using ::SRV_LPATH_LONG;
using ::SRV_LPATH_SHORT;
using ::SRV_LSETTIME;
using ::SRV_MKDIR;
using ::SRV_OPEN;
using ::SRV_PATHWORD;
using ::SRV_READ;
using ::SRV_RENAME;
using ::SRV_REPLACED;
using ::SRV_RMDIR;
using ::SRV_SEEK;
using ::SRV_SETTIME;
using ::SRV_STAT;
using ::SRV_TIME_ACCESS;
using ::SRV_TIME_CREATION;
using ::SRV_TIME_WRITE;
using ::SRV_UNLINK;
using ::SRV_UNLINK_MATCH;
using ::SRV_WRITE;

using ::SRV_CHMOD_ATTR;
using ::SRV_CREATE_ATTR;
using ::SRV_MODE_OWNER_WRITE;
using ::SRV_MODE_READONLY;
using ::SRV_MODE_WRITABLE;
using ::SRV_OPEN_HANDLE;
using ::SRV_SEEK_CUR;
using ::SRV_SEEK_END;
using ::SRV_SEEK_SET;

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
// Writes the record up to its long name's NUL, lf_size_rec bytes (which it sets from the name).
std::size_t srv_lfindrec_encode(srv_lfindrec& r, std::uint8_t* wire);
void srv_linforec_encode(const srv_linforec& r, std::uint8_t* wire);

} // namespace hostfs
