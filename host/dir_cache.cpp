#include "host/dir_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "host/attributes.h"
#include "host/errors.h"
#include "host/names.h"
#include "host/wire.h"

namespace hostfs {

namespace {

constexpr std::size_t MAX_DIR_TABLES = 64; // and so at most as many watches
constexpr std::size_t MAX_COMPONENT = 255;
// A long path on the wire: the drive's prefix (at most 80 characters) and the DOS part.
constexpr std::size_t LONG_WIRE_MAX = 80 + SRV_LONG_PATH_MAX;
// What changes a directory's names. A deleted directory's watch ends with IN_IGNORED.
constexpr std::uint32_t NAME_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF;

std::atomic<bool> g_force_stamps{false};

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// File systems whose directories can change where this kernel does not see it (another client
// of a network file system, the other side of a FUSE or 9p share): inotify stays silent there.
bool shared_fs(long type) {
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFu) {
    case 0x6969:     // NFS
    case 0x517B:     // SMB
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x65735546: // FUSE
    case 0x01021997: // 9p
    case 0x00C36400: // Ceph
    case 0x5346414F: // AFS
    case 0x6B414653: // kAFS
    case 0x73757245: // Coda
    case 0x47504653: // GPFS
    case 0x01161970: // GFS2
    case 0x7461636F: // OCFS2
        return true;
    default: return false;
    }
}

} // namespace

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + '/' + name;
}

int stat_rel(const tree& t, const std::string& rel, struct stat& st) {
    unique_fd fd(t.open(rel, O_PATH));
    if (!fd) return -fd.get();
    return fstat(fd.get(), &st) == 0 ? 0 : errno;
}

std::uint16_t dir_error(int err) {
    return (err == ENOENT || err == ENOTDIR) ? DOS_ENOPATH : dos_error_from_errno(err);
}

void dir_cache_force_stamps(bool on) { g_force_stamps = on; }

int resolved::open(const tree& t, int flags, mode_t mode) const {
    if (root) return t.open("", flags, mode);
    int fd = t.open_in(parent(t), name, flags, mode);
    // A link that leaves the parent may still stay below the root: the whole path decides.
    if (fd == -EXDEV && parent_fd) fd = t.open(rel(), flags, mode);
    return fd;
}

dir_cache::dir_cache(const tree& t, codepage cp) : t_(t), cp_(cp) {
    if (!g_force_stamps) events_ = unique_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
}

dir_cache::~dir_cache() = default; // closing the instance ends its watches

dir_table* dir_cache::get(const std::string& dir, int& err, unique_fd* keep) {
    drain();
    unique_fd fd;
    if (!dir.empty()) {
        fd = unique_fd(t_.open(dir, O_RDONLY | O_DIRECTORY));
        if (!fd) {
            err = -fd.get();
            return nullptr;
        }
    }
    dir_key key;
    if (dir.empty()) {
        if (!root_key(key, err)) return nullptr;
    } else {
        struct stat st;
        if (fstat(fd.get(), &st) != 0) {
            err = errno;
            return nullptr;
        }
        key = dir_key(st.st_dev, st.st_ino);
    }
    dir_table* tab = table(dir.empty() ? t_.root.get() : fd.get(), key, dir.empty(), err);
    if (tab && keep) *keep = std::move(fd);
    return tab;
}

bool dir_cache::root_key(dir_key& key, int& err) {
    if (!root_known_) {
        struct stat st;
        if (fstat(t_.root.get(), &st) != 0) {
            err = errno;
            return false;
        }
        root_key_ = dir_key(st.st_dev, st.st_ino);
        root_known_ = true;
    }
    key = root_key_;
    return true;
}

// A watch on the directory open as `fd`, made before it is listed so that every change after
// the listing began is reported; -1 where none can be had (no inotify, no /proc, the user's
// limit of watches reached, a shared file system).
int dir_cache::watch(int fd) {
    if (!events_) return -1;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0 || shared_fs(long(fs.f_type))) return -1;
    return inotify_add_watch(events_.get(), proc_path(fd).c_str(), NAME_EVENTS | IN_ONLYDIR);
}

void dir_cache::drop(table_map::iterator it) {
    if (int wd = it->second.watch; wd >= 0) {
        inotify_rm_watch(events_.get(), wd);
        watched_.erase(wd);
    }
    tables_.erase(it);
}

