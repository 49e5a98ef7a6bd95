// The request catalogue against a scripted host: what each wrapper puts on the wire, how it reads
// the reply, the splitting of reads and writes, and the failure mapping.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "resident/core/core.h"
#include "resident/servif/servif.h"
#include "tests/resident/servif/captured_sink.h"
#include "tests/support/fake_pc.h"
#include "tests/support/host_script.h"

namespace {

using servif_test::captured;

struct Catalogue : servif_test::captured_sink {
    host_script host{pc};
};

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> out;
    for (uint32_t x : v)
        for (int i = 0; i < 4; i++) out.push_back((uint8_t)(x >> (8 * i)));
    return out;
}

TEST_F(Catalogue, WireFormOfEachRequest) {
    static srv_findrec rec;
    static std::vector<uint8_t> pattern;
    for (int i = 0; i < 52; i++) pattern.push_back((uint8_t)(0xC0 ^ i));
    static uint16_t fid;
    static uint32_t pos;
    uint16_t w1, w2, w3, w4;
    struct wire_case {
        const char* what;
        std::function<uint16_t()> call;
        uint32_t code, p1, p2;
        bool p2_checked;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"open", [] { return srv_open("\\A.TXT", 0x42, &fid); }, SRV_OPEN, 0x42, 0, false,
         text_bytes("\\A.TXT")},
        {"open by a handle", [] { return srv_open("\\A.TXT", 0x42 | SRV_OPEN_HANDLE, &fid); }, SRV_OPEN,
         0x142, 0, false, text_bytes("\\A.TXT")},
        {"create", [] { return srv_create("\\N", 0x01, 0, &fid); }, SRV_CREATE, 0,
         0x2A | SRV_CREATE_ATTR | 0x01u << 16, true, text_bytes("\\N")},
        {"create by a handle", [] { return srv_create("\\N", 0x07 | SRV_OPEN_HANDLE, 0, &fid); }, SRV_CREATE,
         0x100, 0x2A | SRV_CREATE_ATTR | 0x07u << 16, true, text_bytes("\\N")},
        {"create new", [] { return srv_create("\\N", 0x20, 1, &fid); }, SRV_CREATE_NEW, 0,
         0x3F | SRV_CREATE_ATTR | 0x20u << 16, true, text_bytes("\\N")},
        {"unlink", [] { return srv_unlink("\\OLD"); }, SRV_UNLINK, 0, 0, false, text_bytes("\\OLD")},
        {"mkdir", [] { return srv_mkdir("\\D", 0x20); }, SRV_MKDIR, 0x3F, 0, false, text_bytes("\\D")},
        {"rmdir", [] { return srv_rmdir("\\D"); }, SRV_RMDIR, 0, 0, false, text_bytes("\\D")},
        {"chkdir", [] { return srv_chkdir("\\D\\E"); }, SRV_CHKDIR, 0, 0, false, text_bytes("\\D\\E")},
        {"chmod", [] { return srv_chmod("\\F", 0x23); }, SRV_CHMOD, 0x23012A, 0, false, text_bytes("\\F")},
        {"rename",
         [] { return srv_rename("\\A", "\\BB"); },
         SRV_RENAME,
         0,
         0,
         false,
         {'\\', 'A', 0, '\\', 'B', 'B', 0}},
        {"ffirst", [] { return srv_ffirst("\\*.*", 0x16, &rec); }, SRV_FFIRST, 0x16, 0, false,
         text_bytes("\\*.*")},
        {"fnext",
         [] {
             std::memcpy(&rec, pattern.data(), 52);
             return srv_fnext(&rec);
         },
         SRV_FNEXT, 0, 0, false, pattern},
        {"diskinfo", [&] { return srv_diskinfo("\\", &w1, &w2, &w3, &w4); }, SRV_DISKINFO, 0, 0, false,
         text_bytes("\\")},
        {"stat",
         [] {
             srv_statrec st;
             return srv_stat("\\S", &st);
         },
         SRV_STAT, 0, 0, false, text_bytes("\\S")},
        {"seek",
         [] {
             pos = 0x01020304;
             return srv_seek(9, &pos);
         },
         SRV_SEEK, 9, 0, true, u32s({0x01020304})},
        {"tell", [] { return srv_tell(0x8001, &pos); }, SRV_SEEK, 0xFFFF8001, 1, true, u32s({0})},
        {"seek from the end",
         [] {
             pos = 0xFFFFFFF6;
             return srv_seek_end(9, &pos);
         },
         SRV_SEEK, 9, 2, true, u32s({0xFFFFFFF6})},
        {"settime",
         [] { return srv_settime(0x8002, 0x2345, 0x6789); },
         SRV_SETTIME,
         1,
         0xFFFF8002,
         true,
         {0x89, 0x67, 0x45, 0x23}},
        {"close", [] { return srv_close(5); }, SRV_CLOSE, 5, 0, false, {}},
        {"lock", [] { return srv_lock(9, 100, 50); }, SRV_LOCK, 0, 9, true, u32s({100, 50})},
        {"unlock", [] { return srv_unlock(0x8000, 7, 0x10000); }, SRV_LOCK, 1, 0xFFFF8000, true,
         u32s({7, 0x10000})},
        {"read",
         [] {
             uint8_t b[10] = {};
             uint16_t got;
             return srv_read(9, far_near(b), 10, &got);
         },
         SRV_READ,
         9,
         10,
         true,
         {}},
        {"write",
         [] {
             uint8_t b[3] = {7, 8, 9};
             uint16_t put;
             return srv_write(9, far_near(b), 3, &put);
         },
         SRV_WRITE,
         9,
         3,
         true,
         {7, 8, 9}},
    };
    for (auto& c : cases) {
        host.log.clear();
        EXPECT_EQ(c.call(), 0) << c.what;
        ASSERT_EQ(host.log.size(), 1u) << c.what;
        const request& p = host.log[0];
        EXPECT_EQ(p.code, c.code) << c.what;
        EXPECT_EQ(p.p1, c.p1) << c.what;
        if (c.p2_checked) {
            EXPECT_EQ(p.p2, c.p2) << c.what;
        }
        EXPECT_EQ(p.payload, c.payload) << c.what;
        EXPECT_EQ(captured, "") << c.what;
    }
}

