#include "host/file_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/dos_fields.h"
#include "host/errors.h"
#include "host/names.h"
#include "host/tree.h"
#include "host/wire.h"

namespace hostfs {

namespace {

constexpr std::uint16_t FIRST_FILE_ID = 3;          // 0, 1 and 2 are the pre-opened streams
constexpr std::size_t MAX_OPEN_FILES = 1024;
constexpr std::size_t MAX_SEARCHES = 128;           // abandoned searches are evicted beyond this
constexpr std::size_t MAX_SEARCH_ENTRIES = 1 << 18; // entries kept over all searches
constexpr std::size_t MAX_MATCHES = 65535;          // the position travels in 16 bits
constexpr std::size_t MAX_DIR_TABLES = 64;
constexpr std::size_t MAX_COMPONENT = 255;
// A directory changed this recently may change again within the same timestamp tick without
// its time moving, so its cached names are not trusted.
constexpr std::time_t RACY_SECONDS = 2;
constexpr std::size_t FINDREC_LEN = sizeof(srv_findrec);
constexpr std::size_t STATREC_LEN = sizeof(srv_statrec);
constexpr std::size_t DISKINFO_LEN = 8;
constexpr std::size_t SEEK_LEN = 4;

struct request {
    std::uint32_t code, p1, p2;
    const std::uint8_t* data;
    std::size_t len;
};

struct reply {
    std::uint32_t code = 0, p1 = 0, p2 = 0;
    std::size_t len = 0;  // payload bytes in impl::out
};

reply fail(std::uint16_t err) {
    reply r;
    r.code = 1;
    r.p1 = err;
    return r;
}

// Success with `len` bytes of payload already in impl::out.
reply ok(std::uint32_t p1 = 0, std::size_t len = 0) {
    reply r;
    r.p1 = p1;
    r.len = len;
    return r;
}

reply fail_errno(int err) { return fail(dos_error_from_errno(err)); }

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + '/' + name;
}

// The NUL-terminated string at `off` in the payload; false when its NUL is missing.
bool payload_string(const request& q, std::size_t off, std::string_view& s) {
    if (off >= q.len) return false;
    const void* z = std::memchr(q.data + off, 0, q.len - off);
    if (!z) return false;
    s = std::string_view(reinterpret_cast<const char*>(q.data + off),
                         std::size_t(static_cast<const std::uint8_t*>(z) - (q.data + off)));
    return true;
}

std::uint8_t dos_attr(std::string_view name, const struct stat& st) {
    std::uint8_t a = 0;
    if (S_ISDIR(st.st_mode)) {
        a = DOS_ATTR_DIR;
    } else {
        a = DOS_ATTR_ARCHIVE;
        if (!(st.st_mode & S_IWUSR)) a |= DOS_ATTR_READONLY;
        if (!S_ISREG(st.st_mode)) a |= DOS_ATTR_SYSTEM;  // fifos, sockets, devices
    }
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= DOS_ATTR_HIDDEN;
    return a;
}

std::uint32_t dos_size(const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(st.st_size), 0xFFFFFFFFu));
}

