#include "host/errors.h"

#include <cerrno>

namespace hostfs {

namespace {

struct errno_map {
    int err;
    std::uint16_t dos;
};

// Escapes (EXDEV from a confined open, ELOOP from a refused symbolic link) and everything the
// file system refuses read as access denied, the answer DOS programs handle best.
constexpr errno_map ERRNO_TABLE[] = {
    {ENOENT, DOS_ENOENT},  {ENOTDIR, DOS_ENOPATH},  {ENAMETOOLONG, DOS_ENOPATH}, {EMFILE, DOS_EMFILE},
    {ENFILE, DOS_EMFILE},  {EACCES, DOS_EACCES},    {EPERM, DOS_EACCES},         {EROFS, DOS_EACCES},
    {EISDIR, DOS_EACCES},  {EXDEV, DOS_EACCES},     {ELOOP, DOS_EACCES},         {ENOTEMPTY, DOS_EACCES},
    {ETXTBSY, DOS_EACCES}, {EBADF, DOS_EBADF},      {ENOMEM, DOS_ENOMEM},        {EBUSY, DOS_ECURDIR},
    {EAGAIN, DOS_ELOCK},   {ENOSPC, DOS_EDISKFULL}, {EDQUOT, DOS_EDISKFULL},     {EEXIST, DOS_EEXIST},
    {EINVAL, DOS_EINVAL},
};

} // namespace

std::uint16_t dos_error_from_errno(int err) {
    for (const auto& m : ERRNO_TABLE)
        if (m.err == err) return m.dos;
    return DOS_EACCES;
}

} // namespace hostfs