TEST_F(Catalogue, RepliesAreDecoded) {
    reply r;
    r.p1 = 7;
    host.replies.push_back(r);
    uint16_t fid = 0;
    EXPECT_EQ(srv_open("\\A", 0, &fid), 0);
    EXPECT_EQ(fid, 7);

    r.p1 = 0x10008; // ids are 16-bit
    host.replies.push_back(r);
    EXPECT_EQ(srv_create("\\A", 0, 0, &fid), 0);
    EXPECT_EQ(fid, 8);

    srv_findrec found;
    std::memset(&found, 0, sizeof found);
    for (int i = 0; i < 52; i++) ((uint8_t*)&found)[i] = (uint8_t)(i + 1);
    r = reply{};
    r.payload = bytes_of(&found, 52);
    host.replies.push_back(r);
    srv_findrec rec;
    std::memset(&rec, 0, sizeof rec);
    EXPECT_EQ(srv_ffirst("\\*.*", 0x10, &rec), 0);
    EXPECT_EQ(bytes_of(&rec, 52), bytes_of(&found, 52));

    for (int i = 0; i < 52; i++) ((uint8_t*)&found)[i] = (uint8_t)(100 + i);
    r.payload = bytes_of(&found, 52);
    host.replies.push_back(r);
    EXPECT_EQ(srv_fnext(&rec), 0);
    EXPECT_EQ(bytes_of(&rec, 52), bytes_of(&found, 52));

    srv_statrec st_sent;
    for (int i = 0; i < 28; i++) ((uint8_t*)&st_sent)[i] = (uint8_t)(i * 3);
    r.payload = bytes_of(&st_sent, 28);
    host.replies.push_back(r);
    srv_statrec st;
    EXPECT_EQ(srv_stat("\\S", &st), 0);
    EXPECT_EQ(bytes_of(&st, 28), bytes_of(&st_sent, 28));

    const uint16_t words[4] = {4, 100, 512, 1000};
    r.payload = bytes_of(words, 8);
    host.replies.push_back(r);
    uint16_t free_cl = 0, spc = 0, bps = 0, total = 0;
    EXPECT_EQ(srv_diskinfo("\\", &free_cl, &spc, &bps, &total), 0);
    EXPECT_EQ(spc, 4);
    EXPECT_EQ(free_cl, 100);
    EXPECT_EQ(bps, 512);
    EXPECT_EQ(total, 1000);

    r.payload = u32s({5678});
    host.replies.push_back(r);
    uint32_t pos = 1234;
    EXPECT_EQ(srv_seek(3, &pos), 0);
    EXPECT_EQ(pos, 5678u);
    r.payload = u32s({99});
    host.replies.push_back(r);
    EXPECT_EQ(srv_tell(3, &pos), 0);
    EXPECT_EQ(pos, 99u);
    r.payload = u32s({1000});
    host.replies.push_back(r);
    pos = 0;
    EXPECT_EQ(srv_seek_end(3, &pos), 0);
    EXPECT_EQ(pos, 1000u);
}

