// Read, write, seek from the end and byte-range locks on an open host file. DOS hands the file
// table entry in ES:DI and moves sf_posn on its own, so every transfer first brings the host
// file to sf_posn (posn_sync), which costs nothing when it already stands there.
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"
#include "resident/servif/servif.h"

// The file table entry in ES:DI, an FCB-mode one with its host file id refreshed from the cache.
static far_ptr rdwr_sft() {
    far_ptr sft = frame_esdi();
    if (sft_get(sft, sf_mode) & SFT_ISFCB) sft_fcb_refresh(sft);
    return sft;
}

// Read and write: one body, the differences tested where they lie. The entry is fetched by the
// callers, so that the refresh's calls do not run under this frame.
static void transfer(far_ptr sft, bool write) {
    far_ptr buf = dos_dta();
    uint16_t count = frame_rd(FR_CX);
    uint16_t moved = 0;
    bool fcb = (sft_get(sft, sf_mode) & SFT_ISFCB) != 0;
    uint16_t fid = sft_get(sft, sf_fid);
    uint16_t access = sft_get(sft, sf_mode) & SF_ACCESS;
    bool refused;
    if (write) {
        TRACE("Write %s file=%x @ %08lx %x sft=%08lx\n", fcb ? "FCB" : "", fid, msg_long{far_bits(buf)},
              count, msg_long{far_bits(sft)});
        refused = access == SF_READ || (sft_get(sft, sf_attr) & ATTR_READONLY);
    } else {
        TRACE("READ %x @ %08lx %x sft=%08lx\n", fid, msg_long{far_bits(buf)}, count, msg_long{far_bits(sft)});
        if (fcb) TRACE("FCB read %08lx\n", msg_long{far_bits(sft)});
        refused = access == SF_WRITE;
    }
    uint16_t code = ERR_ACCESS_DENIED;
    if (!refused) {
        code = posn_sync(sft);
        if (!code) {
            if (write) {
                sft_put(sft, sf_devinfo, sft_get(sft, sf_devinfo) & ~(SF_UNWRITTEN | SF_CLEAN));
                if (!count) TRACE("Truncation request fid=%x\n", fid);
            }
            // A write of 0 bytes sets the file's length to the current position: the host does
            // that for a write request of 0 bytes.
            code = srv_transfer(write ? SRV_WRITE : SRV_READ, fid, buf, count, &moved);
            if (code) {
                posn_forget(fid);
            } else if (write && !count) {
                sft_put(sft, sf_size, sft_get(sft, sf_posn));
                frame_wr(FR_CX, 0);
                return;
            }
        }
    }
    if (!write) TRACE("READ rslt=%x cnt=%x\n", code, moved);
    if (code) {
        TRACE("%s failed %x\n", write ? "Write" : "Read", code);
        set_error(code);
        frame_wr(FR_CX, 0);
        return;
    }
    frame_wr(FR_CX, moved);
    uint32_t posn = sft_get(sft, sf_posn) + moved;
    sft_set_posn(sft, posn);
    if (write) {
        if (posn > sft_get(sft, sf_size)) sft_put(sft, sf_size, posn);
    } else if (moved < count) {
        // A reply cut short may leave the host file past the bytes it delivered: after a short
        // read the next transfer seeks rather than trust the record.
        posn_forget(fid);
    }
}

void op_read() { transfer(rdwr_sft(), false); }

void op_write() { transfer(rdwr_sft(), true); }

// The 32-bit number the caller passes in CX:DX.
static uint32_t frame_cxdx() { return (uint32_t)frame_rd(FR_CX) << 16 | frame_rd(FR_DX); }

void op_seek_end() {
    far_ptr sft = rdwr_sft();
    uint16_t fid = sft_get(sft, sf_fid);
    uint32_t offset = frame_cxdx();
    uint32_t size = sft_get(sft, sf_size);
    // The host counts from the file's length now: another handle may have grown or cut the file
    // since this one last saw its size. Only a host without that origin leaves it to us.
    uint32_t posn = offset;
    uint16_t code = srv_seek_end(fid, &posn);
    if (!code) {
        if (posn - offset > size) sft_put(sft, sf_size, posn - offset);
    } else if (code == ERR_INVALID_FUNCTION) {
        posn = size + offset;
        code = srv_seek(fid, &posn);
    }
    TRACE("Seek to %ld fid=%x\n", msg_long{posn}, fid);
    if (code) {
        set_error(code);
        // The host refused the move: ask it where the file stands, and keep that.
        posn_forget(fid);
        if (srv_tell(fid, &posn)) return;
    } else {
        // The new position goes back in DX:AX, which the kernel gives the program.
        frame_wr(FR_AX, (uint16_t)posn);
        frame_wr(FR_DX, (uint16_t)(posn >> 16));
    }
    sft_set_posn(sft, posn);
}

static void lock_region(uint8_t lock) {
    // The cache may have closed the host file since the last call: never lock a stale id.
    if (sft_get(frame_esdi(), sf_mode) & SFT_ISFCB) assert_fail(ASSERT_NOT_FCB_LOCK);
    far_ptr sft = rdwr_sft();
    uint16_t fid = sft_get(sft, sf_fid);
    uint32_t offset, length;
    if (dos4_calls()) {
        // DOS 4.0's one call for both: BL 0 locks, 1 unlocks the region whose offset and length
        // lie at DS:DX.
        far_ptr region = far_make(frame_rd(FR_DS), frame_rd(FR_DX));
        offset = far_rd32(region);
        length = far_rd32_at<4>(region);
        lock = (uint8_t)frame_rd(FR_BX) == 0;
    } else {
        offset = frame_cxdx();
        length = (uint32_t)frame_rd(FR_SI) << 16 | caller_word();
    }
    TRACE("%s file %x %ld for %ld\n", lock ? "Lock" : "Unlock", fid, msg_long{offset}, msg_long{length});
    uint16_t code = srv_lockop(!lock, fid, offset, length);
    if (code) {
        TRACE(" locked failed %x\n", code);
        set_error(code);
    }
}

void op_lock() { lock_region(1); }

void op_unlock() { lock_region(0); }
