// Read, write, seek from the end and locks, end to end.
#include "tests/support/redirector.h"

#include "resident/bridge/bridge.h"
#include "resident/servif/servif.h"

namespace files_test {
namespace {

using vpc::regs;

using ReadWrite = redirector_test;

std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245 + 12345;
        s[i] = (char)(x >> 16);
    }
    return s;
}

uint32_t u32(const std::vector<uint8_t>& p, size_t at) {
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | (uint32_t)p[at + 3] << 24;
}

TEST_P(ReadWrite, SequentialReadsSeekOnlyWhenDosMovedThePosition) {
    std::string data = pattern(10000);
    put_file("SEQ.DAT", data);
    uint16_t sft = open("H:\\SEQ.DAT", 0x0040);
    clear_log();
    regs r = read(sft, 100);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 100);
    EXPECT_EQ(dta_bytes(100), data.substr(0, 100));
    r = read(sft, 100);
    EXPECT_EQ(dta_bytes(100), data.substr(100, 100));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_READ, SRV_READ}));
    EXPECT_EQ(sf32(sft, SF_POSN), 200u);

    // DOS moves the position itself (INT 21h AH=42h): one seek to it, then the read.
    set_sf32(sft, SF_POSN, 5000);
    clear_log();
    r = read(sft, 100);
    EXPECT_EQ(dta_bytes(100), data.substr(5000, 100));
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_SEEK, SRV_READ}));
    EXPECT_EQ(log[0].p2, 0u);
    EXPECT_EQ(u32(log[0].payload, 0), 5000u);

    // Fewer bytes than asked at the end of the file; no error.
    set_sf32(sft, SF_POSN, 9950);
    r = read(sft, 100);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 50);
    EXPECT_EQ(sf32(sft, SF_POSN), 10000u);
    EXPECT_EQ(sf32(sft, SF_SIZE), 10000u);

    // A read of nothing is one request of nothing; after the short read above, which may have
    // left the host file past the bytes delivered, a seek goes first.
    clear_log();
    r = read(sft, 0);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 0);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_SEEK, SRV_READ}));
    EXPECT_EQ(log[1].p2, 0u);
    clear_log();
    read(sft, 0);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_READ}));
}

TEST_P(ReadWrite, LargeTransfersGoInPiecesOf4096) {
    std::string data = pattern(5000);
    put_file("MID.DAT", data);
    uint16_t sft = open("H:\\MID.DAT", 0x0042);
    clear_log();
    regs r = read(sft, 10000);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 5000);
    EXPECT_EQ(dta_bytes(5000), data);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_READ, SRV_READ}));
    EXPECT_EQ(log[0].p2, 4096u);
    EXPECT_EQ(log[1].p2, 4096u);

    std::string more = pattern(5000, 7);
    clear_log();
    r = write(sft, more);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 5000);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_SEEK, SRV_WRITE, SRV_WRITE}))
        << "the read above came back short";
    EXPECT_EQ(log[1].payload.size(), 4096u);
    EXPECT_EQ(log[2].payload.size(), 904u);
    EXPECT_EQ(sf32(sft, SF_SIZE), 10000u);
    EXPECT_EQ(file("MID.DAT"), data + more);
}

TEST_P(ReadWrite, AMegabyteBothWaysByteForByte) {
    std::string data = pattern(1 << 20, 3);
    uint16_t out = create("H:\\BIG.DAT");
    const size_t piece = 0xF000;
    for (size_t at = 0; at < data.size(); at += piece) {
        regs r = write(out, data.substr(at, piece));
        ASSERT_FALSE(carry(r)) << at;
        ASSERT_EQ(r.cx, (uint16_t)std::min(piece, data.size() - at));
    }
    EXPECT_TRUE(of(SRV_SEEK).empty());
    ASSERT_FALSE(carry(call(0x06)));
    ASSERT_EQ(file("BIG.DAT"), data);

    uint16_t in = open("H:\\BIG.DAT", 0x0040, 31);
    std::string back;
    for (;;) {
        regs r = read(in, (uint16_t)piece);
        ASSERT_FALSE(carry(r));
        back += dta_bytes(r.cx);
        if (r.cx < piece) break;
    }
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
}

