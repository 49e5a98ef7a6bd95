#pragma once
// The DOS attributes a Unix mode has no room for (hidden, system, archive), kept in the host
// file's "user.DOSATTRIB" extended attribute in the textual form other Unix file servers for DOS
// and Windows clients read and write: "0x" and the attribute in hexadecimal, e.g. "0x22".
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "host/tree.h"

namespace hostfs {

// The value of the textual form; what follows the digits (a NUL, a binary record) is not read.
// Nothing for any other text.
std::optional<std::uint32_t> dosattrib_parse(std::string_view text);
std::string dosattrib_text(std::uint32_t attr); // "0x%x"

// The stored value of an entry: the entry `name` of the open directory `dirfd`, or with `link`
// what the symbolic link `rel` (below the tree's root; read only then) points to; `st`
// describes the file. Nothing when the entry has none, is neither a regular file nor a
// directory, or its file system keeps no extended attributes.
std::optional<std::uint32_t> dosattrib_of(const tree& t, int dirfd, const std::string& name,
                                          const std::string& rel, const struct stat& st, bool link);
// dosattrib_of, kept while the entry's change time stays (a change of an extended attribute
// moves it): a directory listed again costs no more requests to the file system.
class dosattrib_cache {
public:
    // A change time that has not settled may not move for another change within the same
    // timestamp tick: such an entry is read every time (unless `trust_recent`, for tests).
    explicit dosattrib_cache(bool trust_recent = false) : trust_recent_(trust_recent) {}
    std::optional<std::uint32_t> of(const tree& t, int dirfd, const std::string& name, const std::string& rel,
                                    const struct stat& st, bool link);

private:
    struct kept {
        timespec ctime;
        std::optional<std::uint32_t> value;
    };
    bool trust_recent_;
    std::map<std::pair<dev_t, ino_t>, kept> kept_;
};

// The same for a file open for reading or writing, and one opened with O_PATH.
std::optional<std::uint32_t> dosattrib_read_fd(int fd);
std::optional<std::uint32_t> dosattrib_read_path_fd(int fd);
// Stores a value: 0, or the errno (ENOTSUP: the file system keeps no extended attributes).
int dosattrib_write_fd(int fd, std::uint32_t attr);
int dosattrib_write_path_fd(int fd, std::uint32_t attr);

// The name by which the file an O_PATH descriptor was opened on is reached (its /proc link):
// fchmod() and the extended attribute calls refuse such descriptors themselves.
std::string proc_path(int fd);

} // namespace hostfs
