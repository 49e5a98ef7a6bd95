// The catalogue of host requests: each wrapper fills a header, runs one transaction (reads and
// writes several, in pieces of at most MAXDATA bytes) and turns the reply into a DOS error code
// and plain results.
#include "resident/servif/servif.h"

const uint16_t SHORT_PATH = 80;
const uint16_t ERR_PATH_NOT_FOUND = 3;
const uint16_t ERR_ACCESS_DENIED = 5;
const uint16_t DISKINFO_FAILED = 0xFFFF;

static uint16_t srv_len(const char* s)
{
    uint16_t n = 0;
    while (s[n])
        n++;
    return n;
}

// A short path goes out as at most 80 characters. A longer one is refused, not cut: the cut
// path would name another file. Gives the length of the copy, or 0xFFFF when refused.
static uint16_t srv_short(char* dst, const char* src)
{
    uint16_t n = srv_len(src);
    if (n > SHORT_PATH)
        return 0xFFFF;
    for (uint16_t i = 0; i <= n; i++)
        dst[i] = src[i];
    return n;
}

static void srv_move(void* dst, const void* src, uint16_t n)
{
    far_copy(far_near(dst), far_near(src), n);
}

// A header whose unused fields go out as zeros. The wrappers then call srv_call themselves:
// one level less on the own stack for every request.
__attribute__((noinline)) static void srv_head(srv_req* rq, uint32_t code, uint32_t p1, uint32_t p2)
{
    uint8_t* b = (uint8_t*)rq;
    for (uint16_t i = 0; i < SRV_HDRLEN; i++)
        b[i] = 0;
    rq->rq_code = code;
    rq->rq_p1 = p1;
    rq->rq_p2 = p2;
}

// 0, or the DOS error code that a failed reply carries.
static uint16_t srv_result(const srv_req* rq)
{
    return rq->rq_code ? (uint16_t)rq->rq_p1 : 0;
}

// A request whose payload is the caller's whole path with its NUL.
static uint16_t srv_path_req(uint32_t code, uint32_t p1, uint32_t p2, const char* path, srv_req* rq)
{
    srv_head(rq, code, p1, p2);
    srv_call(rq, far_near(path), (uint16_t)(srv_len(path) + 1), 0);
    return srv_result(rq);
}

// Host file ids go out sign-extended where the host reads them as signed numbers.
static uint32_t srv_signed(uint16_t v)
{
    return (uint32_t)(int32_t)(int16_t)v;
}

uint8_t srv_mode(uint8_t attr)
{
    return (attr & 0x01) ? 0x2A : 0x3F;
}

uint16_t srv_open(const char* path, uint8_t mode, uint16_t* fid)
{
    srv_req rq;
    uint16_t err = srv_path_req(SRV_OPEN, mode, 0, path, &rq);
    *fid = err ? 0 : (uint16_t)rq.rq_p1;
    return err;
}

uint16_t srv_create(const char* path, uint8_t attr, uint8_t is_new, uint16_t* fid)
{
    srv_req rq;
    uint16_t err = srv_path_req(is_new ? SRV_CREATE_NEW : SRV_CREATE, 0, srv_mode(attr), path, &rq);
    if (!err)
        *fid = (uint16_t)rq.rq_p1;
    return err;
}

uint16_t srv_unlink(const char* path)
{
    srv_req rq;
    return srv_path_req(SRV_UNLINK, 0, 0, path, &rq);
}

uint16_t srv_mkdir(const char* path, uint8_t attr)
{
    srv_req rq;
    return srv_path_req(SRV_MKDIR, srv_mode(attr), 0, path, &rq);
}

uint16_t srv_rmdir(const char* path)
{
    srv_req rq;
    return srv_path_req(SRV_RMDIR, 0, 0, path, &rq);
}

uint16_t srv_chkdir(const char* path)
{
    srv_req rq;
    return srv_path_req(SRV_CHKDIR, 0, 0, path, &rq);
}

uint16_t srv_chmod(const char* path, uint8_t attr)
{
    srv_req rq;
    return srv_path_req(SRV_CHMOD, srv_mode(attr), 0, path, &rq) ? ERR_ACCESS_DENIED : 0;
}

// Old name, its NUL, new name, its NUL.
uint16_t srv_rename(const char* oldp, const char* newp)
{
    char buf[2 * (SHORT_PATH + 1) + 2];
    uint16_t lo = srv_short(buf, oldp);
    if (lo == 0xFFFF)
        return ERR_PATH_NOT_FOUND;
    uint16_t ln = srv_short(buf + lo + 1, newp);
    if (ln == 0xFFFF)
        return ERR_PATH_NOT_FOUND;
    srv_req rq;
    srv_head(&rq, SRV_RENAME, 0, 0);
    srv_call(&rq, far_near(buf), (uint16_t)(lo + ln + 2), 0);
    return srv_result(&rq);
}

uint16_t srv_ffirst(const char* pattern, uint8_t attr, srv_findrec* rec)
{
    char buf[SHORT_PATH + 1];
    static_assert(sizeof(buf) >= sizeof(srv_findrec), "the reply comes back in the same buffer");
    uint16_t n = srv_short(buf, pattern);
    if (n == 0xFFFF)
        return ERR_PATH_NOT_FOUND;
    srv_req rq;
    srv_head(&rq, SRV_FFIRST, attr, 0);
    srv_call(&rq, far_near(buf), (uint16_t)(n + 1), sizeof(srv_findrec));
    uint16_t err = srv_result(&rq);
    if (!err)
        srv_move(rec, buf, sizeof(srv_findrec));
    return err;
}