TEST_P(ReadWrite, WritesGrowTheSizeAndClearUnwritten) {
    put_file("W.DAT", std::string(1000, 'w'));
    uint16_t sft = open("H:\\W.DAT", 0x0042);
    EXPECT_EQ(sf16(sft, SF_DEVINFO), 0xC047); // remote, not written (4000h, 40h), drive H: (7)
    regs r = write(sft, "0123456789");
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 10);
    EXPECT_EQ(sf16(sft, SF_DEVINFO), 0x8007); // written: the drive stays
    EXPECT_EQ(sf32(sft, SF_SIZE), 1000u);
    EXPECT_EQ(sf32(sft, SF_POSN), 10u);
    set_sf32(sft, SF_POSN, 1000);
    r = write(sft, "0123456789");
    EXPECT_EQ(sf32(sft, SF_SIZE), 1010u);
    EXPECT_EQ(sf32(sft, SF_POSN), 1010u);
    EXPECT_EQ(file("W.DAT"), "0123456789" + std::string(990, 'w') + "0123456789");
}

TEST_P(ReadWrite, AWriteOfNothingSetsTheHostFilesLength) {
    put_file("T.DAT", pattern(1000));
    uint16_t sft = open("H:\\T.DAT", 0x0042);
    set_sf32(sft, SF_POSN, 500);
    clear_log();
    regs r = write(sft, "");
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(r.cx, 0);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_SEEK, SRV_WRITE}));
    EXPECT_TRUE(log[1].payload.empty());
    EXPECT_EQ(sf32(sft, SF_SIZE), 500u);
    EXPECT_EQ(sf32(sft, SF_POSN), 500u);
    EXPECT_EQ(sf16(sft, SF_DEVINFO) & SF_UNWRITTEN, 0);
    EXPECT_EQ(file("T.DAT"), pattern(1000).substr(0, 500)) << "no stale data is left behind";

    // ... and lengthens it as well.
    set_sf32(sft, SF_POSN, 2000);
    r = write(sft, "");
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(file("T.DAT").size(), 2000u);
    EXPECT_EQ(sf32(sft, SF_SIZE), 2000u);

    // A host that refuses it is reported.
    script = [](const request& rq) -> std::optional<reply> {
        if (rq.code == SRV_WRITE) return reply::error(5);
        return std::nullopt;
    };
    set_sf32(sft, SF_POSN, 100);
    r = write(sft, "");
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 5);
    EXPECT_EQ(sf32(sft, SF_SIZE), 2000u);
}

TEST_P(ReadWrite, AccessIsCheckedBeforeAnyRequest) {
    put_file("ACC.DAT", "abc");
    uint16_t wo = open("H:\\ACC.DAT", 0x0041);
    uint16_t ro = open("H:\\ACC.DAT", 0x0040, 31);
    uint16_t ro_attr = open("H:\\ACC.DAT", 0x0042, 32);
    m->wr8(vpc::DOS_SEG, (uint16_t)(ro_attr + SF_ATTR), 0x21);
    clear_log();
    regs r = read(wo, 3);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 5);
    EXPECT_EQ(r.cx, 0);
    for (uint16_t sft : {ro, ro_attr}) {
        r = write(sft, "x");
        EXPECT_TRUE(carry(r));
        EXPECT_EQ(r.ax, 5);
        EXPECT_EQ(r.cx, 0);
        EXPECT_EQ(sf32(sft, SF_POSN), 0u);
        EXPECT_EQ(sf16(sft, SF_DEVINFO), 0xC047); // remote, not written (4000h, 40h), drive H: (7)
    }
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(file("ACC.DAT"), "abc");
}

// After a transfer that failed part-way the host file stands somewhere past the last known
// position; the next transfer must seek rather than trust the record.
TEST_P(ReadWrite, AFailedTransferForgetsWhereTheHostFileStands) {
    std::string data = pattern(20000);
    put_file("F.DAT", data);
    uint16_t sft = open("H:\\F.DAT", 0x0042);
    ASSERT_FALSE(carry(read(sft, 100)));
    int reads = 0;
    script = [&](const request& rq) -> std::optional<reply> {
        if (rq.code == SRV_READ && ++reads == 2) return reply::error(21);
        return std::nullopt;
    };
    regs r = read(sft, 8192);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 21);
    EXPECT_EQ(r.cx, 0);
    EXPECT_EQ(sf32(sft, SF_POSN), 100u);
    script = nullptr;
    clear_log();
    r = read(sft, 100);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(dta_bytes(100), data.substr(100, 100));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].code, SRV_SEEK);

    // The same for a write that fails in its second piece.
    int writes = 0;
    script = [&](const request& rq) -> std::optional<reply> {
        if (rq.code == SRV_WRITE && ++writes == 2) return reply::error(21);
        return std::nullopt;
    };
    r = write(sft, std::string(8000, 'x'));
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(sf32(sft, SF_POSN), 200u);
    script = nullptr;
    clear_log();
    ASSERT_FALSE(carry(write(sft, "HERE")));
    EXPECT_EQ(log[0].code, SRV_SEEK);
    EXPECT_EQ(file("F.DAT").substr(200, 4), "HERE");
}