TEST_F(Catalogue, FailureMapping) {
    reply fail;
    fail.code = 1;
    fail.p1 = 0x20002;
    reply silent;
    silent.answered = false;

    uint16_t fid = 0x55;
    host.replies = {fail};
    EXPECT_EQ(srv_open("\\A", 0, &fid), 2);
    EXPECT_EQ(fid, 0);
    fid = 0x55;
    host.replies = {fail};
    EXPECT_EQ(srv_create("\\A", 0, 0, &fid), 2);
    EXPECT_EQ(fid, 0x55) << "written only on success";
    host.replies = {fail};
    EXPECT_EQ(srv_chmod("\\A", 0x01), 5) << "any failure of chmod is access denied";
    host.replies = {fail};
    EXPECT_EQ(srv_unlink("\\A"), 2);
    // A failure whose error is 0 in its low 16 bits is not a success.
    reply nameless = fail;
    nameless.p1 = 0x10000;
    host.replies = {nameless};
    EXPECT_EQ(srv_unlink("\\A"), 21);
    host.replies = {nameless};
    uint16_t moved = 77;
    uint8_t one[1] = {0};
    EXPECT_EQ(srv_read(3, far_near(one), 1, &moved), 21);
    EXPECT_EQ(moved, 0);

    // A failed seek without a reply payload leaves the asked position.
    host.replies = {fail};
    uint32_t pos = 4321;
    EXPECT_EQ(srv_seek(3, &pos), 2);
    EXPECT_EQ(pos, 4321u);
    host.replies = {fail};
    EXPECT_EQ(srv_tell(3, &pos), 2);
    EXPECT_EQ(pos, 4321u);
    host.replies = {fail};
    EXPECT_EQ(srv_seek_end(3, &pos), 2);
    EXPECT_EQ(pos, 4321u);

    srv_statrec st;
    std::memset(&st, 0x77, sizeof st);
    host.replies = {fail};
    EXPECT_EQ(srv_stat("\\A", &st), 2);
    EXPECT_EQ(bytes_of(&st, 28), std::vector<uint8_t>(28, 0x77));

    // After a time-out: 21, except chmod (5) and diskinfo (FFFFh, outs untouched).
    captured.clear();
    host.replies = {silent};
    fid = 0x55;
    EXPECT_EQ(srv_open("\\A", 0, &fid), 21);
    EXPECT_EQ(fid, 0);
    EXPECT_EQ(captured, "Fileserver timeout...\r\n");
    host.replies = {silent};
    EXPECT_EQ(srv_chmod("\\A", 0), 5);
    host.replies = {silent};
    uint16_t a = 1, b = 2, c = 3, d = 4;
    EXPECT_EQ(srv_diskinfo("\\", &a, &b, &c, &d), 0xFFFF);
    EXPECT_EQ(a + b * 10 + c * 100 + d * 1000, 4321);
    host.replies = {fail};
    EXPECT_EQ(srv_diskinfo("\\", &a, &b, &c, &d), 0xFFFF);
    host.replies = {silent};
    EXPECT_EQ(srv_close(4), 21);
}

