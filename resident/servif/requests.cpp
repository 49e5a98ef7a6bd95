// The catalogue of host requests: each wrapper fills a header, runs one transaction (reads and
// writes several, in pieces of at most MAXDATA bytes) and turns the reply into a DOS error code
// and plain results.
#include "dosdefs/attr.h"
#include "dosdefs/errors.h"
#include "resident/servif/servif.h"
#include "runtime/text.h"

const uint16_t SHORT_PATH = 80;
const uint16_t DISKINFO_FAILED = 0xFFFF;

// One header and one payload buffer serve every wrapper, rather than each keeping its own on the
// small own stack. That is safe because only one host transaction is ever in flight and no
// wrapper ever runs while another one's buffers are live: the wrappers print nothing; the
// transport prints its complaints to the screen and its assertion report before it posts
// anything (host_sink has a header of its own); and the one served nesting, a call made while
// the sharing-violation prompt of an open or create is up, begins only after that open or
// create has returned from its wrapper.
static srv_req srv_rq;
static union {
    char path[SHORT_PATH + 1];        // a short path, and the record that replaces it
    char names[2 * (SHORT_PATH + 1)]; // rename: old name, its NUL, new name, its NUL
    uint32_t posn;                    // seek and tell
    uint32_t range[2];                // lock: offset, then length
    uint16_t words[4];                // set time: time, then date; disk information
} srv_buf;
static_assert(sizeof(srv_buf.path) >= sizeof(srv_findrec) && sizeof(srv_buf.path) >= sizeof(srv_statrec),
              "the reply record comes back in the buffer that carried the path");

// A short path goes out as at most 80 characters. A longer one is refused, not cut: the cut
// path would name another file. Gives the length of the copy, or 0xFFFF when refused.
static uint16_t srv_short(char* dst, const char* src) {
    uint16_t n = text_len(src);
    if (n > SHORT_PATH) return 0xFFFF;
    for (uint16_t i = 0; i <= n; i++) dst[i] = src[i];
    return n;
}

static void srv_move(void* dst, const void* src, uint16_t n) { far_copy(far_near(dst), far_near(src), n); }

// The shared header, its unused fields zero. The wrappers then call srv_call themselves: one
// level less on the own stack for every request.
__attribute__((noinline)) static void srv_head(uint32_t code, uint32_t p1, uint32_t p2) {
    mem_zero(&srv_rq, SRV_HDRLEN);
    srv_rq.rq_code = code;
    srv_rq.rq_p1 = p1;
    srv_rq.rq_p2 = p2;
}

// 0, or the DOS error code that a failed reply carries.
// A failure that names no error is still a failure: it must not reach DOS as a success.
static uint16_t srv_result() {
    if (!srv_rq.rq_code) return 0;
    uint16_t code = (uint16_t)srv_rq.rq_p1;
    return code ? code : ERR_NOT_READY;
}

// One transaction with the shared header and payload buffer; 0 or the reply's DOS error code.
static uint16_t srv_send(uint16_t txlen, uint16_t rxmax) {
    srv_call(&srv_rq, far_near(&srv_buf), txlen, rxmax);
    return srv_result();
}

// A request whose payload is the caller's whole path with its NUL.
static uint16_t srv_path_req(uint32_t code, uint32_t p1, uint32_t p2, const char* path) {
    srv_head(code, p1, p2);
    srv_call(&srv_rq, far_near(path), (uint16_t)(text_len(path) + 1), 0);
    return srv_result();
}

// A request whose payload is a short path, copied into the shared buffer; the reply, if any,
// comes back there. 0 or the reply's DOS error code; ERR_PATH_NOT_FOUND, with nothing sent, when
// the path is too long to be sent.
static uint16_t srv_short_req(uint32_t code, uint32_t p1, const char* path, uint16_t rxmax) {
    uint16_t n = srv_short(srv_buf.path, path);
    if (n == 0xFFFF) return ERR_PATH_NOT_FOUND;
    srv_head(code, p1, 0);
    return srv_send((uint16_t)(n + 1), rxmax);
}