TEST_P(ReadWrite, HostIdsAbove127AreAlwaysSought) {
    // A scripted host that hands out id 200.
    script = [](const request& rq) -> std::optional<reply> {
        switch (rq.code) {
        case SRV_STAT: {
            reply r = reply::ok();
            r.payload.assign(28, 0);
            r.payload[8] = 100;
            return r;
        }
        case SRV_OPEN: return reply::ok(200);
        case SRV_SEEK: {
            reply r = reply::ok();
            r.payload = rq.payload;
            return r;
        }
        case SRV_READ: {
            reply r = reply::ok();
            r.payload.assign(rq.p2, 'r');
            return r;
        }
        default: return reply::error(1);
        }
    };
    uint16_t sft = open("H:\\ANY", 0x0040);
    EXPECT_EQ(sf16(sft, SF_FID), 200);
    clear_log();
    read(sft, 10);
    read(sft, 10);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_SEEK, SRV_READ, SRV_SEEK, SRV_READ}));
    EXPECT_EQ(u32(log[2].payload, 0), 10u);
}

TEST_P(ReadWrite, SeekFromTheEnd) {
    put_file("E.DAT", pattern(100));
    uint16_t sft = open("H:\\E.DAT", 0x0040);
    clear_log();
    regs in{};
    in.cx = 0xFFFF;
    in.dx = 0xFFF6; // -10
    regs r = call_sft(0x21, sft, in);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 0xFFFF);
    // The new position in DX:AX, which the kernel hands the program (MS-DOS 4.00 and FreeDOS).
    EXPECT_EQ(r.dx, 0);
    EXPECT_EQ(r.ax, 90);
    EXPECT_EQ(sf32(sft, SF_POSN), 90u);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_SEEK})) << "the host counts from the end";
    EXPECT_EQ(log[0].p2, SRV_SEEK_END);
    EXPECT_EQ(u32(log[0].payload, 0), 0xFFFFFFF6u);
    clear_log();
    r = read(sft, 20);
    EXPECT_EQ(r.cx, 10);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_READ})) << "the seek from the end is remembered";
    EXPECT_EQ(dta_bytes(10), pattern(100).substr(90));

    // The host refuses the move: the error, and the position the host reports.
    script = [](const request& rq) -> std::optional<reply> {
        if (rq.code == SRV_SEEK && rq.p2 == SRV_SEEK_END) return reply::error(25);
        return std::nullopt;
    };
    in.cx = 0;
    in.dx = 5;
    clear_log();
    r = call_sft(0x21, sft, in);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 25);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_SEEK, SRV_SEEK}));
    EXPECT_EQ(log[1].p2, SRV_SEEK_CUR);
    EXPECT_EQ(sf32(sft, SF_POSN), 100u) << "where the host file stands";

    // A host without that origin (invalid function): the length this handle saw, as before.
    script = [](const request& rq) -> std::optional<reply> {
        if (rq.code == SRV_SEEK && rq.p2 == SRV_SEEK_END) return reply::error(1);
        return std::nullopt;
    };
    in.cx = 0xFFFF;
    in.dx = 0xFFCE; // -50
    clear_log();
    r = call_sft(0x21, sft, in);
    ASSERT_FALSE(carry(r));
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_SEEK, SRV_SEEK}));
    EXPECT_EQ(log[1].p2, SRV_SEEK_SET);
    EXPECT_EQ(u32(log[1].payload, 0), 50u);
    EXPECT_EQ(sf32(sft, SF_POSN), 50u);

    // Neither the move nor the question works: the position stays, and the next transfer does
    // not take the host file to be there.
    script = [](const request& rq) -> std::optional<reply> {
        if (rq.code == SRV_SEEK) return reply::error(25);
        return std::nullopt;
    };
    in.cx = 0;
    in.dx = 0;
    r = call_sft(0x21, sft, in);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(sf32(sft, SF_POSN), 50u);
    script = nullptr;
    clear_log();
    r = read(sft, 10);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_SEEK, SRV_READ}));
    EXPECT_EQ(r.cx, 10);
    EXPECT_EQ(dta_bytes(10), pattern(100).substr(50, 10));
}

