#pragma once
// The exported directory tree and the one way into it: every file the server touches is
// opened relative to the root by the kernel's confined resolution (openat2 with
// RESOLVE_BENEATH), or, where the kernel lacks it, by a walk that opens one component at a
// time relative to its parent and refuses every symbolic link.
#include <ctime>
#include <string>
#include <sys/types.h>

namespace hostfs {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Whether any change made from `now` on is sure to give a file or directory a stamp (st_mtim,
// st_ctim) other than `stamp`: the kernel stamps changes from a clock that moves in ticks of up
// to 10 ms, and a file system with whole-second stamps (two seconds on FAT) shows no nanoseconds.
// A cache keyed by a stamp that is not settled may miss a change within the same tick.
bool stamp_settled(const timespec& stamp, const timespec& now);

// Makes trees opened afterwards use the component walk even where the kernel confines
// resolution itself, so that both ways can be tested on one machine.
void tree_force_component_walk(bool on);

struct tree {
    unique_fd root;
    bool kernel_confined = false;

    // Opens the root directory; false (errno set) when it cannot be opened.
    bool open_root(const std::string& path);
    // Opens `rel` (host names joined by "/", never "." or "..", "" for the root) below the root.
    // Returns the new descriptor (close-on-exec) or -errno.
    int open(const std::string& rel, int flags, mode_t mode = 0) const;
    // Opens the entry `name` of `dir`, a directory opened below the root, confined to `dir`:
    // what tree::open gives for the whole path, except -EXDEV for a link that leaves `dir`.
    int open_in(int dir, const std::string& name, int flags, mode_t mode = 0) const;
};

} // namespace hostfs
