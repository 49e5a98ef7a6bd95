// How a doorbell becomes a reply:
//
//   decode    the header at window offset 48 is read field by field (little-endian) and the
//             payload it announces is copied out of the window, once;
//   check     a window too small for a reply header only gets ctl_code 1 (a transport failure);
//             a length below the header's or beyond the payload area, or a window without room
//             for the request's largest reply, is invalid data (13) before anything is done;
//   dispatch  the request code selects one operation (operations.cpp), which works on the
//             directory cache, the open files and the searches and leaves its payload in `out`;
//             an unknown code is invalid function (1), a failed allocation error 8, any other
//             exception access denied (5);
//   encode    the reply header and payload go into the window, then ctl_code 0, and ctl_done
//             last, after a release fence;
//   trace     with options::trace set, one line per request, written after the reply.
#include "host/file_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "host/errors.h"
#include "host/operations.h"
#include "host/wire.h"

namespace hostfs {

namespace {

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
    case SRV_LFFIRST: return "LFFIRST";
    case SRV_LFNEXT: return "LFNEXT";
    case SRV_LFCLOSE: return "LFCLOSE";
    case SRV_LPATH: return "LPATH";
    case SRV_LINFO: return "LINFO";
    case SRV_FILEINFO: return "FILEINFO";
    case SRV_LSETTIME: return "LSETTIME";
    case SRV_HELLO: return "HELLO";
    default: return "?";
    }
}

// The requests that have a long form (the code with SRV_LONG): those that take paths alone.
bool has_long_form(std::uint32_t code) {
    switch (code) {
    case SRV_OPEN:
    case SRV_CREATE:
    case SRV_CREATE_NEW:
    case SRV_UNLINK:
    case SRV_MKDIR:
    case SRV_RMDIR:
    case SRV_CHKDIR:
    case SRV_RENAME:
    case SRV_CHMOD:
    case SRV_STAT: return true;
    default: return false;
    }
}

// The largest reply payload a request can have. A window without room for it is refused before
// the request does anything (opens, moves or reads nothing).
std::size_t reply_room(std::uint32_t code, std::uint32_t p2) {
    switch (code & ~SRV_LONG) {
    case SRV_FFIRST:
    case SRV_FNEXT: return FINDREC_LEN;
    case SRV_DISKINFO: return DISKINFO_LEN;
    case SRV_READ: return p2; // the count
    case SRV_SEEK: return SEEK_LEN;
    case SRV_STAT: return STATREC_LEN;
    case SRV_LFFIRST:
    case SRV_LFNEXT: return LFINDREC_MAX;
    case SRV_LPATH: return SRV_LONG_PATH_MAX;
    case SRV_LINFO:
    case SRV_FILEINFO: return LINFOREC_LEN;
    default: return 0;
    }
}

bool takes_path(std::uint32_t code) {
    switch (code & ~SRV_LONG) {
    case SRV_OPEN:
    case SRV_CREATE:
    case SRV_UNLINK:
    case SRV_MKDIR:
    case SRV_RMDIR:
    case SRV_CHKDIR:
    case SRV_RENAME:
    case SRV_FFIRST:
    case SRV_DISKINFO:
    case SRV_CHMOD:
    case SRV_CREATE_NEW:
    case SRV_STAT:
    case SRV_LFFIRST:
    case SRV_LPATH:
    case SRV_LINFO:
    case SRV_LSETTIME: return true;
    default: return false;
    }
}

// Where the path starts in a request's payload.
std::size_t path_offset(std::uint32_t code) { return code == SRV_LSETTIME ? 8 : 0; }