// Two handles on one file, deny none: what one appends from the end lands after what the other
// wrote, and a cut by the other moves the end too.
TEST_P(ReadWrite, SeekFromTheEndCountsFromTheLengthNow) {
    put_file("LOG.TXT", "start\n");
    uint16_t a = open("H:\\LOG.TXT", 0x0042);
    uint16_t b = open("H:\\LOG.TXT", 0x0042, 31);
    set_sf32(a, SF_POSN, 6);
    ASSERT_FALSE(carry(write(a, "from a\n")));
    ASSERT_EQ(sf32(b, SF_SIZE), 6u) << "b saw the file before a wrote";
    regs r = call_sft(0x21, b, {});
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(sf32(b, SF_POSN), 13u);
    EXPECT_EQ(sf32(b, SF_SIZE), 13u) << "the length the host counted from";
    ASSERT_FALSE(carry(write(b, "from b\n")));
    EXPECT_EQ(file("LOG.TXT"), "start\nfrom a\nfrom b\n");

    regs back{};
    back.cx = 0xFFFF;
    back.dx = 0xFFFF; // -1: the last byte
    r = call_sft(0x21, a, back);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(sf32(a, SF_POSN), 19u);
    EXPECT_EQ(sf32(a, SF_SIZE), 20u);

    set_sf32(b, SF_POSN, 6);
    ASSERT_FALSE(carry(write(b, ""))); // b cuts the file to "start\n"
    r = call_sft(0x21, a, {});
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(sf32(a, SF_POSN), 6u);
    ASSERT_FALSE(carry(write(a, "again\n")));
    EXPECT_EQ(file("LOG.TXT"), "start\nagain\n");
}

TEST_P(ReadWrite, LocksTakeTheRangeFromFourPlaces) {
    put_file("L.DAT", pattern(100000));
    uint16_t a = open("H:\\L.DAT", 0x0042);
    uint16_t b = open("H:\\L.DAT", 0x0042, 31);
    clear_log();
    regs in{};
    in.cx = 1;
    in.dx = 0;
    in.si = 0;
    regs r = call_sft(0x0A, a, in, {10});
    ASSERT_FALSE(carry(r)) << r.ax;
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_LOCK}));
    EXPECT_EQ(log[0].p1, 0u);
    EXPECT_EQ(log[0].p2, sf16(a, SF_FID));
    EXPECT_EQ(u32(log[0].payload, 0), 65536u);
    EXPECT_EQ(u32(log[0].payload, 4), 10u);

    // The other handle meets the lock.
    in.dx = 5;
    r = call_sft(0x0A, b, in, {1});
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 33);

    in.dx = 0;
    clear_log();
    r = call_sft(0x0B, a, in, {10});
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(log[0].p1, 1u);
    in.dx = 5;
    r = call_sft(0x0A, b, in, {1});
    EXPECT_FALSE(carry(r));
}

TEST_P(ReadWrite, TraceLinesNarrateATransfer) {
    put_file("TR.DAT", "0123456789");
    uint16_t sft = open("H:\\TR.DAT", 0x0040);
    set_trace(true);
    size_t at = mark();
    read(sft, 4);
    set_sf32(sft, SF_POSN, 2);
    read(sft, 4);
    char expect[400];
    snprintf(expect, sizeof expect,
             "###READ %X @ %08X 4 sft=%04X%04X\n###READ rslt=0 cnt=4\n"
             "###READ %X @ %08X 4 sft=%04X%04X\n###DOS moved file ptr from 4 to 2\n###READ rslt=0 cnt=4\n",
             sf16(sft, SF_FID), (unsigned)TEST_SEG << 16, vpc::DOS_SEG, sft, sf16(sft, SF_FID),
             (unsigned)TEST_SEG << 16, vpc::DOS_SEG, sft);
    EXPECT_EQ(output_since(at), expect);
}

FILES_BOTH_BUILDS(ReadWrite);

} // namespace
} // namespace files_test
