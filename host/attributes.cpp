#include "host/attributes.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace hostfs {

namespace {

constexpr const char* DOSATTRIB = "user.DOSATTRIB";
// Room for the textual form, and for the start of the longer records some servers store.
constexpr std::size_t ATTR_BUF = 256;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint32_t> parse_read(const char* buf, ssize_t n) {
    if (n < 0) return std::nullopt;
    return dosattrib_parse(std::string_view(buf, std::size_t(n)));
}

} // namespace

std::optional<std::uint32_t> dosattrib_parse(std::string_view text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    std::uint32_t v = 0;
    std::size_t i = 2;
    for (; i < text.size() && i < 10 && hex_digit(text[i]) >= 0; ++i)
        v = v << 4 | std::uint32_t(hex_digit(text[i]));
    if (i == 2) return std::nullopt;
    return v;
}

std::string dosattrib_text(std::uint32_t attr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", attr);
    return buf;
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::optional<std::uint32_t> dosattrib_of(const tree& t, int dirfd, const std::string& name,
                                          const std::string& rel, const struct stat& st, bool link) {
    // Only regular files and directories take user attributes; nothing else is opened.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
    // Opening the entry and asking its descriptor costs a third of a lookup through /proc,
    // which serves only entries that cannot be opened for reading.
    constexpr int FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    unique_fd fd(link ? t.open(rel, FLAGS) : ::openat(dirfd, name.c_str(), FLAGS | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return dosattrib_read_fd(fd.get());
    if (link) {
        fd = unique_fd(t.open(rel, O_PATH));
        return fd ? dosattrib_read_path_fd(fd.get()) : std::nullopt;
    }
    char buf[ATTR_BUF];
    // The directory's /proc link, then the entry in it: no link is followed at the end.
    std::string path = proc_path(dirfd) + '/' + name;
    return parse_read(buf, lgetxattr(path.c_str(), DOSATTRIB, buf, sizeof buf));
}

std::optional<std::uint32_t> dosattrib_cache::of(const tree& t, int dirfd, const std::string& name,
                                                 const std::string& rel, const struct stat& st, bool link) {
    constexpr std::size_t MAX_KEPT = 1 << 16;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = kept_.find(key);
    // Only a settled change time is kept, and it stays settled: a match needs no clock.
    if (it != kept_.end() && it->second.ctime.tv_sec == st.st_ctim.tv_sec &&
        it->second.ctime.tv_nsec == st.st_ctim.tv_nsec)
        return it->second.value;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    bool racy = !trust_recent_ && !stamp_settled(st.st_ctim, now);
    std::optional<std::uint32_t> v = dosattrib_of(t, dirfd, name, rel, st, link);
    if (!racy) {
        if (kept_.size() >= MAX_KEPT) kept_.clear();
        kept_[key] = {st.st_ctim, v};
    }
    return v;
}

std::optional<std::uint32_t> dosattrib_read_fd(int fd) {
    char buf[ATTR_BUF];
    return parse_read(buf, fgetxattr(fd, DOSATTRIB, buf, sizeof buf));
}

std::optional<std::uint32_t> dosattrib_read_path_fd(int fd) {
    char buf[ATTR_BUF];
    return parse_read(buf, getxattr(proc_path(fd).c_str(), DOSATTRIB, buf, sizeof buf));
}

int dosattrib_write_fd(int fd, std::uint32_t attr) {
    std::string text = dosattrib_text(attr);
    return fsetxattr(fd, DOSATTRIB, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

int dosattrib_write_path_fd(int fd, std::uint32_t attr) {
    std::string text = dosattrib_text(attr);
    return setxattr(proc_path(fd).c_str(), DOSATTRIB, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

} // namespace hostfs