// A short-path request whose reply is a record, copied to `rec` on success.
static uint16_t srv_record_req(uint32_t code, uint32_t p1, const char* path, void* rec, uint16_t size) {
    uint16_t err = srv_short_req(code, p1, path, size);
    if (!err) srv_move(rec, &srv_buf, size);
    return err;
}

// Host file ids go out sign-extended where the host reads them as signed numbers.
static uint32_t srv_signed(uint16_t v) { return (uint32_t)(int32_t)(int16_t)v; }

uint8_t srv_mode(uint8_t attr) { return (attr & ATTR_READONLY) ? SRV_MODE_READONLY : SRV_MODE_WRITABLE; }

// mode: DOS's open-mode byte, with SRV_OPEN_HANDLE for a handle's open.
uint16_t srv_open(const char* path, uint16_t mode, uint16_t* fid) {
    uint16_t err = srv_path_req(SRV_OPEN, mode, 0, path);
    *fid = err ? 0 : (uint16_t)srv_rq.rq_p1;
    return err;
}

// attr: the DOS attribute, with SRV_OPEN_HANDLE for a handle's create. The whole attribute byte
// goes along for a host that keeps hidden and system.
uint16_t srv_create(const char* path, uint16_t attr, uint8_t is_new, uint16_t* fid) {
    uint16_t err =
        srv_path_req(is_new ? SRV_CREATE_NEW : SRV_CREATE, attr & SRV_OPEN_HANDLE,
                     srv_mode((uint8_t)attr) | SRV_CREATE_ATTR | (uint32_t)(uint8_t)attr << 16, path);
    if (!err) *fid = (uint16_t)srv_rq.rq_p1;
    return err;
}

uint16_t srv_name_req(uint32_t code, const char* path) { return srv_path_req(code, 0, 0, path); }

uint16_t srv_unlink(const char* path) { return srv_name_req(SRV_UNLINK, path); }

uint16_t srv_mkdir(const char* path, uint8_t attr) {
    return srv_path_req(SRV_MKDIR, srv_mode(attr), 0, path);
}

uint16_t srv_rmdir(const char* path) { return srv_name_req(SRV_RMDIR, path); }

uint16_t srv_chkdir(const char* path) { return srv_name_req(SRV_CHKDIR, path); }

// The whole attribute byte goes along for a host that keeps hidden, system and archive.
uint16_t srv_chmod(const char* path, uint8_t attr) {
    return srv_path_req(SRV_CHMOD, srv_mode(attr) | SRV_CHMOD_ATTR | (uint32_t)attr << 16, 0, path)
               ? ERR_ACCESS_DENIED
               : 0;
}

// Old name, its NUL, new name, its NUL.
uint16_t srv_rename(const char* oldp, const char* newp) {
    uint16_t lo = srv_short(srv_buf.names, oldp);
    if (lo == 0xFFFF) return ERR_PATH_NOT_FOUND;
    uint16_t ln = srv_short(srv_buf.names + lo + 1, newp);
    if (ln == 0xFFFF) return ERR_PATH_NOT_FOUND;
    srv_head(SRV_RENAME, 0, 0);
    return srv_send((uint16_t)(lo + ln + 2), 0);
}

uint16_t srv_ffirst(const char* pattern, uint8_t attr, srv_findrec* rec) {
    return srv_record_req(SRV_FFIRST, attr, pattern, rec, sizeof(srv_findrec));
}

uint16_t srv_fnext(srv_findrec* rec) {
    srv_head(SRV_FNEXT, 0, 0);
    srv_call(&srv_rq, far_near(rec), sizeof(srv_findrec), sizeof(srv_findrec));
    return srv_result();
}

uint16_t srv_diskinfo(const char* path, uint16_t* free_cl, uint16_t* sec_per_cl, uint16_t* bytes_per_sec,
                      uint16_t* total_cl) {
    if (srv_short_req(SRV_DISKINFO, 0, path, sizeof(srv_buf.words))) return DISKINFO_FAILED;
    *sec_per_cl = srv_buf.words[0];
    *free_cl = srv_buf.words[1];
    *bytes_per_sec = srv_buf.words[2];
    *total_cl = srv_buf.words[3];
    return 0;
}

