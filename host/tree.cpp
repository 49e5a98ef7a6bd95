#include "host/tree.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hostfs {

namespace {

std::atomic<bool> g_force_walk{false};

long sys_openat2(int dirfd, const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = std::uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

bool is_symlink(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
}

// O_NOFOLLOW | O_DIRECTORY on a link fails with ENOTDIR; report every refused link alike.
int link_errno(int dir, const std::string& comp, int err) {
    struct stat st;
    if (err == ENOTDIR && fstatat(dir, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

// The last step of the component walk: `name` in `dir`, a link refused.
int open_last(int dir, const std::string& name, int flags, mode_t mode) {
    int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -link_errno(dir, name, errno);
    if ((flags & O_PATH) && is_symlink(fd)) { // O_PATH | O_NOFOLLOW opens the link itself
        ::close(fd);
        return -ELOOP;
    }
    return fd;
}

// openat2 below `dir`, again while a concurrent rename keeps the kernel from proving it.
int open_beneath(int dir, const char* path, int flags, mode_t mode) {
    for (int tries = 0;; ++tries) {
        long fd = sys_openat2(dir, path, flags, mode);
        if (fd >= 0) return int(fd);
        if (errno == EINTR || (errno == EAGAIN && tries < 8)) continue;
        return -errno;
    }
}

} // namespace

void unique_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool stamp_settled(const timespec& stamp, const timespec& now) {
    constexpr long TICK_NS = 20'000'000; // twice the longest tick, for the clock's own lag
    if (stamp.tv_nsec == 0) return stamp.tv_sec + 2 < now.tv_sec;
    std::int64_t s = std::int64_t(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    std::int64_t n = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return s + TICK_NS < n;
}

void tree_force_component_walk(bool on) { g_force_walk = on; }

bool tree::open_root(const std::string& path) {
    root.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return false;
    kernel_confined = false;
    if (!g_force_walk) {
        long fd = sys_openat2(root.get(), ".", O_PATH, 0);
        if (fd >= 0) {
            ::close(int(fd));
            kernel_confined = true;
        }
    }
    return true;
}

int tree::open(const std::string& rel, int flags, mode_t mode) const {
    const char* path = rel.empty() ? "." : rel.c_str();
    if (kernel_confined) return open_beneath(root.get(), path, flags, mode);
    if (rel.empty()) {
        int fd = ::openat(root.get(), ".", flags | O_CLOEXEC, mode);
        return fd >= 0 ? fd : -errno;
    }
    unique_fd cur;
    int dir = root.get();
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = rel.find('/', start);
        std::string comp = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) return open_last(dir, comp, flags, mode);
        int fd = ::openat(dir, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -link_errno(dir, comp, errno);
        cur.reset(fd);
        dir = fd;
        start = slash + 1;
    }
}

int tree::open_in(int dir, const std::string& name, int flags, mode_t mode) const {
    if (!kernel_confined) return open_last(dir, name, flags, mode);
    // One name that is no link cannot lead out of `dir`: a plain open serves it at less cost than
    // openat2, which only a link (ELOOP) needs. O_PATH and O_DIRECTORY would hide the link.
    if (!(flags & (O_PATH | O_DIRECTORY))) {
        int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != ELOOP) return -errno;
    }
    return open_beneath(dir, name.c_str(), flags, mode);
}

} // namespace hostfs