TEST_F(Catalogue, LongPathsAreRefusedNotCut) {
    std::string p80 = "\\" + std::string(79, 'P');
    std::string p85 = "\\" + std::string(84, 'Q');
    std::string p70 = "\\" + std::string(69, 'R');
    srv_statrec st;
    srv_findrec rec;
    uint16_t a, b, c, d;

    EXPECT_EQ(srv_stat(p85.c_str(), &st), 3);
    EXPECT_EQ(srv_ffirst(p85.c_str(), 0, &rec), 3);
    EXPECT_EQ(srv_rename(p85.c_str(), "\\X"), 3);
    EXPECT_EQ(srv_rename("\\X", p85.c_str()), 3);
    EXPECT_EQ(srv_diskinfo(p85.c_str(), &a, &b, &c, &d), 0xFFFF);
    EXPECT_EQ(pc.doorbells, 0) << "nothing is sent for a path that does not fit";

    // Exactly 80 characters go out whole; two names of 80 and 70 make 152 bytes.
    EXPECT_EQ(srv_stat(p80.c_str(), &st), 0);
    EXPECT_EQ(host.log.back().payload, text_bytes(p80.c_str()));
    EXPECT_EQ(srv_rename(p80.c_str(), p70.c_str()), 0);
    EXPECT_EQ(host.log.back().payload.size(), 152u);
    std::vector<uint8_t> both = text_bytes(p80.c_str());
    std::vector<uint8_t> second = text_bytes(p70.c_str());
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(host.log.back().payload, both);
}

TEST_F(Catalogue, TruncateSendsNothing) {
    EXPECT_EQ(srv_truncate(5, 100), 0);
    EXPECT_EQ(pc.doorbells, 0);
}

// A host file of `size` bytes behind SRV_READ and SRV_WRITE, at the file's position.
struct file_host {
    std::vector<uint8_t> data;
    size_t pos = 0;
    std::vector<uint32_t> asked; // rq_p2 of every transfer
    int fail_at = -1;            // the transfer that fails
    uint32_t claim_extra = 0;    // a write reply that claims more than it was sent
    explicit file_host(fake_pc& pc, size_t size) {
        for (size_t i = 0; i < size; i++) data.push_back((uint8_t)(i * 7 + i / 256));
        pc.on_doorbell = [this](uint8_t* w) { answer(w); };
    }
    void answer(uint8_t* w) {
        uint32_t code = rd32(w + 64), p2 = rd32(w + 72);
        uint16_t len = 28;
        uint32_t status = 0, result = 0;
        if ((int)asked.size() == fail_at) {
            status = 1;
            result = 6;
        } else if (code == SRV_READ) {
            size_t n = std::min<size_t>(p2, data.size() - pos);
            std::memcpy(w + 76, data.data() + pos, n);
            pos += n;
            len = (uint16_t)(28 + n);
        } else if (code == SRV_WRITE) {
            uint16_t n = (uint16_t)(rd16(w + 52) - 28);
            data.insert(data.end(), w + 76, w + 76 + n);
            result = n + claim_extra;
        }
        asked.push_back(p2);
        std::memcpy(w + 52, &len, 2);
        std::memcpy(w + 64, &status, 4);
        std::memcpy(w + 68, &result, 4);
        w[0] = 0;
        w[1] = 1;
    }
};