uint16_t srv_fnext(srv_findrec* rec)
{
    srv_req rq;
    srv_head(&rq, SRV_FNEXT, 0, 0);
    srv_call(&rq, far_near(rec), sizeof(srv_findrec), sizeof(srv_findrec));
    return srv_result(&rq);
}

uint16_t srv_diskinfo(const char* path, uint16_t* free_cl, uint16_t* sec_per_cl, uint16_t* bytes_per_sec,
                      uint16_t* total_cl)
{
    char buf[SHORT_PATH + 1];
    uint16_t n = srv_short(buf, path);
    if (n == 0xFFFF)
        return DISKINFO_FAILED;
    srv_req rq;
    srv_head(&rq, SRV_DISKINFO, 0, 0);
    srv_call(&rq, far_near(buf), (uint16_t)(n + 1), 8);
    if (srv_result(&rq))
        return DISKINFO_FAILED;
    uint16_t words[4];
    srv_move(words, buf, sizeof(words));
    *sec_per_cl = words[0];
    *free_cl = words[1];
    *bytes_per_sec = words[2];
    *total_cl = words[3];
    return 0;
}

uint16_t srv_stat(const char* path, srv_statrec* rec)
{
    char buf[SHORT_PATH + 1];
    static_assert(sizeof(buf) >= sizeof(srv_statrec), "the reply comes back in the same buffer");
    uint16_t n = srv_short(buf, path);
    if (n == 0xFFFF)
        return ERR_PATH_NOT_FOUND;
    srv_req rq;
    srv_head(&rq, SRV_STAT, 0, 0);
    srv_call(&rq, far_near(buf), (uint16_t)(n + 1), sizeof(srv_statrec));
    uint16_t err = srv_result(&rq);
    if (!err)
        srv_move(rec, buf, sizeof(srv_statrec));
    return err;
}

uint16_t srv_read(uint16_t fid, far_ptr buf, uint16_t count, uint16_t* got)
{
    uint16_t total = 0;
    uint16_t left = count;
    far_ptr at = buf;
    srv_req rq;
    for (;;) {
        uint16_t chunk = left < MAXDATA ? left : MAXDATA;
        at = far_norm(at);
        srv_head(&rq, SRV_READ, fid, chunk);
        srv_call(&rq, at, 0, chunk);
        if (rq.rq_code) {
            // Earlier pieces may be in the buffer, but the read as a whole failed.
            *got = 0;
            return srv_result(&rq);
        }
        uint16_t n = rq.rq_len;
        total = (uint16_t)(total + n);
        left = (uint16_t)(left - n);
        at = far_add(at, n);
        if (n < chunk || !left)
            break;
    }
    *got = total;
    return 0;
}

uint16_t srv_write(uint16_t fid, far_ptr buf, uint16_t count, uint16_t* put)
{
    uint16_t total = 0;
    uint16_t left = count;
    far_ptr at = buf;
    srv_req rq;
    for (;;) {
        uint16_t chunk = left < MAXDATA ? left : MAXDATA;
        at = far_norm(at);
        srv_head(&rq, SRV_WRITE, fid, chunk);
        srv_call(&rq, at, chunk, 0);
        if (rq.rq_code) {
            *put = 0;
            return srv_result(&rq);
        }
        uint16_t n = (uint16_t)rq.rq_p1;
        if (n > chunk)      // a host cannot have written more than it was sent
            n = chunk;
        total = (uint16_t)(total + n);
        left = (uint16_t)(left - n);
        at = far_add(at, n);
        if (n < chunk || !left)
            break;
    }
    *put = total;
    return 0;
}

uint16_t srv_seek(uint16_t fid, uint32_t* posn)
{
    uint32_t b = *posn;
    srv_req rq;
    srv_head(&rq, SRV_SEEK, fid, 0);
    srv_call(&rq, far_near(&b), sizeof(b), sizeof(b));
    uint16_t err = srv_result(&rq);
    *posn = b;
    return err;
}

uint16_t srv_tell(uint16_t fid, uint32_t* posn)
{
    uint32_t b = 0;
    srv_req rq;
    srv_head(&rq, SRV_SEEK, srv_signed(fid), 1);
    srv_call(&rq, far_near(&b), sizeof(b), sizeof(b));
    uint16_t err = srv_result(&rq);
    if (!err)
        *posn = b;
    return err;
}

// Payload: the DOS time word, then the date word.
uint16_t srv_settime(uint16_t fid, uint16_t date, uint16_t time)
{
    uint32_t b = (uint32_t)date << 16 | time;
    srv_req rq;
    srv_head(&rq, SRV_SETTIME, 1, srv_signed(fid));
    srv_call(&rq, far_near(&b), sizeof(b), 0);
    return srv_result(&rq);
}

uint16_t srv_close(uint16_t fid)
{
    srv_req rq;
    srv_head(&rq, SRV_CLOSE, fid, 0);
    srv_call(&rq, far_make(0, 0), 0, 0);
    return srv_result(&rq);
}

// Payload: the offset, then the length.
uint16_t srv_lockop(uint8_t unlock, uint16_t fid, uint32_t offset, uint32_t length)
{
    uint32_t range[2] = {offset, length};
    srv_req rq;
    srv_head(&rq, SRV_LOCK, srv_signed(unlock), srv_signed(fid));
    srv_call(&rq, far_near(range), sizeof(range), 0);
    return srv_result(&rq);
}

uint16_t srv_lock(uint16_t fid, uint32_t offset, uint32_t length)
{
    return srv_lockop(0, fid, offset, length);
}

uint16_t srv_unlock(uint16_t fid, uint32_t offset, uint32_t length)
{
    return srv_lockop(1, fid, offset, length);
}

// Sends nothing: the host file keeps its length.
uint16_t srv_truncate(uint16_t, uint32_t)
{
    return 0;
}
