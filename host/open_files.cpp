#include "host/open_files.h"

#include <algorithm>
#include <cstddef>
#include <unistd.h>

#include "host/errors.h"
#include "host/wire.h"

namespace hostfs {

namespace {

constexpr std::size_t MAX_OPEN_FILES = 1024;

// DOS sharing rules among the server's own open files. Compatibility mode mixes only with
// itself; the deny modes refuse an open whose access they deny, both ways round.
bool share_conflict(std::uint8_t old_access, std::uint8_t old_share, std::uint8_t new_access,
                    std::uint8_t new_share) {
    if (old_share == DOS_SHARE_COMPAT || new_share == DOS_SHARE_COMPAT) return old_share != new_share;
    auto denies = [](std::uint8_t share, std::uint8_t access) {
        bool reads = access != DOS_ACCESS_WRITE, writes = access != DOS_ACCESS_READ;
        switch (share) {
        case DOS_SHARE_DENY_ALL: return true;
        case DOS_SHARE_DENY_WRITE: return writes;
        case DOS_SHARE_DENY_READ: return reads;
        default: return false;
        }
    };
    return denies(old_share, new_access) || denies(new_share, old_access);
}

bool ranges_overlap(std::uint64_t a, std::uint64_t alen, std::uint64_t b, std::uint64_t blen) {
    return alen != 0 && blen != 0 && a < b + blen && b < a + alen;
}

} // namespace

open_files::~open_files() {
    for (auto& f : files_)
        if (f.fd >= 0) ::close(f.fd);
}

open_file* open_files::find(std::uint32_t p) {
    std::uint32_t id = p & 0xFFFF;
    if (id < FIRST_FILE_ID || id - FIRST_FILE_ID >= files_.size()) return nullptr;
    open_file& f = files_[id - FIRST_FILE_ID];
    return f.fd >= 0 ? &f : nullptr;
}

bool open_files::share_ok(const struct stat& st, std::uint8_t access, std::uint8_t share) const {
    for (const auto& f : files_)
        if (f.fd >= 0 && f.dev == st.st_dev && f.ino == st.st_ino &&
            share_conflict(f.access, f.share, access, share))
            return false;
    return true;
}

std::uint16_t open_files::refusal(const struct stat& st, std::uint8_t access, std::uint8_t share) const {
    if (!S_ISREG(st.st_mode)) return DOS_EACCES;
    // DOS's read-only attribute holds whatever the host would allow (root included).
    if (access != DOS_ACCESS_READ && !(st.st_mode & S_IWUSR)) return DOS_EACCES;
    if (!share_ok(st, access, share)) return DOS_ESHARE;
    return 0;
}

std::uint16_t open_files::add(unique_fd fd, const struct stat& st, std::uint8_t access, std::uint8_t share,
                              bool handle) {
    std::size_t slot = 0;
    while (slot < files_.size() && files_[slot].fd >= 0) ++slot;
    if (slot == files_.size()) {
        if (files_.size() >= MAX_OPEN_FILES) return 0;
        files_.emplace_back();
    }
    open_file& f = files_[slot];
    f.fd = fd.release();
    f.access = access;
    f.share = share;
    f.handle = handle;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    return std::uint16_t(slot + FIRST_FILE_ID);
}

void open_files::close(std::uint16_t id) {
    open_file* f = find(id);
    if (!f) return;
    std::erase_if(locks_, [&](const lock_range& l) { return l.id == id; });
    ::close(f->fd);
    *f = open_file{};
}

std::size_t open_files::close_all() {
    std::size_t n = 0;
    for (auto& f : files_)
        if (f.fd >= 0) {
            ::close(f.fd);
            n++;
        }
    files_.clear();
    locks_.clear();
    return n;
}

bool open_files::held(const struct stat& st) const {
    for (const auto& f : files_)
        if (f.fd >= 0 && f.handle && f.dev == st.st_dev && f.ino == st.st_ino) return true;
    return false;
}

void open_files::attributes_changed(const struct stat& st) {
    for (auto& f : files_)
        if (f.fd >= 0 && f.dev == st.st_dev && f.ino == st.st_ino) f.archived = false;
}

bool open_files::locked_by_other(const open_file& f, std::uint16_t id, std::uint64_t pos,
                                 std::uint64_t len) const {
    for (const auto& l : locks_)
        if (l.dev == f.dev && l.ino == f.ino && l.id != id && ranges_overlap(l.off, l.len, pos, len))
            return true;
    return false;
}

std::uint16_t open_files::lock(std::uint16_t id, std::uint64_t off, std::uint64_t len) {
    open_file* f = find(id);
    if (!f) return DOS_EBADF;
    for (const auto& l : locks_)
        if (l.dev == f->dev && l.ino == f->ino && ranges_overlap(l.off, l.len, off, len)) return DOS_ELOCK;
    locks_.push_back({f->dev, f->ino, id, off, len});
    return 0;
}

std::uint16_t open_files::unlock(std::uint16_t id, std::uint64_t off, std::uint64_t len) {
    if (!find(id)) return DOS_EBADF;
    auto it = std::find_if(locks_.begin(), locks_.end(),
                           [&](const lock_range& l) { return l.id == id && l.off == off && l.len == len; });
    if (it == locks_.end()) return DOS_ELOCK;
    locks_.erase(it);
    return 0;
}

} // namespace hostfs