void dir_cache::drop_all() {
    while (!tables_.empty()) drop(tables_.begin());
}

void dir_cache::drain() {
    if (!events_) return;
    // Asking how much is queued is cheaper than a read that finds nothing.
    int queued = 0;
    if (ioctl(events_.get(), FIONREAD, &queued) == 0 && queued == 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(events_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // EAGAIN: nothing (more) has changed
        for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event e;
            std::memcpy(&e, buf + off, sizeof e);
            off += ssize_t(sizeof e + e.len);
            if (e.mask & IN_Q_OVERFLOW) {
                drop_all(); // changes were lost: none of the tables can be trusted
                continue;
            }
            auto w = watched_.find(e.wd);
            if (w == watched_.end()) continue; // a watch already given up
            auto it = tables_.find(w->second);
            if (e.mask & IN_IGNORED) { // the kernel ended the watch itself
                watched_.erase(w);
                if (it != tables_.end()) it->second.watch = -1;
            }
            if (it != tables_.end()) drop(it);
        }
    }
}

dir_table* dir_cache::table(int fd, const dir_key& key, bool root, int& err) {
    auto it = tables_.find(key);
    if (it != tables_.end() && it->second.watch >= 0) { // no event for it since the listing began
        it->second.last_use = ++tick_;
        return &it->second;
    }
    // Taken before the stamps are read: a change after this moment moves them once they settled.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
        return nullptr;
    }
    if (it != tables_.end() && it->second.settled && same_time(it->second.mtime, st.st_mtim) &&
        same_time(it->second.ctime, st.st_ctim) && it->second.size == st.st_size) {
        it->second.last_use = ++tick_;
        return &it->second;
    }
    if (it != tables_.end()) {
        drop(it);
        it = tables_.end();
    }
    // The stream takes a descriptor of its own, with its own position: the other one is kept
    // for *at() calls and for listings to come.
    int rd =
        root ? t_.open("", O_RDONLY | O_DIRECTORY) : ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rd < 0) {
        err = root ? -rd : errno;
        return nullptr;
    }
    DIR* d = fdopendir(rd);
    if (!d) {
        err = errno;
        ::close(rd);
        return nullptr;
    }
    int wd = watch(fd);
    dir_table tab;
    tab.mtime = st.st_mtim;
    tab.ctime = st.st_ctim;
    tab.size = st.st_size;
    tab.settled = stamp_settled(st.st_mtim, now) && stamp_settled(st.st_ctim, now);
    tab.listing = ++listings_;
    tab.last_use = ++tick_;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        tab.hosts.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(tab.hosts.begin(), tab.hosts.end());
    tab.dos = dos_assign_names(tab.hosts, cp_);
    tab.by_host.reserve(tab.hosts.size());
    tab.by_dos.reserve(tab.hosts.size());
    for (std::size_t i = 0; i < tab.hosts.size(); ++i) {
        tab.by_host.emplace(tab.hosts[i], i);
        tab.by_dos.emplace(tab.dos[i], i);
    }
    if (tables_.size() >= MAX_DIR_TABLES) {
        auto oldest = std::min_element(tables_.begin(), tables_.end(), [](const auto& a, const auto& b) {
            return a.second.last_use < b.second.last_use;
        });
        drop(oldest);
    }
    tab.watch = wd;
    if (wd >= 0) watched_[wd] = key;
    dir_table& slot = tables_[key];
    slot = std::move(tab);
    return &slot;
}

const dir_cache::held_dir* dir_cache::held(const std::string& dir, std::uint64_t via, int& err) {
    auto it = held_.find(dir);
    if (it != held_.end() && it->second.via == via) return &it->second;
    unique_fd fd(t_.open(dir, O_RDONLY | O_DIRECTORY));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        err = fd ? errno : -fd.get();
        return nullptr;
    }
    // Requests in flight keep what they hold; the map only lets go of its share.
    if (held_.size() >= MAX_DIR_TABLES) held_.clear();
    held_dir& h = held_[dir];
    h = held_dir{std::make_shared<const unique_fd>(fd.release()), dir_key(st.st_dev, st.st_ino), via};
    return &h;
}

