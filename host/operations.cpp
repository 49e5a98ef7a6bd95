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
        r = s.dirs.resolve(path);
    return r;
}

void unlink_rel(server_state& s, const resolved& r) { unlinkat(r.parent(s.t), r.name.c_str(), 0); }

// An opened file becomes an id, unless every id is taken.
reply add_file(server_state& s, unique_fd fd, const struct stat& st, std::uint8_t access, std::uint8_t share,
               const request& q) {
    std::uint16_t id = s.files.add(std::move(fd), st, access, share, (q.p1 & SRV_OPEN_HANDLE) != 0);
    return id ? ok(id) : fail(DOS_EMFILE);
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
    return add_file(s, std::move(fd), st, access, share, q);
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
        reply rep = add_file(s, std::move(fd), st, DOS_ACCESS_RW, DOS_SHARE_COMPAT, q);
        if (rep.code != 0) unlink_rel(s, r); // no id for it: do not leave a stray file
        return rep;
    }
    if (-fd.get() != EEXIST) return fail_errno(-fd.get());
    if (must_be_new) return fail(DOS_EEXIST);
    fd = unique_fd(r.open(s.t, O_RDWR | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail_errno(-fd.get());
    if (fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if (std::uint16_t err = s.files.refusal(st, DOS_ACCESS_RW, DOS_SHARE_COMPAT)) return fail(err);
    if (ftruncate(fd.get(), 0) != 0) return fail_errno(errno);
    reply rep = add_file(s, std::move(fd), st, DOS_ACCESS_RW, DOS_SHARE_COMPAT, q);
    if (rep.code != 0) return rep;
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

reply op_unlink(server_state& s, const request& q) {
    resolved r = request_path(s, q, true);
    if (r.err) return fail(r.err);
    if (r.root) return fail(DOS_EACCES);
    if (!r.found) return fail(DOS_ENOENT);
    int dir = r.parent(s.t);
    struct stat st;
    if (fstatat(dir, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
    if (S_ISDIR(st.st_mode)) return fail(DOS_EACCES);
    if (S_ISREG(st.st_mode) && s.files.held(st)) return fail(DOS_EACCES); // as held_open says
    struct stat target;
    if (S_ISLNK(st.st_mode) && stat_rel(s.t, r.rel(), target) == 0) st = target;
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return fail(DOS_EACCES);
    if (unlinkat(dir, r.name.c_str(), 0) != 0) return fail_errno(errno);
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
    resolved a = s.dirs.resolve(from);
    if (a.err) return fail(a.err);
    if (a.root) return fail(DOS_EACCES);
    if (!a.found) return fail(DOS_ENOENT);
    resolved b = s.dirs.resolve(to);
    if (b.err) return fail(b.err);
    if (b.root) return fail(DOS_EACCES);
    if (b.found) {
        // The same entry under another spelling (DOS upper-cases both names): nothing to do.
        if (a.dir == b.dir && a.name == b.name) return ok();
        return fail(DOS_EACCES);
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

reply op_stat(server_state& s, const request& q) {
    resolved r = request_path(s, q, false);
    if (r.err) return fail(r.err);
    if (!r.found) return fail(DOS_ENOENT);
    struct stat st;
    if (r.root ? fstat(s.t.root.get(), &st) != 0
               : fstatat(r.parent(s.t), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail_errno(errno);
    bool link = S_ISLNK(st.st_mode);
    if (link)
        if (int err = stat_rel(s.t, r.rel(), st)) return fail_errno(err);
    std::optional<std::uint32_t> stored;
    if (s.opts.dosattrib)
        stored = r.root ? dosattrib_read_fd(s.t.root.get())
                        : s.attrs.of(s.t, r.parent(s.t), r.name, link ? r.rel() : std::string(), st, link);
    dos_stamp stamp = dos_stamp_from_time(st.st_mtime);
    srv_statrec rec{};
    rec.st_attr = dos_attr(r.name, st, stored);
    rec.st_time = stamp.time;
    rec.st_date = stamp.date;
    rec.st_size = dos_size(st);
    srv_statrec_encode(rec, s.out);
    return ok(0, STATREC_LEN);
}

} // namespace hostfs
