#pragma once
// DOS error codes that the server answers with, and the one table that turns Unix errors
// into them.
#include <cstdint>

namespace hostfs {

constexpr std::uint16_t DOS_EINVFN = 1;     // invalid function (unknown request code)
constexpr std::uint16_t DOS_ENOENT = 2;     // file not found
constexpr std::uint16_t DOS_ENOPATH = 3;    // path not found
constexpr std::uint16_t DOS_EMFILE = 4;     // too many open files
constexpr std::uint16_t DOS_EACCES = 5;     // access denied
constexpr std::uint16_t DOS_EBADF = 6;      // invalid handle
constexpr std::uint16_t DOS_ENOMEM = 8;     // insufficient memory
constexpr std::uint16_t DOS_EACCODE = 12;   // invalid access code (open mode byte)
constexpr std::uint16_t DOS_EDATA = 13;     // invalid data (malformed request)
constexpr std::uint16_t DOS_ECURDIR = 16;   // attempt to remove the current directory
constexpr std::uint16_t DOS_ENMFILE = 18;   // no more files
constexpr std::uint16_t DOS_ESHARE = 32;    // sharing violation
constexpr std::uint16_t DOS_ELOCK = 33;     // lock violation
constexpr std::uint16_t DOS_EDISKFULL = 39; // disk full
constexpr std::uint16_t DOS_EEXIST = 80;    // file exists
constexpr std::uint16_t DOS_EINVAL = 87;    // invalid parameter

// The DOS error code for a Unix errno value; never 0 (an unknown errno is access denied).
std::uint16_t dos_error_from_errno(int err);

} // namespace hostfs