void dir_cache::forget(int dirfd) {
    struct stat st;
    if (fstat(dirfd, &st) != 0) return;
    auto it = tables_.find(dir_key(st.st_dev, st.st_ino));
    if (it != tables_.end()) drop(it);
}

const std::vector<std::string>& dir_cache::long_names(dir_table& tab) {
    if (!tab.long_ready) {
        tab.longs.resize(tab.hosts.size());
        tab.by_long.reserve(tab.hosts.size());
        for (std::size_t i = 0; i < tab.hosts.size(); ++i) {
            std::string lng = dos_long_name(tab.hosts[i], cp_);
            tab.longs[i] = lng.empty() ? tab.dos[i] : std::move(lng);
            tab.by_long.emplace(dos_upper(tab.longs[i], cp_), i); // hosts are sorted: the first keeps it
        }
        tab.long_ready = true;
    }
    return tab.longs;
}

// The exact host name first, then the DOS name ignoring case; for a long name the host name it
// reads as in UTF-8, then the DOS name, then the long name ignoring case.
std::size_t dir_cache::lookup(dir_table& tab, std::string_view comp, bool long_names) {
    std::string utf8 = long_names ? cp_to_utf8(cp_, comp) : std::string();
    if (auto it = tab.by_host.find(long_names ? std::string_view(utf8) : comp); it != tab.by_host.end())
        return it->second;
    std::string upper = dos_upper(comp, cp_);
    if (auto it = tab.by_dos.find(upper); it != tab.by_dos.end()) return it->second;
    if (long_names) {
        this->long_names(tab);
        if (auto it = tab.by_long.find(upper); it != tab.by_long.end()) return it->second;
    }
    return std::string::npos;
}

resolved dir_cache::resolve(std::string_view path, bool long_names, std::size_t floor,
                            std::vector<shown_names>* names) {
    drain();
    resolved r;
    std::vector<std::string_view>& comps = comps_;
    comps.clear();
    std::size_t kept = 0; // components that start before `floor`
    if (long_names && path.size() > LONG_WIRE_MAX) {
        r.err = DOS_ENOPATH;
        return r;
    }
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = i;
        while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
        std::string_view c = path.substr(i, j - i);
        bool before = i < floor;
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (comps.empty()) {
                r.err = DOS_EACCES;
                return r;
            }
            if (!before && comps.size() == kept) {
                r.err = DOS_ENOPATH;
                return r;
            }
            comps.pop_back();
            if (before) kept = comps.size();
            continue;
        }
        if (c.size() > MAX_COMPONENT || (long_names && !dos_long_valid(c))) {
            r.err = DOS_ENOPATH;
            return r;
        }
        for (char ch : c)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                r.err = DOS_ENOPATH;
                return r;
            }
        comps.push_back(c);
        if (before) kept = comps.size();
    }
    if (names) names->clear();
    if (comps.empty()) {
        r.root = r.found = true;
        return r;
    }
    // Each directory's table is checked before its children are looked up in it, so a held
    // child is used only under the listing of its parent that it was found in.
    std::uint64_t via = 0;
    for (std::size_t k = 0; k < comps.size(); ++k) {
        int err = 0;
        dir_key key;
        const held_dir* h = r.dir.empty() ? nullptr : held(r.dir, via, err);
        dir_table* tab = nullptr;
        if (h)
            tab = table(h->fd->get(), h->key, false, err);
        else if (r.dir.empty() && root_key(key, err))
            tab = table(t_.root.get(), key, true, err);
        if (!tab) {
            r.err = dir_error(err);
            return r;
        }
        via = tab->listing;
        std::size_t at = lookup(*tab, comps[k], long_names);
        bool found = at != std::string::npos;
        if (found && names && k >= kept) names->push_back({tab->dos[at], this->long_names(*tab)[at]});
        if (k + 1 == comps.size() && h) r.parent_fd = h->fd;
        if (k + 1 < comps.size()) {
            if (!found) {
                r.err = DOS_ENOPATH;
                return r;
            }
            r.dir = join(r.dir, tab->hosts[at]);
        } else {
            r.found = found;
            r.typed = cp_to_utf8(cp_, comps[k]);
            r.name = found ? tab->hosts[at] : r.typed;
        }
    }
    return r;
}

} // namespace hostfs
