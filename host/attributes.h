#pragma once
// The DOS attributes a Unix mode has no room for (hidden, system, archive), kept in the host
// file's "user.DOSATTRIB" extended attribute in the textual form other Unix file servers for DOS
// and Windows clients read and write: "0x" and the attribute in hexadecimal, e.g. "0x22".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/tree.h"

namespace hostfs {

// The value of the textual form; what follows the digits (a NUL, a binary record) is not read.
// Nothing for any other text.
std::optional<std::uint32_t> dosattrib_parse(std::string_view text);
std::string dosattrib_text(std::uint32_t attr);  // "0x%x"

// The stored value of an entry: the entry `name` of the open directory `dirfd`, or what a
// symbolic link `rel` (below the tree's root) points to. Nothing when the entry has none, or its
// file system keeps no extended attributes.
std::optional<std::uint32_t> dosattrib_of(const tree& t, int dirfd, const std::string& name, const std::string& rel,
                                          bool link);
// The same for a file open for reading or writing, and one opened with O_PATH.
std::optional<std::uint32_t> dosattrib_read_fd(int fd);
std::optional<std::uint32_t> dosattrib_read_path_fd(int fd);
// Stores a value: 0, or the errno (ENOTSUP: the file system keeps no extended attributes).
int dosattrib_write_fd(int fd, std::uint32_t attr);
int dosattrib_write_path_fd(int fd, std::uint32_t attr);

// The name by which the file an O_PATH descriptor was opened on is reached (its /proc link):
// fchmod() and the extended attribute calls refuse such descriptors themselves.
std::string proc_path(int fd);

}  // namespace hostfs