TEST_F(Catalogue, ReadsAreSplitAt4096) {
    {
        file_host f(pc, 5000);
        std::vector<uint8_t> buf(10000, 0xCC);
        uint16_t got = 0;
        EXPECT_EQ(srv_read(3, far_near(buf.data()), 10000, &got), 0);
        EXPECT_EQ(got, 5000);
        EXPECT_EQ(f.asked, (std::vector<uint32_t>{4096, 4096}));
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5000), f.data);
        EXPECT_EQ(buf[5000], 0xCC);
    }
    {
        file_host f(pc, 20000);
        std::vector<uint8_t> buf(8192);
        uint16_t got = 0;
        EXPECT_EQ(srv_read(3, far_near(buf.data()), 8192, &got), 0);
        EXPECT_EQ(got, 8192);
        EXPECT_EQ(f.asked, (std::vector<uint32_t>{4096, 4096})) << "no third request";
        EXPECT_EQ(buf, std::vector<uint8_t>(f.data.begin(), f.data.begin() + 8192));
    }
    {
        // Into guest memory near the end of a segment: each piece starts from a normalised
        // address, so the data lies contiguous instead of wrapping inside the segment.
        file_host f(pc, 5000);
        uint16_t got = 0;
        EXPECT_EQ(srv_read(3, far_make(0x3000, 0xFFF0), 5000, &got), 0);
        EXPECT_EQ(got, 5000);
        EXPECT_EQ(std::vector<uint8_t>(pc.mem.begin() + 0x3FFF0, pc.mem.begin() + 0x3FFF0 + 5000), f.data);
    }
    {
        file_host f(pc, 9000);
        f.fail_at = 1;
        std::vector<uint8_t> buf(9000);
        uint16_t got = 77;
        EXPECT_EQ(srv_read(3, far_near(buf.data()), 9000, &got), 6);
        EXPECT_EQ(got, 0) << "a read that fails part-way reports no bytes";
    }
    {
        file_host f(pc, 10);
        uint8_t b[1];
        uint16_t got = 77;
        EXPECT_EQ(srv_read(3, far_near(b), 0, &got), 0);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(f.asked, (std::vector<uint32_t>{0}));
    }
}

TEST_F(Catalogue, WritesAreSplitAt4096) {
    std::vector<uint8_t> src(5000);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i ^ 0x5A);
    {
        file_host f(pc, 0);
        uint16_t put = 0;
        EXPECT_EQ(srv_write(3, far_near(src.data()), 5000, &put), 0);
        EXPECT_EQ(put, 5000);
        EXPECT_EQ(f.asked, (std::vector<uint32_t>{4096, 904}));
        EXPECT_EQ(f.data, src);
    }
    {
        // A host that claims more than it was sent cannot make the loop run past the buffer.
        file_host f(pc, 0);
        f.claim_extra = 3000;
        uint16_t put = 0;
        EXPECT_EQ(srv_write(3, far_near(src.data()), 5000, &put), 0);
        EXPECT_EQ(put, 5000);
        EXPECT_EQ(f.asked, (std::vector<uint32_t>{4096, 904}));
    }
    {
        // Nor can a count of 64 KiB and more pass for its low 16 bits.
        file_host f(pc, 0);
        f.claim_extra = 0x10000 - 100; // 4096 claimed as 69,532: 3,996 in 16 bits
        uint16_t put = 0;
        EXPECT_EQ(srv_write(3, far_near(src.data()), 5000, &put), 0);
        EXPECT_EQ(put, 5000);
        EXPECT_EQ(f.asked, (std::vector<uint32_t>{4096, 904}));
    }
    {
        file_host f(pc, 0);
        f.fail_at = 1;
        uint16_t put = 77;
        EXPECT_EQ(srv_write(3, far_near(src.data()), 5000, &put), 6);
        EXPECT_EQ(put, 0);
    }
}

} // namespace