std::uint32_t fmix32(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// DOS sharing rules among the server's own open files. Compatibility mode mixes only with
// itself; the deny modes refuse an open whose access they deny, both ways round.
bool share_conflict(std::uint8_t old_access, std::uint8_t old_share, std::uint8_t new_access, std::uint8_t new_share) {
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

const char* code_name(std::uint32_t code) {
    switch (code) {
    case SRV_OPEN: return "OPEN";
    case SRV_CREATE: return "CREATE";
    case SRV_UNLINK: return "UNLINK";
    case SRV_MKDIR: return "MKDIR";
    case SRV_RMDIR: return "RMDIR";
    case SRV_CHKDIR: return "CHKDIR";
    case SRV_RENAME: return "RENAME";
    case SRV_FFIRST: return "FFIRST";
    case SRV_FNEXT: return "FNEXT";
    case SRV_DISKINFO: return "DISKINFO";
    case SRV_READ: return "READ";
    case SRV_WRITE: return "WRITE";
    case SRV_SEEK: return "SEEK";
    case SRV_SETTIME: return "SETTIME";
    case SRV_CLOSE: return "CLOSE";
    case SRV_CHMOD: return "CHMOD";
    case SRV_LOCK: return "LOCK";
    case SRV_CREATE_NEW: return "CREATE_NEW";
    case SRV_STAT: return "STAT";
    default: return "?";
    }
}

// The largest reply payload a request can have. A window without room for it is refused before
// the request does anything (opens, moves or reads nothing).
std::size_t reply_room(std::uint32_t code, std::uint32_t p2) {
    switch (code) {
    case SRV_FFIRST: case SRV_FNEXT: return FINDREC_LEN;
    case SRV_DISKINFO: return DISKINFO_LEN;
    case SRV_READ: return p2;  // the count
    case SRV_SEEK: return SEEK_LEN;
    case SRV_STAT: return STATREC_LEN;
    default: return 0;
    }
}

bool takes_path(std::uint32_t code) {
    switch (code) {
    case SRV_OPEN: case SRV_CREATE: case SRV_UNLINK: case SRV_MKDIR: case SRV_RMDIR: case SRV_CHKDIR:
    case SRV_RENAME: case SRV_FFIRST: case SRV_DISKINFO: case SRV_CHMOD: case SRV_CREATE_NEW: case SRV_STAT:
        return true;
    default:
        return false;
    }
}

struct dir_table {
    timespec mtime{}, ctime{};
    std::uint64_t last_use = 0;
    std::vector<std::string> hosts;  // sorted
    std::vector<std::string> dos;    // DOS name of hosts[i]
    std::unordered_map<std::string, std::size_t> by_dos;  // upper-cased DOS name -> index
};

struct found_entry {
    std::string name;
    std::uint8_t attr;
    dos_stamp stamp;
    std::uint32_t size;
};

struct search {
    std::vector<found_entry> entries;
    dos_packed templ;
    std::uint64_t last_use = 0;
};

struct open_file {
    int fd = -1;  // -1: the id is free
    std::uint8_t access = 0, share = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct lock_range {
    dev_t dev;
    ino_t ino;
    std::uint16_t id;
    std::uint64_t off, len;
};

// A path resolved to host names: the parent directory and the last component.
struct resolved {
    std::uint16_t err = 0;
    bool root = false;    // the path names the exported directory itself
    bool found = false;   // the last component exists (name is then its host name)
    std::string dir;      // host names from the root, joined by "/"
    std::string name;
    unique_fd parent_fd;  // dir, opened below the root (empty when dir is the root)
    std::string rel() const { return join(dir, name); }
    int parent(const tree& t) const { return parent_fd ? parent_fd.get() : t.root.get(); }
};

// A directory that cannot be opened: a missing one, or a file where a directory should be, is
// a path not found.
std::uint16_t dir_error(int err) { return (err == ENOENT || err == ENOTDIR) ? DOS_ENOPATH : dos_error_from_errno(err); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

struct server::impl {
    options opts;
    tree t;
    std::string label;
    std::vector<open_file> files;  // index = id - FIRST_FILE_ID
    std::vector<lock_range> locks;
    std::unordered_map<std::uint32_t, search> searches;
    std::size_t search_entries = 0;
    std::uint32_t search_counter = 0;
    std::uint64_t secret = 0;
    std::uint64_t tick = 0;
    std::map<std::pair<dev_t, ino_t>, dir_table> tables;
    std::uint64_t stream_pos[3] = {0, 0, 0};
    std::uint8_t in[MAXDATA];
    std::uint8_t out[MAXDATA];

    explicit impl(options o) : opts(std::move(o)) {
        if (!t.open_root(opts.root))
            throw std::runtime_error("cannot open the exported directory " + opts.root + ": " + std::strerror(errno));
        std::error_code ec;
        auto canon = std::filesystem::canonical(opts.root, ec);
        label = dos_label(ec ? std::string() : canon.filename().string());
        std::random_device rd;
        secret = (std::uint64_t(rd()) << 32) | rd();
        search_counter = rd();
    }

    ~impl() {
        for (auto& f : files)
            if (f.fd >= 0) ::close(f.fd);
    }

    // ---- directory names -------------------------------------------------------------

    // The names of directory `dir`, read again when it changed; nullptr and errno when the
    // directory cannot be opened. The directory's descriptor goes to `keep` (left empty for
    // the root, whose descriptor the tree holds).
    dir_table* get_table(const std::string& dir, int& err, unique_fd* keep = nullptr) {
        unique_fd fd;
        struct stat st;
        if (dir.empty()) {
            if (fstat(t.root.get(), &st) != 0) {
                err = errno;
                return nullptr;
            }
        } else {
            fd = unique_fd(t.open(dir, O_RDONLY | O_DIRECTORY));
            if (!fd) {
                err = -fd.get();
                return nullptr;
            }
            if (fstat(fd.get(), &st) != 0) {
                err = errno;
                return nullptr;
            }
        }
        auto key = std::make_pair(st.st_dev, st.st_ino);
        auto it = tables.find(key);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        bool racy = st.st_mtim.tv_sec + RACY_SECONDS >= now.tv_sec || st.st_ctim.tv_sec + RACY_SECONDS >= now.tv_sec;
        if (it != tables.end() && !racy && same_time(it->second.mtime, st.st_mtim) && same_time(it->second.ctime, st.st_ctim)) {
            it->second.last_use = ++tick;
            if (keep) *keep = std::move(fd);
            return &it->second;
        }
        // The stream takes a descriptor of its own; the kept one only serves *at() calls.
        int rd = dir.empty() ? t.open(dir, O_RDONLY | O_DIRECTORY) : ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        if (rd < 0) {
            err = dir.empty() ? -rd : errno;
            return nullptr;
        }
        DIR* d = fdopendir(rd);
        if (!d) {
            err = errno;
            ::close(rd);
            return nullptr;
        }
        dir_table tab;
        tab.mtime = st.st_mtim;
        tab.ctime = st.st_ctim;
        tab.last_use = ++tick;
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            tab.hosts.emplace_back(e->d_name);
        }
        closedir(d);
        std::sort(tab.hosts.begin(), tab.hosts.end());
        tab.dos = dos_assign_names(tab.hosts);
        tab.by_dos.reserve(tab.hosts.size());
        for (std::size_t i = 0; i < tab.dos.size(); ++i) tab.by_dos.emplace(dos_upper(tab.dos[i]), i);
        if (it == tables.end() && tables.size() >= MAX_DIR_TABLES) {
            auto oldest = std::min_element(tables.begin(), tables.end(),
                                           [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
            tables.erase(oldest);
        }
        dir_table& slot = tables[key];
        slot = std::move(tab);
        if (keep) *keep = std::move(fd);
        return &slot;
    }

    void forget_table(int dirfd) {
        struct stat st;
        if (fstat(dirfd, &st) == 0) tables.erase(std::make_pair(st.st_dev, st.st_ino));
    }

    // The host name of `comp` in `dir`: the exact name first, then the DOS name ignoring case.
    // Returns 0 (found tells whether it exists) or an errno for the directory.
    int lookup(const std::string& dir, const std::string& comp, std::string& host, bool& found, unique_fd* keep) {
        int err = 0;
        dir_table* tab = get_table(dir, err, keep);
        if (!tab) return err;
        found = true;
        if (std::binary_search(tab->hosts.begin(), tab->hosts.end(), comp)) {
            host = comp;
            return 0;
        }
        auto it = tab->by_dos.find(dos_upper(comp));
        if (it != tab->by_dos.end()) {
            host = tab->hosts[it->second];
            return 0;
        }
        found = false;
        return 0;
    }

    // Resolves a guest path. "/" and "\" both separate; "." is skipped and ".." goes back one
    // component, never above the root (access denied). Control characters are refused.
    resolved resolve(std::string_view path) {
        resolved r;
        std::vector<std::string> comps;
        std::size_t i = 0;
        while (i <= path.size()) {
            std::size_t j = path.find_first_of("/\\", i);
            if (j == std::string_view::npos) j = path.size();
            std::string_view c = path.substr(i, j - i);
            i = j + 1;
            if (c.empty() || c == ".") continue;
            if (c == "..") {
                if (comps.empty()) {
                    r.err = DOS_EACCES;
                    return r;
                }
                comps.pop_back();
                continue;
            }
            if (c.size() > MAX_COMPONENT) {
                r.err = DOS_ENOPATH;
                return r;
            }
            for (char ch : c)
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                    r.err = DOS_ENOPATH;
                    return r;
                }
            comps.emplace_back(c);
        }
        if (comps.empty()) {
            r.root = r.found = true;
            return r;
        }
        for (std::size_t k = 0; k < comps.size(); ++k) {
            std::string host;
            bool found = false;
            int err = lookup(r.dir, comps[k], host, found, k + 1 == comps.size() ? &r.parent_fd : nullptr);
            if (err) {
                r.err = dir_error(err);
                return r;
            }
            if (k + 1 < comps.size()) {
                if (!found) {
                    r.err = DOS_ENOPATH;
                    return r;
                }
                r.dir = join(r.dir, host);
            } else {
                r.found = found;
                r.name = found ? host : comps[k];
            }
        }
        return r;
    }

    // stat() of a path below the root, following links only where they stay inside.
    int stat_rel(const std::string& rel, struct stat& st) {
        unique_fd fd(t.open(rel, O_PATH));
        if (!fd) return -fd.get();
        return fstat(fd.get(), &st) == 0 ? 0 : errno;
    }

    // The path at the start of a request's payload, resolved. A payload without its NUL reads
    // as a bad path; a request that would change the export is refused on a read-only one
    // before its path is looked up.
    resolved request_path(const request& q, bool changes) {
        resolved r;
        std::string_view path;
        if (!payload_string(q, 0, path)) r.err = DOS_ENOPATH;
        else if (changes && opts.read_only) r.err = DOS_EACCES;
        else r = resolve(path);
        return r;
    }

    // ---- open files ------------------------------------------------------------------

    open_file* file(std::uint32_t p) {
        std::uint32_t id = p & 0xFFFF;
        if (id < FIRST_FILE_ID || id - FIRST_FILE_ID >= files.size()) return nullptr;
        open_file& f = files[id - FIRST_FILE_ID];
        return f.fd >= 0 ? &f : nullptr;
    }

    bool share_ok(const struct stat& st, std::uint8_t access, std::uint8_t share) {
        for (const auto& f : files)
            if (f.fd >= 0 && f.dev == st.st_dev && f.ino == st.st_ino && share_conflict(f.access, f.share, access, share))
                return false;
        return true;
    }

    // Whether an opened host file may be used as DOS asks: 0, or the DOS error that refuses it.
    std::uint16_t open_refusal(const struct stat& st, std::uint8_t access, std::uint8_t share) {
        if (!S_ISREG(st.st_mode)) return DOS_EACCES;
        // DOS's read-only attribute holds whatever the host would allow (root included).
        if (access != DOS_ACCESS_READ && !(st.st_mode & S_IWUSR)) return DOS_EACCES;
        if (!share_ok(st, access, share)) return DOS_ESHARE;
        return 0;
    }

    // Gives the open file the lowest free id, so ids stay small and are reused only after
    // their close.
    reply add_file(unique_fd fd, const struct stat& st, std::uint8_t access, std::uint8_t share) {
        std::size_t slot = 0;
        while (slot < files.size() && files[slot].fd >= 0) ++slot;
        if (slot == files.size()) {
            if (files.size() >= MAX_OPEN_FILES) return fail(DOS_EMFILE);
            files.emplace_back();
        }
        open_file& f = files[slot];
        f.fd = fd.release();
        f.access = access;
        f.share = share;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        return ok(std::uint32_t(slot + FIRST_FILE_ID));
    }

    bool locked_by_other(const open_file& f, std::uint16_t id, std::uint64_t pos, std::uint64_t len) {
        for (const auto& l : locks)
            if (l.dev == f.dev && l.ino == f.ino && l.id != id && ranges_overlap(l.off, l.len, pos, len)) return true;
        return false;
    }

    // ---- requests --------------------------------------------------------------------

    reply op_open(const request& q) {
        std::uint8_t mode = std::uint8_t(q.p1);
        std::uint8_t access = mode & DOS_ACCESS_MASK, share = mode & DOS_SHARE_MASK;
        if (access > DOS_ACCESS_RW || share > DOS_SHARE_DENY_NONE) return fail(DOS_EACCODE);
        resolved r = request_path(q, access != DOS_ACCESS_READ);
        if (r.err) return fail(r.err);
        if (r.root) return fail(DOS_EACCES);
        if (!r.found) return fail(DOS_ENOENT);
        int flags = access == DOS_ACCESS_READ ? O_RDONLY : access == DOS_ACCESS_WRITE ? O_WRONLY : O_RDWR;
        unique_fd fd(t.open(r.rel(), flags | O_NONBLOCK | O_NOCTTY));
        if (!fd) return fail_errno(-fd.get());
        struct stat st;
        if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
        if (std::uint16_t err = open_refusal(st, access, share)) return fail(err);
        return add_file(std::move(fd), st, access, share);
    }

    reply op_create(const request& q, bool must_be_new) {
        resolved r = request_path(q, true);
        if (r.err) return fail(r.err);
        if (r.root) return fail(DOS_EACCES);
        std::string rel = r.rel();
        mode_t perm = (q.p2 & SRV_MODE_OWNER_WRITE) ? 0666 : 0444;
        unique_fd fd(t.open(rel, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY, perm));
        struct stat st;
        if (fd) {
            forget_parent(r);
            if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
            reply rep = add_file(std::move(fd), st, DOS_ACCESS_RW, DOS_SHARE_COMPAT);
            if (rep.code != 0) unlink_rel(r);  // no id for it: do not leave a stray file
            return rep;
        }
        if (-fd.get() != EEXIST) return fail_errno(-fd.get());
        if (must_be_new) return fail(DOS_EEXIST);
        fd = unique_fd(t.open(rel, O_RDWR | O_NONBLOCK | O_NOCTTY));
        if (!fd) return fail_errno(-fd.get());
        if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
        if (std::uint16_t err = open_refusal(st, DOS_ACCESS_RW, DOS_SHARE_COMPAT)) return fail(err);
        if (ftruncate(fd.get(), 0) != 0) return fail_errno(errno);
        return add_file(std::move(fd), st, DOS_ACCESS_RW, DOS_SHARE_COMPAT);
    }

    void forget_parent(const resolved& r) { forget_table(r.parent(t)); }

    void unlink_rel(const resolved& r) { unlinkat(r.parent(t), r.name.c_str(), 0); }

    reply op_unlink(const request& q) {
        resolved r = request_path(q, true);
        if (r.err) return fail(r.err);
        if (r.root) return fail(DOS_EACCES);
        if (!r.found) return fail(DOS_ENOENT);
        int dir = r.parent(t);
        struct stat st;
        if (fstatat(dir, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
        if (S_ISDIR(st.st_mode)) return fail(DOS_EACCES);
        struct stat target;
        if (S_ISLNK(st.st_mode) && stat_rel(r.rel(), target) == 0) st = target;
        if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return fail(DOS_EACCES);
        if (unlinkat(dir, r.name.c_str(), 0) != 0) return fail_errno(errno);
        forget_table(dir);
        return ok();
    }

    reply op_mkdir(const request& q) {
        resolved r = request_path(q, true);
        if (r.err) return fail(r.err);
        if (r.root || r.found) return fail(DOS_EACCES);
        int dir = r.parent(t);
        if (mkdirat(dir, r.name.c_str(), (q.p1 & SRV_MODE_OWNER_WRITE) ? 0777 : 0555) != 0)
            return errno == EEXIST ? fail(DOS_EACCES) : fail_errno(errno);
        forget_table(dir);
        return ok();
    }

    reply op_rmdir(const request& q) {
        resolved r = request_path(q, true);
        if (r.err) return fail(r.err);
        if (r.root) return fail(DOS_ECURDIR);
        if (!r.found) return fail(DOS_ENOPATH);
        int dir = r.parent(t);
        if (unlinkat(dir, r.name.c_str(), AT_REMOVEDIR) != 0) {
            if (errno == ENOTEMPTY || errno == EEXIST) return fail(DOS_EACCES);
            if (errno == ENOTDIR) return fail(DOS_ENOPATH);
            return fail_errno(errno);
        }
        forget_table(dir);
        return ok();
    }

    reply op_chkdir(const request& q) {
        resolved r = request_path(q, false);
        if (r.err || !r.found) return fail(DOS_ENOPATH);
        if (r.root) return ok();
        unique_fd fd(t.open(r.rel(), O_PATH | O_DIRECTORY));
        return fd ? ok() : fail(DOS_ENOPATH);
    }

    reply op_rename(const request& q) {
        std::string_view from, to;
        if (!payload_string(q, 0, from) || !payload_string(q, from.size() + 1, to)) return fail(DOS_ENOPATH);
        if (opts.read_only) return fail(DOS_EACCES);
        resolved a = resolve(from);
        if (a.err) return fail(a.err);
        if (a.root) return fail(DOS_EACCES);
        if (!a.found) return fail(DOS_ENOENT);
        resolved b = resolve(to);
        if (b.err) return fail(b.err);
        if (b.root) return fail(DOS_EACCES);
        if (b.found) {
            // The same entry under another spelling (DOS upper-cases both names): nothing to do.
            if (a.dir == b.dir && a.name == b.name) return ok();
            return fail(DOS_EACCES);
        }
        int da = a.parent(t), db = b.parent(t);
        if (renameat2(da, a.name.c_str(), db, b.name.c_str(), RENAME_NOREPLACE) != 0) {
            int err = errno;
            if (err == EINVAL || err == ENOSYS) {
                // The file system cannot refuse a replacement itself: check, then rename.
                struct stat st;
                if (fstatat(db, b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(DOS_EACCES);
                if (renameat(da, a.name.c_str(), db, b.name.c_str()) == 0) err = 0;
                else err = errno;
            }
            if (err == EEXIST || err == EINVAL || err == ENOTEMPTY) return fail(DOS_EACCES);
            if (err) return fail_errno(err);
        }
        forget_table(da);
        forget_table(db);
        return ok();
    }

    std::uint16_t search_check(std::uint32_t id, std::uint16_t pos) const {
        std::uint64_t x = ((std::uint64_t(id) << 16) | pos) ^ secret;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        x ^= x >> 33;
        return std::uint16_t(x);
    }

    void store_search(std::uint32_t id, search s) {
        while (!searches.empty() &&
               (searches.size() >= MAX_SEARCHES || search_entries + s.entries.size() > MAX_SEARCH_ENTRIES)) {
            auto oldest = std::min_element(searches.begin(), searches.end(),
                                           [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
            search_entries -= oldest->second.entries.size();
            searches.erase(oldest);
        }
        search_entries += s.entries.size();
        searches[id] = std::move(s);
    }

    void drop_search(std::unordered_map<std::uint32_t, search>::iterator it) {
        search_entries -= it->second.entries.size();
        searches.erase(it);
    }

    reply find_reply(std::uint8_t srch_attr, std::uint32_t id, const search& s, std::uint16_t pos) {
        const found_entry& e = s.entries[pos];
        srv_findrec f{};
        f.srch_attr = srch_attr;
        std::memcpy(f.templ, s.templ.data(), sizeof f.templ);
        f.state_pos = std::uint16_t(pos + 1);
        f.state_id = id;
        f.state_check = search_check(id, f.state_pos);
        f.attr = e.attr;
        f.time = e.stamp.time;
        f.date = e.stamp.date;
        f.size = e.size;
        std::size_t n = std::min(e.name.size(), sizeof f.name - 1);
        std::memcpy(f.name, e.name.data(), n);
        srv_findrec_encode(f, out);
        return ok(0, FINDREC_LEN);
    }

    // Lists the matching entries once, at the start of the search, so that a loop that deletes
    // or renames what it finds still sees every match exactly once.
    reply op_ffirst(const request& q) {
        std::string_view path;
        if (!payload_string(q, 0, path)) return fail(DOS_ENOPATH);
        std::uint8_t attr = std::uint8_t(q.p1);
        std::size_t cut = path.find_last_of("/\\");
        std::string_view dir_part = cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
        std::string_view pattern = cut == std::string_view::npos ? path : path.substr(cut + 1);
        resolved r = resolve(dir_part);
        if (r.err) return fail(r.err == DOS_ENOENT ? DOS_ENOPATH : r.err);
        if (!r.found) return fail(DOS_ENOPATH);
        std::string rel = r.rel();
        search s;
        s.templ = dos_pack(pattern);
        struct stat st;
        if (attr == DOS_ATTR_VOLUME) {
            // The volume label alone: one entry naming the export.
            if (stat_rel(rel, st) != 0) return fail(DOS_ENOPATH);
            if (dos_match(s.templ, dos_pack(label)))
                s.entries.push_back({label, DOS_ATTR_VOLUME, dos_stamp_from_time(st.st_mtime), 0});
        } else {
            int err = 0;
            unique_fd kept;
            dir_table* tab = get_table(rel, err, &kept);
            if (!tab) return fail(dir_error(err));
            int dirfd = kept ? kept.get() : t.root.get();
            auto wanted = [&](std::uint8_t a) {
                return (a & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIR) & ~attr) == 0;
            };
            if (!r.root && (attr & DOS_ATTR_DIR)) {
                std::string parent = rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
                const std::pair<const char*, const std::string*> dots[] = {{".", &rel}, {"..", &parent}};
                for (const auto& [name, where] : dots)
                    if (dos_match(s.templ, dos_pack(name)) && stat_rel(*where, st) == 0)
                        s.entries.push_back({name, DOS_ATTR_DIR, dos_stamp_from_time(st.st_mtime), 0});
            }
            for (std::size_t i = 0; i < tab->hosts.size() && s.entries.size() < MAX_MATCHES; ++i) {
                if (!dos_match(s.templ, dos_pack(tab->dos[i]))) continue;
                const std::string& host = tab->hosts[i];
                if (fstatat(dirfd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                // A link is shown as what it points to, and not at all when that is outside.
                if (S_ISLNK(st.st_mode) && stat_rel(join(rel, host), st) != 0) continue;
                std::uint8_t a = dos_attr(host, st);
                if (!wanted(a)) continue;
                s.entries.push_back({tab->dos[i], a, dos_stamp_from_time(st.st_mtime), dos_size(st)});
            }
        }
        if (s.entries.empty()) return fail(DOS_ENMFILE);
        std::uint32_t id = fmix32(search_counter++ ^ std::uint32_t(secret));
        s.last_use = ++tick;
        store_search(id, std::move(s));
        return find_reply(attr, id, searches[id], 0);
    }

    // The search state comes back from the guest: it is only a key, checked before use.
    reply op_fnext(const request& q) {
        if (q.len < FINDREC_LEN) return fail(DOS_ENMFILE);
        srv_findrec f;
        srv_findrec_decode(q.data, f);
        // Copies, not references: the record's fields are unaligned.
        std::uint32_t id = f.state_id;
        std::uint16_t pos = f.state_pos;
        auto it = searches.find(id);
        if (it == searches.end() || f.state_check != search_check(id, pos)) return fail(DOS_ENMFILE);
        if (pos >= it->second.entries.size()) {
            drop_search(it);
            return fail(DOS_ENMFILE);
        }
        it->second.last_use = ++tick;
        return find_reply(f.srch_attr, id, it->second, pos);
    }

    reply op_diskinfo(const request& q) {
        std::string_view path;
        unique_fd fd;
        if (payload_string(q, 0, path)) {
            resolved r = resolve(path);
            if (!r.err && r.found) fd = unique_fd(t.open(r.rel(), O_PATH));
        }
        struct statvfs v;
        if (fstatvfs(fd ? fd.get() : t.root.get(), &v) != 0) return fail_errno(errno);
        dos_diskinfo d = dos_diskinfo_from(v.f_frsize ? v.f_frsize : v.f_bsize, v.f_blocks, v.f_bavail);
        put16(out + 0, d.sectors_per_cluster);
        put16(out + 2, d.free_clusters);
        put16(out + 4, d.bytes_per_sector);
        put16(out + 6, d.total_clusters);
        return ok(0, DISKINFO_LEN);
    }

    reply op_read(const request& q) {
        std::uint32_t id = q.p1 & 0xFFFF, count = q.p2;
        if (id == 0) {
            std::size_t n = opts.read_input ? std::min<std::size_t>(opts.read_input(out, count), count) : 0;
            stream_pos[0] += n;
            return ok(std::uint32_t(n), n);
        }
        if (id < FIRST_FILE_ID) return fail(DOS_EACCES);
        open_file* f = file(id);
        if (!f) return fail(DOS_EBADF);
        if (f->access == DOS_ACCESS_WRITE) return fail(DOS_EACCES);
        off_t pos = lseek(f->fd, 0, SEEK_CUR);
        if (pos >= 0 && locked_by_other(*f, std::uint16_t(id), std::uint64_t(pos), count)) return fail(DOS_ELOCK);
        std::size_t got = 0;
        while (got < count) {
            ssize_t n = ::read(f->fd, out + got, count - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail_errno(errno);
            if (n == 0) break;
            got += std::size_t(n);
        }
        return ok(std::uint32_t(got), got);
    }

    reply op_write(const request& q) {
        std::uint32_t id = q.p1 & 0xFFFF, count = q.p2;
        if (count > q.len) return fail(DOS_EDATA);
        if (id == 1 || id == 2) {
            const auto& sink = id == 1 ? opts.write_output : opts.write_error;
            if (sink && count) sink(q.data, count);
            stream_pos[id] += count;
            return ok(count);
        }
        if (id < FIRST_FILE_ID) return fail(DOS_EACCES);
        open_file* f = file(id);
        if (!f) return fail(DOS_EBADF);
        if (f->access == DOS_ACCESS_READ || opts.read_only) return fail(DOS_EACCES);
        off_t pos = lseek(f->fd, 0, SEEK_CUR);
        if (pos < 0) return fail_errno(errno);
        if (count == 0) {
            // DOS sets a file's length with a write of no bytes.
            if (ftruncate(f->fd, pos) != 0) return fail_errno(errno);
            return ok(0);
        }
        if (locked_by_other(*f, std::uint16_t(id), std::uint64_t(pos), count)) return fail(DOS_ELOCK);
        std::size_t put = 0;
        while (put < count) {
            ssize_t n = ::write(f->fd, q.data + put, count - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (put == 0) return fail_errno(n < 0 ? errno : ENOSPC);
                break;  // a short count tells DOS the disk is full
            }
            put += std::size_t(n);
        }
        return ok(std::uint32_t(put));
    }

    reply op_seek(const request& q) {
        std::uint32_t id = q.p1 & 0xFFFF, whence = q.p2;
        if (q.len < 4) return fail(DOS_EDATA);
        std::uint32_t v = get32(q.data);
        std::int64_t rel = std::int32_t(v);
        if (whence > SRV_SEEK_END) return fail(DOS_EINVFN);
        std::uint64_t pos;
        if (id < FIRST_FILE_ID) {
            // The streams have no length: a seek only moves the position DOS keeps for them.
            std::int64_t p = whence == SRV_SEEK_SET ? std::int64_t(v) : std::int64_t(stream_pos[id]) + rel;
            if (p < 0) return fail(DOS_EINVAL);
            stream_pos[id] = pos = std::uint64_t(p);
        } else {
            open_file* f = file(id);
            if (!f) return fail(DOS_EBADF);
            off_t r = whence == SRV_SEEK_SET ? lseek(f->fd, off_t(v), SEEK_SET)
                      : whence == SRV_SEEK_CUR ? lseek(f->fd, off_t(rel), SEEK_CUR)
                                               : lseek(f->fd, off_t(rel), SEEK_END);
            if (r < 0) return fail_errno(errno);
            pos = std::uint64_t(r);
        }
        std::uint32_t p32 = std::uint32_t(std::min<std::uint64_t>(pos, 0xFFFFFFFFu));
        put32(out, p32);
        return ok(p32, SEEK_LEN);
    }

    reply op_settime(const request& q) {
        std::uint32_t id = q.p2 & 0xFFFF;
        if (q.len < 4) return fail(DOS_EDATA);
        if (id < FIRST_FILE_ID) return ok();
        open_file* f = file(id);
        if (!f) return fail(DOS_EBADF);
        if (opts.read_only) return fail(DOS_EACCES);
        timespec ts[2];
        ts[0].tv_sec = 0;
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = time_from_dos_stamp(get16(q.data + 2), get16(q.data));
        ts[1].tv_nsec = 0;
        if (futimens(f->fd, ts) != 0) return fail_errno(errno);
        return ok();
    }

    reply op_close(const request& q) {
        std::uint32_t id = q.p1 & 0xFFFF;
        if (id < FIRST_FILE_ID) return ok();
        open_file* f = file(id);
        if (!f) return fail(DOS_EBADF);
        std::erase_if(locks, [&](const lock_range& l) { return l.id == id; });
        ::close(f->fd);
        *f = open_file{};
        return ok();
    }

    reply op_chmod(const request& q) {
        resolved r = request_path(q, true);
        if (r.err) return fail(r.err);
        if (!r.found) return fail(DOS_ENOENT);
        unique_fd fd(t.open(r.rel(), O_PATH));
        if (!fd) return fail_errno(-fd.get());
        struct stat st;
        if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
        if (S_ISDIR(st.st_mode)) return ok();  // DOS's read-only bit means nothing on a directory
        if (!S_ISREG(st.st_mode)) return fail(DOS_EACCES);
        // Only the owner's write bit follows DOS; "writable" does not open the file to others.
        mode_t m = st.st_mode & 07777;
        m = (q.p1 & SRV_MODE_OWNER_WRITE) ? (m | S_IWUSR) : (m & ~mode_t(0222));
        // fchmod() refuses O_PATH descriptors; the descriptor's own /proc entry changes the
        // file it was opened on, so no path is looked up twice.
        std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
        if (fchmodat(AT_FDCWD, proc.c_str(), m, 0) == 0) return ok();
        if (errno != ENOENT) return fail_errno(errno);
        unique_fd rw(t.open(r.rel(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
        if (!rw) return fail_errno(-rw.get());
        if (fchmod(rw.get(), m) != 0) return fail_errno(errno);
        return ok();
    }

    reply op_lock(const request& q) {
        std::uint32_t op = q.p1 & 0xFFFF, id = q.p2 & 0xFFFF;
        if (q.len < 8) return fail(DOS_EDATA);
        std::uint64_t off = get32(q.data), len = get32(q.data + 4);
        if (op > 1 || id < FIRST_FILE_ID) return fail(DOS_EINVFN);
        open_file* f = file(id);
        if (!f) return fail(DOS_EBADF);
        if (op == 0) {
            for (const auto& l : locks)
                if (l.dev == f->dev && l.ino == f->ino && ranges_overlap(l.off, l.len, off, len)) return fail(DOS_ELOCK);
            locks.push_back({f->dev, f->ino, std::uint16_t(id), off, len});
            return ok();
        }
        auto it = std::find_if(locks.begin(), locks.end(), [&](const lock_range& l) {
            return l.id == id && l.off == off && l.len == len;
        });
        if (it == locks.end()) return fail(DOS_ELOCK);
        locks.erase(it);
        return ok();
    }

    reply op_stat(const request& q) {
        resolved r = request_path(q, false);
        if (r.err) return fail(r.err);
        if (!r.found) return fail(DOS_ENOENT);
        struct stat st;
        if (r.root ? fstat(t.root.get(), &st) != 0 : fstatat(r.parent(t), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_errno(errno);
        if (S_ISLNK(st.st_mode))
            if (int err = stat_rel(r.rel(), st)) return fail_errno(err);
        dos_stamp s = dos_stamp_from_time(st.st_mtime);
        srv_statrec rec{};
        rec.attr = dos_attr(r.name, st);
        rec.time = s.time;
        rec.date = s.date;
        rec.size = dos_size(st);
        srv_statrec_encode(rec, out);
        return ok(0, STATREC_LEN);
    }

    reply dispatch(const request& q, std::size_t cap) {
        if (reply_room(q.code, q.p2) > cap) return fail(DOS_EDATA);
        switch (q.code) {
        case SRV_OPEN: return op_open(q);
        case SRV_CREATE: return op_create(q, false);
        case SRV_CREATE_NEW: return op_create(q, true);
        case SRV_UNLINK: return op_unlink(q);
        case SRV_MKDIR: return op_mkdir(q);
        case SRV_RMDIR: return op_rmdir(q);
        case SRV_CHKDIR: return op_chkdir(q);
        case SRV_RENAME: return op_rename(q);
        case SRV_FFIRST: return op_ffirst(q);
        case SRV_FNEXT: return op_fnext(q);
        case SRV_DISKINFO: return op_diskinfo(q);
        case SRV_READ: return op_read(q);
        case SRV_WRITE: return op_write(q);
        case SRV_SEEK: return op_seek(q);
        case SRV_SETTIME: return op_settime(q);
        case SRV_CLOSE: return op_close(q);
        case SRV_CHMOD: return op_chmod(q);
        case SRV_LOCK: return op_lock(q);
        case SRV_STAT: return op_stat(q);
        default: return fail(DOS_EINVFN);  // SRV_PATHWORD (4) included: no operation issues it
        }
    }

    void trace_line(const request& q, const reply& r, long long us) {
        std::string text;
        if (takes_path(q.code)) {
            std::size_t n = std::min<std::size_t>(q.len, 200);
            text += " \"";
            for (std::size_t i = 0; i < n; ++i) {
                unsigned char c = q.data[i];
                if (c == 0) {
                    if (q.code != SRV_RENAME || text.find("\" \"") != std::string::npos) break;
                    text += "\" \"";
                    continue;
                }
                if (c < 0x20 || c >= 0x7F || c == '"') {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02x", c);
                    text += esc;
                } else {
                    text += char(c);
                }
            }
            text += '"';
        }
        std::fprintf(opts.trace, "hostfs %u %s p1=0x%x p2=0x%x len=%zu%s -> %s %u p2=0x%x len=%zu %lldus\n", q.code,
                     code_name(q.code), q.p1, q.p2, q.len, text.c_str(), r.code ? "error" : "ok", r.p1, r.p2, r.len, us);
        std::fflush(opts.trace);
    }

    void doorbell(std::uint8_t* w, std::size_t size) {
        if (!w) return;
        if (size < SRV_DATA_OFFSET) {
            // No room even for the reply header: report a transport failure if possible.
            if (size >= 2) {
                w[0] = 1;
                std::atomic_thread_fence(std::memory_order_release);
                w[1] = 1;
            }
            return;
        }
        auto start = opts.trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        srv_req h;
        srv_req_decode(w + SRV_REQ_OFFSET, h);
        std::size_t cap = std::min(MAXDATA, size - SRV_DATA_OFFSET);
        request q{h.rq_code, h.rq_p1, h.rq_p2, in, 0};
        reply r;
        if (h.rq_len < SRV_HDRLEN || h.rq_len - SRV_HDRLEN > cap) {
            r = fail(DOS_EDATA);
        } else {
            // The guest may change its memory while we work: take one copy of the request.
            q.len = h.rq_len - SRV_HDRLEN;
            std::memcpy(in, w + SRV_DATA_OFFSET, q.len);
            try {
                r = dispatch(q, cap);
            } catch (const std::bad_alloc&) {
                r = fail(DOS_ENOMEM);
            } catch (const std::exception&) {
                r = fail(DOS_EACCES);
            }
        }
        if (r.len > cap) r = fail(DOS_EDATA);
        h.rq_len = std::uint16_t(SRV_HDRLEN + r.len);
        h.rq_code = r.code;
        h.rq_p1 = r.p1;
        h.rq_p2 = r.p2;
        srv_req_encode(h, w + SRV_REQ_OFFSET);
        std::memcpy(w + SRV_DATA_OFFSET, out, r.len);
        w[0] = 0;
        // The guest reads nothing before it sees ctl_done, so it must be the last byte written.
        std::atomic_thread_fence(std::memory_order_release);
        w[1] = 1;
        if (opts.trace) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
            trace_line(q, r, us);
        }
    }
};

server::server(options opts) : p_(std::make_unique<impl>(std::move(opts))) {}
server::~server() = default;

void server::doorbell(std::uint8_t* window, std::size_t size) { p_->doorbell(window, size); }

}  // namespace hostfs
