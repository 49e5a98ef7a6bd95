#include "host/operations.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

#include "host/attributes.h"
#include "host/dos_fields.h"
#include "host/errors.h"
#include "host/names.h"

namespace hostfs {

server_state::server_state(options o) : opts(std::move(o)) {
    if (!t.open_root(opts.root))
        throw std::runtime_error("cannot open the exported directory " + opts.root + ": " +
                                 std::strerror(errno));
    std::error_code ec;
    auto canon = std::filesystem::canonical(opts.root, ec);
    label = dos_label(ec ? std::string() : canon.filename().string());
}

namespace {

reply fail_errno(int err) { return fail(dos_error_from_errno(err)); }

// DOS positions and sizes are 32 bits: a larger file ends for DOS at its last 32-bit position (the
// size it is shown with), so no read or write goes past it and no position DOS keeps wraps round.
constexpr std::uint64_t DOS_FILE_END = 0xFFFFFFFFu;
std::uint32_t dos_room(off_t pos, std::uint32_t count) {
    std::uint64_t left = std::uint64_t(pos) < DOS_FILE_END ? DOS_FILE_END - std::uint64_t(pos) : 0;
    return std::uint32_t(std::min<std::uint64_t>(count, left));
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

// The path at the start of a request's payload, resolved. A payload without its NUL reads
// as a bad path; a request that would change the export is refused on a read-only one
// before its path is looked up.
resolved request_path(server_state& s, const request& q, bool changes) {
    resolved r;
    std::string_view path;
    if (!payload_string(q, 0, path))
        r.err = DOS_ENOPATH;
    else if (changes && s.opts.read_only)
        r.err = DOS_EACCES;
    else
        r = s.dirs.resolve(path, q.long_names());
    return r;
}

void unlink_rel(server_state& s, const resolved& r) { unlinkat(r.parent(s.t), r.name.c_str(), 0); }

// An opened file becomes an id, unless every id is taken.
reply add_file(server_state& s, unique_fd fd, const struct stat& st, std::uint8_t access, std::uint8_t share,
               const request& q, const std::string& name) {
    std::uint16_t id = s.files.add(std::move(fd), st, access, share, (q.p1 & SRV_OPEN_HANDLE) != 0);
    if (!id) return fail(DOS_EMFILE);
    s.files.find(id)->name = name;
    return ok(id);
}

// A write sets the archive bit, as DOS does. Only a stored value can lack it; the file is looked
// at once per id, and again after its attributes changed.
void mark_archived(server_state& s, open_file& f) {
    if (f.archived || !s.opts.dosattrib) return;
    f.archived = true;
    std::optional<std::uint32_t> stored = dosattrib_read_fd(f.fd);
    if (stored && !(*stored & DOS_ATTR_ARCHIVE)) dosattrib_write_fd(f.fd, *stored | DOS_ATTR_ARCHIVE);
}

// Deleting or renaming a file that a DOS handle holds open is refused, as DOS's file sharing
// refuses it; what the FCB cache keeps open does not hold the file.
bool held_open(server_state& s, int dir, const std::string& name) {
    struct stat st;
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           s.files.held(st);
}

} // namespace

reply op_open(server_state& s, const request& q) {
    std::uint8_t mode = std::uint8_t(q.p1);
    std::uint8_t access = mode & DOS_ACCESS_MASK, share = mode & DOS_SHARE_MASK;
    if (access > DOS_ACCESS_RW || share > DOS_SHARE_DENY_NONE) return fail(DOS_EACCODE);
    resolved r = request_path(s, q, access != DOS_ACCESS_READ);
    if (r.err) return fail(r.err);
    if (r.root) return fail(DOS_EACCES);
    if (!r.found) return fail(DOS_ENOENT);
    int flags = access == DOS_ACCESS_READ ? O_RDONLY : access == DOS_ACCESS_WRITE ? O_WRONLY : O_RDWR;
    unique_fd fd(r.open(s.t, flags | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail_errno(-fd.get());
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (std::uint16_t err = s.files.refusal(st, access, share)) return fail(err);
    return add_file(s, std::move(fd), st, access, share, q, r.name);
}

reply op_create(server_state& s, const request& q, bool must_be_new) {
    resolved r = request_path(s, q, true);
    if (r.err) return fail(r.err);
    if (r.root) return fail(DOS_EACCES);
    bool writable = (q.p2 & SRV_MODE_OWNER_WRITE) != 0;
    // Hidden or system asked for (SRV_CREATE_ATTR): kept in the extended attribute, which takes
    // a writable file to write, so a read-only one loses its write bits only after it.
    std::uint8_t kept =
        (q.p2 & SRV_CREATE_ATTR) ? std::uint8_t((q.p2 >> 16) & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM)) : 0;
    if (!s.opts.dosattrib) kept = 0;
    unique_fd fd(
        r.open(s.t, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY, writable || kept ? 0666 : 0444));
    struct stat st;
    if (fd) {
        s.dirs.forget(r.parent(s.t));
        if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
        if (kept) {
            dosattrib_write_fd(fd.get(), kept | DOS_ATTR_ARCHIVE | (writable ? 0 : DOS_ATTR_READONLY));
            if (!writable && fchmod(fd.get(), st.st_mode & 07555) == 0) st.st_mode &= 07555;
        }
        reply rep = add_file(s, std::move(fd), st, DOS_ACCESS_RW, DOS_SHARE_COMPAT, q, r.name);
        if (rep.code != 0) unlink_rel(s, r); // no id for it: do not leave a stray file
        if (q.long_names()) rep.p2 = SRV_CREATED;
        return rep;
    }
    if (-fd.get() != EEXIST) return fail_errno(-fd.get());
    if (must_be_new) return fail(DOS_EEXIST);
    fd = unique_fd(r.open(s.t, O_RDWR | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail_errno(-fd.get());
    if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (std::uint16_t err = s.files.refusal(st, DOS_ACCESS_RW, DOS_SHARE_COMPAT)) return fail(err);
    if (ftruncate(fd.get(), 0) != 0) return fail_errno(errno);
    reply rep = add_file(s, std::move(fd), st, DOS_ACCESS_RW, DOS_SHARE_COMPAT, q, r.name);
    if (rep.code != 0) return rep;
    if (q.long_names()) rep.p2 = SRV_REPLACED;
    open_file& f = *s.files.find(rep.p1);
    if (q.p2 & SRV_CREATE_ATTR) { // the attribute given replaces the old file's
        if (s.opts.dosattrib) {
            std::uint32_t stored = dosattrib_read_fd(f.fd).value_or(0);
            dosattrib_write_fd(f.fd, (stored & ~std::uint32_t(DOS_ATTR_KEPT)) | kept | DOS_ATTR_ARCHIVE);
            s.files.attributes_changed(st);
        }
        f.archived = true;
    } else {
        mark_archived(s, f);
    }
    return rep;
}

namespace {

// Deletes the entry `name` of the directory open as `dir` (at `rel` below the root): 0 or a DOS
// error.
std::uint16_t remove_file(server_state& s, int dir, const std::string& name, const std::string& rel) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return dos_error_from_errno(errno);
    if (S_ISDIR(st.st_mode)) return DOS_EACCES;
    if (S_ISREG(st.st_mode) && s.files.held(st)) return DOS_EACCES; // as held_open says
    struct stat target;
    if (S_ISLNK(st.st_mode) && stat_rel(s.t, rel, target) == 0) st = target;
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return DOS_EACCES;
    if (unlinkat(dir, name.c_str(), 0) != 0) return dos_error_from_errno(errno);
    return 0;
}

// The directory part and the last name of a path.
void split_last(std::string_view path, std::string_view& dir, std::string_view& last) {
    std::size_t cut = path.find_last_of("/\\");
    dir = cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
    last = cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The directory a search or a wildcard delete looks in, resolved with long names.
resolved pattern_dir(server_state& s, std::string_view dir_part, std::string_view pattern) {
    resolved r;
    if (!dos_long_valid(pattern, true)) {
        r.err = DOS_ENOPATH;
        return r;
    }
    r = s.dirs.resolve(dir_part, true);
    if (r.err == DOS_ENOENT || (!r.err && !r.found)) r.err = DOS_ENOPATH;
    return r;
}

// SRV_UNLINK | SRV_LONG with SRV_UNLINK_MATCH: every file the pattern matches, as a long search
// would list it, is deleted; a match that cannot be deleted stays and makes the answer 5.
reply unlink_matches(server_state& s, const request& q) {
    std::string_view path, dir_part, pattern;
    if (!payload_string(q, 0, path)) return fail(DOS_ENOPATH);
    if (s.opts.read_only) return fail(DOS_EACCES);
    split_last(path, dir_part, pattern);
    resolved r = pattern_dir(s, dir_part, pattern);
    if (r.err) return fail(r.err);
    std::string rel = r.rel();
    int err = 0;
    unique_fd kept;
    dir_table* tab = s.dirs.get(rel, err, &kept);
    if (!tab) return fail(dir_error(err));
    int dir = kept ? kept.get() : s.t.root.get();
    std::uint8_t allowed = std::uint8_t(q.p2), required = std::uint8_t(q.p2 >> 8);
    const std::vector<std::string>& longs = s.dirs.long_names(*tab);
    std::vector<std::string> matches;
    codepage cp = s.opts.names;
    for (std::size_t i = 0; i < tab->hosts.size(); ++i)
        if (dos_long_match(pattern, longs[i], cp) || dos_long_match(pattern, tab->dos[i], cp))
            matches.push_back(tab->hosts[i]);
    std::size_t deleted = 0, refused = 0;
    for (const std::string& host : matches) {
        struct stat st;
        if (fstatat(dir, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        bool link = S_ISLNK(st.st_mode);
        struct stat shown = st;
        if (link && stat_rel(s.t, join(rel, host), shown) != 0) shown = st;
        std::optional<std::uint32_t> stored;
        if (s.opts.dosattrib)
            stored = s.attrs.of(s.t, dir, host, link ? join(rel, host) : std::string(), shown, link);
        std::uint8_t a = dos_attr(host, shown, stored);
        if ((a & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIR) & ~allowed) || (a & required) != required)
            continue;
        if (remove_file(s, dir, host, join(rel, host)))
            ++refused;
        else
            ++deleted;
    }
    if (deleted) s.dirs.forget(dir);
    if (refused) return fail(DOS_EACCES);
    return deleted ? ok() : fail(DOS_ENOENT);
}

} // namespace

reply op_unlink(server_state& s, const request& q) {
    if (q.long_names() && (q.p1 & SRV_UNLINK_MATCH)) return unlink_matches(s, q);
    resolved r = request_path(s, q, true);
    if (r.err) return fail(r.err);
    if (r.root) return fail(DOS_EACCES);
    if (!r.found) return fail(DOS_ENOENT);
    int dir = r.parent(s.t);
    if (std::uint16_t err = remove_file(s, dir, r.name, r.rel())) return fail(err);
    s.dirs.forget(dir);
    return ok();
}

reply op_mkdir(server_state& s, const request& q) {
    resolved r = request_path(s, q, true);
    if (r.err) return fail(r.err);
    if (r.root || r.found) return fail(DOS_EACCES);
    int dir = r.parent(s.t);
    if (mkdirat(dir, r.name.c_str(), (q.p1 & SRV_MODE_OWNER_WRITE) ? 0777 : 0555) != 0)
        return errno == EEXIST ? fail(DOS_EACCES) : fail_errno(errno);
    s.dirs.forget(dir);
    return ok();
}

reply op_rmdir(server_state& s, const request& q) {
    resolved r = request_path(s, q, true);
    if (r.err) return fail(r.err);
    if (r.root) return fail(DOS_ECURDIR);
    if (!r.found) return fail(DOS_ENOPATH);
    int dir = r.parent(s.t);
    if (unlinkat(dir, r.name.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) return fail(DOS_EACCES);
        if (errno == ENOTDIR) return fail(DOS_ENOPATH);
        return fail_errno(errno);
    }
    s.dirs.forget(dir);
    return ok();
}

reply op_chkdir(server_state& s, const request& q) {
    resolved r = request_path(s, q, false);
    if (r.err || !r.found) return fail(DOS_ENOPATH);
    if (r.root) return ok();
    unique_fd fd(r.open(s.t, O_PATH | O_DIRECTORY));
    return fd ? ok() : fail(DOS_ENOPATH);
}

reply op_rename(server_state& s, const request& q) {
    std::string_view from, to;
    if (!payload_string(q, 0, from) || !payload_string(q, from.size() + 1, to)) return fail(DOS_ENOPATH);
    if (s.opts.read_only) return fail(DOS_EACCES);
    resolved a = s.dirs.resolve(from, q.long_names());
    if (a.err) return fail(a.err);
    if (a.root) return fail(DOS_EACCES);
    if (!a.found) return fail(DOS_ENOENT);
    resolved b = s.dirs.resolve(to, q.long_names());
    if (b.err) return fail(b.err);
    if (b.root) return fail(DOS_EACCES);
    if (b.found) {
        // The same entry under another spelling (DOS upper-cases both names): nothing to do,
        // unless a long name is given another case; it exists in no other spelling, or it would
        // have been found as it is.
        if (a.dir != b.dir || a.name != b.name) return fail(DOS_EACCES);
        if (!q.long_names() || b.typed == b.name) return ok();
        b.name = b.typed;
    }
    int da = a.parent(s.t), db = b.parent(s.t);
    if (held_open(s, da, a.name)) return fail(DOS_EACCES);
    if (renameat2(da, a.name.c_str(), db, b.name.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // The file system cannot refuse a replacement itself: check, then rename.
            struct stat st;
            if (fstatat(db, b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(DOS_EACCES);
            if (renameat(da, a.name.c_str(), db, b.name.c_str()) == 0)
                err = 0;
            else
                err = errno;
        }
        if (err == EEXIST || err == EINVAL || err == ENOTEMPTY) return fail(DOS_EACCES);
        if (err) return fail_errno(err);
    }
    s.dirs.forget(da);
    s.dirs.forget(db);
    return ok();
}

reply op_ffirst(server_state& s, const request& q) {
    std::string_view path;
    if (!payload_string(q, 0, path)) return fail(DOS_ENOPATH);
    std::uint8_t attr = std::uint8_t(q.p1);
    std::size_t cut = path.find_last_of("/\\");
    std::string_view dir_part = cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
    std::string_view pattern = cut == std::string_view::npos ? path : path.substr(cut + 1);
    resolved r = s.dirs.resolve(dir_part);
    if (r.err) return fail(r.err == DOS_ENOENT ? DOS_ENOPATH : r.err);
    if (!r.found) return fail(DOS_ENOPATH);
    srv_findrec f;
    if (std::uint16_t err = s.searches.first(r, pattern, attr, s.label, f)) return fail(err);
    srv_findrec_encode(f, s.out);
    return ok(0, FINDREC_LEN);
}

reply op_fnext(server_state& s, const request& q) {
    if (q.len < FINDREC_LEN) return fail(DOS_ENMFILE);
    srv_findrec f;
    srv_findrec_decode(q.data, f);
    if (std::uint16_t err = s.searches.next(f)) return fail(err);
    srv_findrec_encode(f, s.out);
    return ok(0, FINDREC_LEN);
}

reply op_diskinfo(server_state& s, const request& q) {
    std::string_view path;
    unique_fd fd;
    if (payload_string(q, 0, path)) {
        resolved r = s.dirs.resolve(path);
        if (!r.err && r.found) fd = unique_fd(r.open(s.t, O_PATH));
    }
    struct statvfs v;
    if (fstatvfs(fd ? fd.get() : s.t.root.get(), &v) != 0) return fail_errno(errno);
    dos_diskinfo d = dos_diskinfo_from(v.f_frsize ? v.f_frsize : v.f_bsize, v.f_blocks, v.f_bavail);
    put16(s.out + 0, d.sectors_per_cluster);
    put16(s.out + 2, d.free_clusters);
    put16(s.out + 4, d.bytes_per_sector);
    put16(s.out + 6, d.total_clusters);
    return ok(0, DISKINFO_LEN);
}

reply op_read(server_state& s, const request& q) {
    std::uint32_t id = q.p1 & 0xFFFF, count = q.p2;
    if (id == 0) {
        std::size_t n = s.opts.read_input ? std::min<std::size_t>(s.opts.read_input(s.out, count), count) : 0;
        s.stream_pos[0] += n;
        return ok(std::uint32_t(n), n);
    }
    if (id < FIRST_FILE_ID) return fail(DOS_EACCES);
    open_file* f = s.files.find(id);
    if (!f) return fail(DOS_EBADF);
    if (f->access == DOS_ACCESS_WRITE) return fail(DOS_EACCES);
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    if (pos >= 0) count = dos_room(pos, count);
    if (pos >= 0 && s.files.locked_by_other(*f, std::uint16_t(id), std::uint64_t(pos), count))
        return fail(DOS_ELOCK);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(f->fd, s.out + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno);
        if (n == 0) break;
        got += std::size_t(n);
    }
    return ok(std::uint32_t(got), got);
}

reply op_write(server_state& s, const request& q) {
    std::uint32_t id = q.p1 & 0xFFFF, count = q.p2;
    if (count > q.len) return fail(DOS_EDATA);
    if (id == 1 || id == 2) {
        const auto& sink = id == 1 ? s.opts.write_output : s.opts.write_error;
        if (sink && count) sink(q.data, count);
        s.stream_pos[id] += count;
        return ok(count);
    }
    if (id < FIRST_FILE_ID) return fail(DOS_EACCES);
    open_file* f = s.files.find(id);
    if (!f) return fail(DOS_EBADF);
    if (f->access == DOS_ACCESS_READ || s.opts.read_only) return fail(DOS_EACCES);
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0) return fail_errno(errno);
    if (count == 0) {
        // DOS sets a file's length with a write of no bytes.
        if (ftruncate(f->fd, pos) != 0) return fail_errno(errno);
        mark_archived(s, *f);
        return ok(0);
    }
    count = dos_room(pos, count);
    if (count == 0) return fail(DOS_EDISKFULL);
    if (s.files.locked_by_other(*f, std::uint16_t(id), std::uint64_t(pos), count)) return fail(DOS_ELOCK);
    std::size_t put = 0;
    while (put < count) {
        ssize_t n = ::write(f->fd, q.data + put, count - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (put == 0) return fail_errno(n < 0 ? errno : ENOSPC);
            break; // a short count tells DOS the disk is full
        }
        put += std::size_t(n);
    }
    mark_archived(s, *f);
    return ok(std::uint32_t(put));
}

reply op_seek(server_state& s, const request& q) {
    std::uint32_t id = q.p1 & 0xFFFF, whence = q.p2;
    if (q.len < 4) return fail(DOS_EDATA);
    std::uint32_t v = get32(q.data);
    std::int64_t rel = std::int32_t(v);
    if (whence > SRV_SEEK_END) return fail(DOS_EINVFN);
    std::uint64_t pos;
    if (id < FIRST_FILE_ID) {
        // The streams have no length: a seek only moves the position DOS keeps for them.
        std::int64_t p = whence == SRV_SEEK_SET ? std::int64_t(v) : std::int64_t(s.stream_pos[id]) + rel;
        if (p < 0) return fail(DOS_EINVAL);
        s.stream_pos[id] = pos = std::uint64_t(p);
    } else {
        open_file* f = s.files.find(id);
        if (!f) return fail(DOS_EBADF);
        off_t r = whence == SRV_SEEK_SET   ? lseek(f->fd, off_t(v), SEEK_SET)
                  : whence == SRV_SEEK_CUR ? lseek(f->fd, off_t(rel), SEEK_CUR)
                                           : lseek(f->fd, off_t(rel), SEEK_END);
        if (r < 0) return fail_errno(errno);
        pos = std::uint64_t(r);
    }
    std::uint32_t p32 = std::uint32_t(std::min<std::uint64_t>(pos, 0xFFFFFFFFu));
    put32(s.out, p32);
    return ok(p32, SEEK_LEN);
}

reply op_settime(server_state& s, const request& q) {
    std::uint32_t id = q.p2 & 0xFFFF;
    if (q.len < 4) return fail(DOS_EDATA);
    if (id < FIRST_FILE_ID) return ok();
    open_file* f = s.files.find(id);
    if (!f) return fail(DOS_EBADF);
    if (s.opts.read_only) return fail(DOS_EACCES);
    timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = time_from_dos_stamp(get16(q.data + 2), get16(q.data));
    ts[1].tv_nsec = 0;
    if (futimens(f->fd, ts) != 0) return fail_errno(errno);
    return ok();
}

reply op_close(server_state& s, const request& q) {
    std::uint32_t id = q.p1 & 0xFFFF;
    if (id < FIRST_FILE_ID) return ok();
    if (!s.files.find(id)) return fail(DOS_EBADF);
    s.files.close(std::uint16_t(id));
    return ok();
}

// A new session: what the guest before had open goes, as though the server had just started;
// the streams 0 to 2 stay open, at the positions a fresh DOS gives them.
reply op_hello(server_state& s, const request& q) {
    std::size_t files = s.files.close_all();
    std::size_t searches = s.searches.clear();
    for (std::uint64_t& p : s.stream_pos) p = 0;
    if (s.opts.trace)
        std::fprintf(s.opts.trace, "hostfs: session %u: closed %zu files, dropped %zu searches\n", q.p1,
                     files, searches);
    return ok();
}

namespace {

// Sets the mode of the file an O_PATH descriptor was opened on: 0 or an errno.
int chmod_path_fd(server_state& s, const resolved& r, int fd, mode_t m) {
    if (fchmodat(AT_FDCWD, proc_path(fd).c_str(), m, 0) == 0) return 0;
    if (errno != ENOENT) return errno;
    // No /proc: the file itself, opened again.
    unique_fd rw(r.open(s.t, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!rw) return -rw.get();
    return fchmod(rw.get(), m) == 0 ? 0 : errno;
}

// Stores hidden, system and archive as `want` has them, where they differ from what the entry
// shows: 0 or a DOS error. Without extended attributes nothing can hold them, and the change is
// refused rather than reported as done.
std::uint16_t store_kept_bits(server_state& s, const resolved& r, int fd, const struct stat& st,
                              std::uint8_t want) {
    std::optional<std::uint32_t> stored;
    if (s.opts.dosattrib) stored = dosattrib_read_path_fd(fd);
    if ((dos_attr(r.name, st, stored) & DOS_ATTR_KEPT) == (want & DOS_ATTR_KEPT)) return 0;
    if (!s.opts.dosattrib) return DOS_EACCES;
    // Bits another server keeps beside DOS's stay; the byte is written as DOS sees the entry.
    std::uint32_t value = (stored.value_or(0) & ~std::uint32_t(0xFF)) |
                          (want & (DOS_ATTR_KEPT | DOS_ATTR_READONLY)) |
                          (S_ISDIR(st.st_mode) ? DOS_ATTR_DIR : 0);
    // Writing a user attribute takes write permission, the owner's too: a read-only file is made
    // writable for the moment (its mode is set again after this).
    bool lift = S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
    if (lift && chmod_path_fd(s, r, fd, (st.st_mode & 07777) | S_IWUSR) != 0) return DOS_EACCES;
    int err = dosattrib_write_path_fd(fd, value);
    if (lift) chmod_path_fd(s, r, fd, st.st_mode & 07777);
    if (err) return err == ENOTSUP ? DOS_EACCES : dos_error_from_errno(err);
    s.files.attributes_changed(st);
    return 0;
}

} // namespace

reply op_chmod(server_state& s, const request& q) {
    resolved r = request_path(s, q, true);
    if (r.err) return fail(r.err);
    if (!r.found) return fail(DOS_ENOENT);
    // A guest that sends the whole attribute byte: directory and volume label are no attributes
    // a file can be given.
    bool whole = (q.p1 & SRV_CHMOD_ATTR) != 0;
    std::uint8_t want = std::uint8_t(q.p1 >> 16);
    if (whole && (want & (DOS_ATTR_DIR | DOS_ATTR_VOLUME))) return fail(DOS_EACCES);
    unique_fd fd(r.open(s.t, O_PATH));
    if (!fd) return fail_errno(-fd.get());
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(DOS_EACCES);
    if (whole)
        if (std::uint16_t err = store_kept_bits(s, r, fd.get(), st, want)) return fail(err);
    if (S_ISDIR(st.st_mode)) return ok(); // DOS's read-only bit means nothing on a directory
    // Only the owner's write bit follows DOS; "writable" does not open the file to others.
    mode_t m = st.st_mode & 07777;
    m = (q.p1 & SRV_MODE_OWNER_WRITE) ? (m | S_IWUSR) : (m & ~mode_t(0222));
    if (int err = chmod_path_fd(s, r, fd.get(), m)) return fail_errno(err);
    return ok();
}

reply op_lock(server_state& s, const request& q) {
    std::uint32_t op = q.p1 & 0xFFFF, id = q.p2 & 0xFFFF;
    if (q.len < 8) return fail(DOS_EDATA);
    std::uint64_t off = get32(q.data), len = get32(q.data + 4);
    if (op > 1 || id < FIRST_FILE_ID) return fail(DOS_EINVFN);
    std::uint16_t err =
        op == 0 ? s.files.lock(std::uint16_t(id), off, len) : s.files.unlock(std::uint16_t(id), off, len);
    return err ? fail(err) : ok();
}

namespace {

// The entry a resolved path names, described by what a link points to, with its DOS attribute.
std::uint16_t stat_entry(server_state& s, const resolved& r, struct stat& st, std::uint8_t& attr) {
    if (r.root ? fstat(s.t.root.get(), &st) != 0
               : fstatat(r.parent(s.t), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return dos_error_from_errno(errno);
    bool link = S_ISLNK(st.st_mode);
    if (link)
        if (int err = stat_rel(s.t, r.rel(), st)) return dos_error_from_errno(err);
    std::optional<std::uint32_t> stored;
    if (s.opts.dosattrib)
        stored = r.root ? dosattrib_read_fd(s.t.root.get())
                        : s.attrs.of(s.t, r.parent(s.t), r.name, link ? r.rel() : std::string(), st, link);
    attr = dos_attr(r.name, st, stored);
    return 0;
}

} // namespace

reply op_stat(server_state& s, const request& q) {
    resolved r = request_path(s, q, false);
    if (r.err) return fail(r.err);
    if (!r.found) return fail(DOS_ENOENT);
    struct stat st;
    std::uint8_t attr = 0;
    if (std::uint16_t err = stat_entry(s, r, st, attr)) return fail(err);
    dos_stamp stamp = dos_stamp_from_time(st.st_mtime);
    srv_statrec rec{};
    rec.st_attr = attr;
    rec.st_time = stamp.time;
    rec.st_date = stamp.date;
    rec.st_size = dos_size(st);
    srv_statrec_encode(rec, s.out);
    return ok(0, STATREC_LEN);
}

// ---- long file names ----

namespace {

// A time as the long records carry it.
srv_filetime wire_time(const timespec& t, bool dos) {
    if (dos) {
        dos_stamp d = dos_stamp_from_time(t.tv_sec);
        return {std::uint32_t(d.time) | (std::uint32_t(d.date) << 16), 0};
    }
    std::uint64_t ft = file_time(t);
    return {std::uint32_t(ft), std::uint32_t(ft >> 32)};
}

// Fills the reply of SRV_LFFIRST and SRV_LFNEXT with the search's next entries: as many as asked
// for and as fit. Error 18 when not one is left.
reply long_records(server_state& s, const request& q, std::uint16_t handle) {
    bool dos = (q.p2 & SRV_LF_DOSTIME) != 0;
    std::size_t want = std::max<std::size_t>(1, (q.p2 >> 8) & 0xFF);
    std::size_t len = 0, count = 0;
    while (count < want) {
        bool known = false;
        const search_table::long_entry* e = s.searches.long_peek(handle, known);
        if (!known) return fail(DOS_EBADF);
        if (!e) break;
        std::size_t name = std::min(e->lng.size(), sizeof(srv_lfindrec::lf_long) - 1);
        if (len + offsetof(srv_lfindrec, lf_long) + name + 1 > q.room) break; // the next reply's
        s.searches.long_advance(handle);
        srv_lfindrec rec{};
        rec.lf_attr = e->attr;
        rec.lf_created = wire_time(e->times.created, dos);
        rec.lf_accessed = wire_time(e->times.accessed, dos);
        rec.lf_written = wire_time(e->times.written, dos);
        rec.lf_size_low = e->size;
        std::memcpy(rec.lf_short, e->dos.data(), std::min(e->dos.size(), sizeof rec.lf_short - 1));
        std::memcpy(rec.lf_long, e->lng.data(), std::min(e->lng.size(), sizeof rec.lf_long - 1));
        len += srv_lfindrec_encode(rec, s.out + len);
        ++count;
    }
    if (count == 0) return fail(DOS_ENMFILE);
    reply r = ok(handle, len);
    r.p2 = std::uint32_t(count);
    return r;
}

} // namespace

reply op_lffirst(server_state& s, const request& q) {
    std::string_view path, dir_part, pattern;
    if (!payload_string(q, 0, path)) return fail(DOS_ENOPATH);
    split_last(path, dir_part, pattern);
    resolved r = pattern_dir(s, dir_part, pattern);
    if (r.err) return fail(r.err);
    std::uint16_t handle = 0;
    if (std::uint16_t err =
            s.searches.long_first(r, pattern, std::uint8_t(q.p1), std::uint8_t(q.p1 >> 8), s.label, handle))
        return fail(err);
    return long_records(s, q, handle);
}

reply op_lfnext(server_state& s, const request& q) { return long_records(s, q, std::uint16_t(q.p1)); }

reply op_lfclose(server_state& s, const request& q) {
    return s.searches.long_close(std::uint16_t(q.p1)) ? ok() : fail(DOS_EBADF);
}

reply op_lpath(server_state& s, const request& q) {
    std::string_view path;
    if (!payload_string(q, 0, path)) return fail(DOS_ENOPATH);
    if (q.p2 > path.size()) return fail(DOS_EDATA);
    std::uint32_t form = q.p1;
    if (form > SRV_LPATH_ALIAS) return fail(DOS_EINVFN);
    std::string out;
    if (form == SRV_LPATH_FULL) {
        // Only the names as given: resolved from the root of the drive, looked up nowhere.
        std::vector<std::string> comps;
        std::size_t i = q.p2;
        while (i <= path.size()) {
            std::size_t j = path.find_first_of("/\\", i);
            if (j == std::string_view::npos) j = path.size();
            std::string_view c = path.substr(i, j - i);
            i = j + 1;
            if (c.empty() || c == ".") continue;
            if (c == "..") {
                if (comps.empty()) return fail(DOS_ENOPATH);
                comps.pop_back();
                continue;
            }
            if (!dos_long_valid(c)) return fail(DOS_ENOPATH);
            comps.push_back(dos_upper(c, s.opts.names));
        }
        for (const std::string& c : comps) {
            out += '\\';
            out += c;
        }
    } else {
        std::vector<shown_names> names;
        resolved r = s.dirs.resolve(path, true, q.p2, &names);
        if (r.err) return fail(r.err);
        // A link that leads out, or round, has no names to give: it is not listed either.
        struct stat st;
        if (r.found && !r.root)
            if (int err = stat_rel(s.t, r.rel(), st)) return fail_errno(err);
        if (form == SRV_LPATH_ALIAS) {
            if (names.empty() && r.found) return fail(DOS_ENOPATH); // no name to give
            if (r.found) {
                out = names.back().dos;
            } else {
                // The name a file made now would be given, among the names the directory has.
                int err = 0;
                dir_table* tab = s.dirs.get(r.dir, err);
                if (!tab) return fail(dir_error(err));
                std::vector<std::string> hosts = tab->hosts;
                hosts.push_back(r.name);
                out = dos_assign_names(hosts, s.opts.names).back();
            }
            std::memcpy(s.out, out.c_str(), out.size() + 1);
            return ok(0, out.size() + 1);
        }
        if (!r.found) return fail(DOS_ENOENT);
        for (const shown_names& n : names) {
            out += '\\';
            out += form == SRV_LPATH_SHORT ? n.dos : n.lng;
        }
    }
    if (out.empty()) out.push_back('\\');
    if (out.size() + 1 > SRV_LONG_PATH_MAX) return fail(DOS_ENOPATH);
    std::memcpy(s.out, out.c_str(), out.size() + 1);
    return ok(0, out.size() + 1);
}

namespace {

// The volume serial number of the export: the same for every file of it, stable while the
// export's directory stays (it is made from its device and inode).
std::uint32_t volume_serial(server_state& s) {
    struct stat st;
    if (fstat(s.t.root.get(), &st) != 0) return 0;
    std::uint64_t x = (std::uint64_t(st.st_dev) << 32) ^ std::uint64_t(st.st_ino);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return std::uint32_t(x);
}

reply info_record(server_state& s, const struct stat& st, std::uint8_t attr, const entry_times& t) {
    srv_linforec rec{};
    rec.li_attr = attr;
    rec.li_created = wire_time(t.created, false);
    rec.li_accessed = wire_time(t.accessed, false);
    rec.li_written = wire_time(t.written, false);
    rec.li_volume = volume_serial(s);
    rec.li_size_low = dos_size(st);
    rec.li_links = std::uint32_t(st.st_nlink);
    // Files of another file system mounted below the export may share inode numbers.
    std::uint64_t index = std::uint64_t(st.st_ino) ^ (std::uint64_t(st.st_dev) << 40);
    rec.li_index_high = std::uint32_t(index >> 32);
    rec.li_index_low = std::uint32_t(index);
    dos_stamp c = dos_stamp_from_time(t.created.tv_sec), a = dos_stamp_from_time(t.accessed.tv_sec),
              w = dos_stamp_from_time(t.written.tv_sec);
    rec.li_ctime = c.time;
    rec.li_cdate = c.date;
    rec.li_chundredths = dos_hundredths(t.created);
    rec.li_adate = a.date;
    rec.li_wtime = w.time;
    rec.li_wdate = w.date;
    srv_linforec_encode(rec, s.out);
    return ok(0, LINFOREC_LEN);
}

// The times of the entry a resolved path names (what a link points to).
std::uint16_t resolved_times(server_state& s, const resolved& r, const struct stat& st, entry_times& t) {
    unique_fd fd(r.open(s.t, O_PATH));
    if (!fd) return dos_error_from_errno(-fd.get());
    t = entry_times_of(fd.get(), "", AT_EMPTY_PATH, st);
    return 0;
}

} // namespace

reply op_linfo(server_state& s, const request& q) {
    resolved r = request_path(s, q, false);
    if (r.err) return fail(r.err);
    if (!r.found) return fail(DOS_ENOENT);
    struct stat st;
    std::uint8_t attr = 0;
    if (std::uint16_t err = stat_entry(s, r, st, attr)) return fail(err);
    entry_times t{};
    if (std::uint16_t err = resolved_times(s, r, st, t)) return fail(err);
    return info_record(s, st, attr, t);
}

reply op_fileinfo(server_state& s, const request& q) {
    std::uint32_t id = q.p1 & 0xFFFF;
    if (id < FIRST_FILE_ID) return fail(DOS_EACCES); // the streams are no files
    open_file* f = s.files.find(id);
    if (!f) return fail(DOS_EBADF);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return fail_errno(errno);
    std::optional<std::uint32_t> stored;
    if (s.opts.dosattrib) stored = dosattrib_read_fd(f->fd);
    return info_record(s, st, dos_attr(f->name, st, stored), entry_times_of(f->fd, "", AT_EMPTY_PATH, st));
}

reply op_lsettime(server_state& s, const request& q) {
    if (q.len < 8) return fail(DOS_EDATA);
    std::uint32_t which = q.p1;
    if (which > SRV_TIME_CREATION) return fail(DOS_EINVFN);
    std::uint16_t time = get16(q.data), date = get16(q.data + 2), hundredths = get16(q.data + 4);
    request path_q = q;
    path_q.data += 8;
    path_q.len -= 8;
    resolved r = request_path(s, path_q, true);
    if (r.err) return fail(r.err);
    if (r.root) return fail(DOS_EACCES);
    if (!r.found) return fail(DOS_ENOENT);
    unique_fd fd(r.open(s.t, O_PATH));
    if (!fd) return fail_errno(-fd.get());
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (which == SRV_TIME_CREATION) {
        // Linux lets no one set a birth time: only the one the entry is shown with holds.
        timespec c = entry_times_of(fd.get(), "", AT_EMPTY_PATH, st).created;
        dos_stamp d = dos_stamp_from_time(c.tv_sec);
        return d.time == time && d.date == date && dos_hundredths(c) / 100 == hundredths / 100
                   ? ok()
                   : fail(DOS_EACCES);
    }
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = 0;
    ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;
    timespec& t = which == SRV_TIME_WRITE ? ts[1] : ts[0];
    t.tv_sec = time_from_dos_stamp(date, which == SRV_TIME_WRITE ? time : 0);
    t.tv_nsec = 0;
    if (utimensat(AT_FDCWD, proc_path(fd.get()).c_str(), ts, 0) == 0) return ok();
    if (errno != ENOENT) return fail_errno(errno);
    // No /proc: the file itself, opened again.
    unique_fd rd(r.open(s.t, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!rd) return fail_errno(-rd.get());
    return futimens(rd.get(), ts) == 0 ? ok() : fail_errno(errno);
}

} // namespace hostfs