reply dispatch(server_state& s, request& q, std::size_t cap) {
    if ((q.code & SRV_LONG) && !has_long_form(q.code & ~SRV_LONG)) return fail(DOS_EINVFN);
    if (reply_room(q.code, q.p2) > cap) return fail(DOS_EDATA);
    q.room = cap;
    switch (q.code & ~SRV_LONG) {
    case SRV_OPEN: return op_open(s, q);
    case SRV_CREATE: return op_create(s, q, false);
    case SRV_CREATE_NEW: return op_create(s, q, true);
    case SRV_UNLINK: return op_unlink(s, q);
    case SRV_MKDIR: return op_mkdir(s, q);
    case SRV_RMDIR: return op_rmdir(s, q);
    case SRV_CHKDIR: return op_chkdir(s, q);
    case SRV_RENAME: return op_rename(s, q);
    case SRV_FFIRST: return op_ffirst(s, q);
    case SRV_FNEXT: return op_fnext(s, q);
    case SRV_DISKINFO: return op_diskinfo(s, q);
    case SRV_READ: return op_read(s, q);
    case SRV_WRITE: return op_write(s, q);
    case SRV_SEEK: return op_seek(s, q);
    case SRV_SETTIME: return op_settime(s, q);
    case SRV_CLOSE: return op_close(s, q);
    case SRV_CHMOD: return op_chmod(s, q);
    case SRV_LOCK: return op_lock(s, q);
    case SRV_STAT: return op_stat(s, q);
    case SRV_LFFIRST: return op_lffirst(s, q);
    case SRV_LFNEXT: return op_lfnext(s, q);
    case SRV_LFCLOSE: return op_lfclose(s, q);
    case SRV_LPATH: return op_lpath(s, q);
    case SRV_LINFO: return op_linfo(s, q);
    case SRV_FILEINFO: return op_fileinfo(s, q);
    case SRV_LSETTIME: return op_lsettime(s, q);
    case SRV_HELLO: return op_hello(s, q);
    default: return fail(DOS_EINVFN); // SRV_PATHWORD (4) included: no operation issues it
    }
}

void trace_line(std::FILE* out, const std::string& tag, const request& q, const reply& r, long long us) {
    std::string text;
    if (takes_path(q.code)) {
        std::size_t n = std::min<std::size_t>(q.len, 300);
        text += " \"";
        for (std::size_t i = path_offset(q.code); i < n; ++i) {
            unsigned char c = q.data[i];
            if (c == 0) {
                if ((q.code & ~SRV_LONG) != SRV_RENAME || text.find("\" \"") != std::string::npos) break;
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
    std::string name = code_name(q.code & ~SRV_LONG);
    if (q.code & SRV_LONG) name = has_long_form(q.code & ~SRV_LONG) ? "LONG " + name : "?";
    std::fprintf(out, "%shostfs %u %s p1=0x%x p2=0x%x len=%zu%s -> %s %u p2=0x%x len=%zu %lldus\n", tag.c_str(),
                 q.code, name.c_str(), q.p1, q.p2, q.len, text.c_str(), r.code ? "error" : "ok", r.p1, r.p2, r.len,
                 us);
    std::fflush(out);
}

} // namespace

struct server::impl {
    server_state s;
    server_counts n;
    std::uint8_t in[MAXDATA];

    explicit impl(options o) : s(std::move(o)) {}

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
        auto start =
            s.opts.trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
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
                r = dispatch(s, q, cap);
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
        std::memcpy(w + SRV_DATA_OFFSET, s.out, r.len);
        w[0] = 0;
        // The guest reads nothing before it sees ctl_done, so it must be the last byte written.
        std::atomic_thread_fence(std::memory_order_release);
        w[1] = 1;
        n.requests++;
        if (q.code == SRV_HELLO && r.code == 0) n.hellos++;
        if (s.opts.trace) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                            start)
                          .count();
            trace_line(s.opts.trace, s.opts.trace_tag, q, r, us);
        }
    }
};

server::server(options opts) : p_(std::make_unique<impl>(std::move(opts))) {}
server::~server() = default;

void server::doorbell(std::uint8_t* window, std::size_t size) { p_->doorbell(window, size); }
const server_counts& server::counts() const { return p_->n; }

} // namespace hostfs