uint16_t srv_stat(const char* path, srv_statrec* rec) {
    return srv_record_req(SRV_STAT, 0, path, rec, sizeof(srv_statrec));
}

// Reads and writes move their data in pieces of at most MAXDATA bytes, straight between the
// caller's buffer and the window, and stop at the first short piece.
uint16_t srv_transfer(uint32_t code, uint16_t fid, far_ptr buf, uint16_t count, uint16_t* moved) {
    bool write = code == SRV_WRITE;
    uint16_t total = 0;
    uint16_t left = count;
    far_ptr at = buf;
    for (;;) {
        uint16_t chunk = left < MAXDATA ? left : MAXDATA;
        at = far_norm(at);
        srv_head(code, fid, chunk);
        srv_call(&srv_rq, at, write ? chunk : 0, write ? 0 : chunk);
        if (srv_rq.rq_code) {
            // Earlier pieces may have moved, but the transfer as a whole failed.
            *moved = 0;
            return srv_result();
        }
        // A read moved the payload delivered; a write what the host says it wrote, which cannot
        // be more than it was sent.
        uint32_t said = write ? srv_rq.rq_p1 : srv_rq.rq_len;
        uint16_t n = said > chunk ? chunk : (uint16_t)said;
        total = (uint16_t)(total + n);
        left = (uint16_t)(left - n);
        at = far_add(at, n);
        if (n < chunk || !left) break;
    }
    *moved = total;
    return 0;
}

uint16_t srv_read(uint16_t fid, far_ptr buf, uint16_t count, uint16_t* got) {
    return srv_transfer(SRV_READ, fid, buf, count, got);
}

uint16_t srv_write(uint16_t fid, far_ptr buf, uint16_t count, uint16_t* put) {
    return srv_transfer(SRV_WRITE, fid, buf, count, put);
}

// The three seeks share one request: the offset out, the position reached back, written to
// `posn` only on success.
static uint16_t srv_seek_from(uint32_t fid, uint32_t origin, uint32_t offset, uint32_t* posn) {
    srv_buf.posn = offset;
    srv_head(SRV_SEEK, fid, origin);
    uint16_t err = srv_send(sizeof(srv_buf.posn), sizeof(srv_buf.posn));
    if (!err) *posn = srv_buf.posn;
    return err;
}

uint16_t srv_seek(uint16_t fid, uint32_t* posn) { return srv_seek_from(fid, SRV_SEEK_SET, *posn, posn); }

// The offset is signed; the host counts it from the file's length as it is now.
uint16_t srv_seek_end(uint16_t fid, uint32_t* posn) { return srv_seek_from(fid, SRV_SEEK_END, *posn, posn); }

uint16_t srv_tell(uint16_t fid, uint32_t* posn) {
    return srv_seek_from(srv_signed(fid), SRV_SEEK_CUR, 0, posn);
}

// Payload: the DOS time word, then the date word.
uint16_t srv_settime(uint16_t fid, uint16_t date, uint16_t time) {
    srv_buf.words[0] = time;
    srv_buf.words[1] = date;
    srv_head(SRV_SETTIME, 1, srv_signed(fid));
    return srv_send(2 * sizeof(uint16_t), 0);
}

uint16_t srv_close(uint16_t fid) {
    srv_head(SRV_CLOSE, fid, 0);
    srv_call(&srv_rq, far_make(0, 0), 0, 0);
    return srv_result();
}

// Payload: the offset, then the length.
uint16_t srv_lockop(uint8_t unlock, uint16_t fid, uint32_t offset, uint32_t length) {
    srv_buf.range[0] = offset;
    srv_buf.range[1] = length;
    srv_head(SRV_LOCK, srv_signed(unlock), srv_signed(fid));
    return srv_send(sizeof(srv_buf.range), 0);
}

uint16_t srv_lock(uint16_t fid, uint32_t offset, uint32_t length) {
    return srv_lockop(0, fid, offset, length);
}

uint16_t srv_unlock(uint16_t fid, uint32_t offset, uint32_t length) {
    return srv_lockop(1, fid, offset, length);
}
