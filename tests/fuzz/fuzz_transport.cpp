// libFuzzer target: the host channel (srv_call and the request wrappers) on arbitrary reply
// windows, native, under the address and undefined-behaviour sanitizers.
//
// An input is a sequence of wrapper calls, each an opcode byte and its arguments (paths of any
// length, host file ids, counts, buffers that run over a segment's end), with the host's reply
// windows read from the same stream: any transport code, rq_len, result codes and payload, or no
// reply at all (fuzz_pc.cpp). The records the wrappers fill and the near buffers srv_call gets
// are heap blocks of exactly their size, so that the address sanitizer sees an access beyond
// them; a read may write guest memory only inside its buffer, a write must post exactly the
// caller's bytes, piece after piece, and every transfer reports at most what was asked.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "resident/bridge/bridge.h"
#include "resident/servif/servif.h"
#include "tests/fuzz/bridge_pc.h"

using namespace fuzz;

namespace {

const uint16_t BUF_SEG = 0x6000;
const uint16_t ERR_NOT_READY = 21;

pc machine;

// A write's pieces: where the next one must start in the caller's buffer, and the pieces seen.
bool writing;
uint32_t write_at;
uint16_t write_chunk;
int pieces;

uint8_t pattern(uint32_t i) { return (uint8_t)(i * 131 + (i >> 8) * 7 + 1); }

// Each piece of a write carries the caller's bytes from where the previous piece ended: the
// previous piece moved what the host said it wrote, at most what was sent.
void check_piece(pc& m, const uint8_t* w) {
    uint32_t code;
    std::memcpy(&code, w + SRV_REQ_OFFSET + 16, 4);
    if (!writing || code != SRV_WRITE) return;
    uint32_t p2;
    std::memcpy(&p2, w + SRV_REQ_OFFSET + 24, 4);
    if (pieces++) write_at += m.reply_p1 < write_chunk ? m.reply_p1 : write_chunk;
    write_chunk = (uint16_t)p2;
    for (uint32_t i = 0; i < p2; i++)
        if (w[SRV_DATA_OFFSET + i] != pattern(write_at + i))
            fail("a piece of a write does not carry the caller's bytes");
}

std::string text() {
    bool terminated;
    return input_text(machine, 127, &terminated);
}

// Guest memory spans covering `len` bytes from a linear address.
std::vector<span> linear_span(uint32_t linear, uint32_t len) {
    std::vector<span> v;
    while (len) {
        uint32_t piece = len < 0x8000 ? len : 0x8000;
        v.push_back({(uint16_t)(linear >> 4), (uint16_t)(linear & 15), piece});
        linear += piece;
        len -= piece;
    }
    return v;
}

void transfer(bool write) {
    uint16_t fid = machine.in.u16();
    uint16_t off = machine.in.u16();
    uint16_t count = machine.in.u16();
    if (machine.in.u8() & 1) count %= 2 * MAXDATA + 2;
    far_ptr buf = far_make(BUF_SEG, off);
    uint32_t linear = ((uint32_t)BUF_SEG << 4) + off;
    if (write)
        for (uint32_t i = 0; i < count; i++) machine.set(linear + i, pattern(i));
    write_at = 0;
    pieces = 0;
    uint16_t moved = 0xFFFF;
    writing = write;
    uint16_t code = write ? srv_write(fid, buf, count, &moved) : srv_read(fid, buf, count, &moved);
    writing = false;
    machine.check_writes(write ? std::vector<span>{} : linear_span(linear, count));
    if (moved > count || (code && moved))
        fail("a transfer reports more than it was asked to move, or bytes moved on failure");
    if (machine.doorbells > (size_t)count / MAXDATA + 1)
        fail("a transfer posted more pieces than its count needs");
}

void path_request(uint8_t b) {
    std::string path = text();
    uint16_t fid = 0;
    switch (b % 7) {
    case 0: srv_open(path.c_str(), machine.in.u8(), &fid); break;
    case 1: {
        uint8_t attr = machine.in.u8();
        srv_create(path.c_str(), attr, machine.in.u8() & 1, &fid);
        break;
    }
    case 2: srv_unlink(path.c_str()); break;
    case 3: srv_mkdir(path.c_str(), machine.in.u8()); break;
    case 4: srv_rmdir(path.c_str()); break;
    case 5: srv_chkdir(path.c_str()); break;
    default: srv_chmod(path.c_str(), machine.in.u8()); break;
    }
}

// A near record of exactly its size, filled from the input.
template <class T> std::unique_ptr<T> record() {
    auto r = std::make_unique<T>();
    std::memset(r.get(), 0, sizeof(T));
    machine.in.take(reinterpret_cast<uint8_t*>(r.get()), sizeof(T));
    return r;
}

// srv_call itself, with any lengths: a request beyond the payload area goes nowhere and fails;
// any other gets at most rxmax bytes back.
void raw_call() {
    uint16_t txlen = machine.in.u16(), rxmax = machine.in.u16();
    uint8_t b = machine.in.u8();
    if (b & 1) {
        txlen %= MAXDATA + 2;
        rxmax %= MAXDATA + 2;
    }
    auto rq = record<srv_req>();
    size_t size = txlen > rxmax ? txlen : rxmax;
    std::vector<uint8_t> buf(size ? size : 1);
    machine.in.take(buf.data(), txlen);
    far_ptr at = (b & 2) ? far_make(0, 0) : far_near(buf.data());
    if (far_is_null(at)) txlen = 0;
    machine.check_requests = false;
    srv_call(rq.get(), at, txlen, rxmax);
    machine.check_requests = true;
    bool refused = txlen > MAXDATA || rxmax > MAXDATA;
    if (refused && (machine.doorbells || rq->rq_code != 1 || rq->rq_p1 != ERR_NOT_READY))
        fail("a call beyond the payload area was posted, or did not fail with error 21");
    if (!refused && machine.replied && machine.reply_ctl == 0 && rq->rq_len > rxmax)
        fail("a reply delivered more than rxmax bytes");
}

void one_call() {
    uint8_t op = machine.in.u8();
    uint16_t fid = machine.in.u16();
    machine.doorbells = 0;
    switch (op % 14) {
    case 0: path_request(op >> 4); break;
    case 1: {
        std::string a = text(), b = text();
        srv_rename(a.c_str(), b.c_str());
        break;
    }
    case 2: {
        std::string p = text();
        auto rec = std::make_unique<srv_findrec>();
        srv_ffirst(p.c_str(), machine.in.u8(), rec.get());
        break;
    }
    case 3: {
        auto rec = record<srv_findrec>();
        srv_fnext(rec.get());
        break;
    }
    case 4: {
        std::string p = text();
        auto rec = std::make_unique<srv_statrec>();
        srv_stat(p.c_str(), rec.get());
        break;
    }
    case 5: {
        std::string p = text();
        uint16_t a, b, c, d;
        srv_diskinfo(p.c_str(), &a, &b, &c, &d);
        break;
    }
    case 6: transfer(false); break;
    case 7: transfer(true); break;
    case 8: {
        uint32_t posn = machine.in.u32();
        srv_seek(fid, &posn);
        break;
    }
    case 9: {
        uint32_t posn = 0;
        srv_tell(fid, &posn);
        break;
    }
    case 10: {
        uint16_t date = machine.in.u16();
        srv_settime(fid, date, machine.in.u16());
        break;
    }
    case 11: srv_close(fid); break;
    case 12: {
        uint32_t offset = machine.in.u32(), length = machine.in.u32();
        if (op & 0x10)
            srv_unlock(fid, offset, length);
        else
            srv_lock(fid, offset, length);
        break;
    }
    default: raw_call(); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    machine.reset(data, size);
    machine.check_paths = false; // the wrappers are called here with paths of any length
    machine.on_request = check_piece;
    bridge_reset(machine, 0x0100);
    // Only transfers get far buffers; whatever the other calls wrote, the next transfer's check
    // or this last one sees.
    for (int calls = 0; calls < 32 && !machine.in.empty(); calls++) one_call();
    machine.check_writes({});
    return 0;
}
