// Files opened through File Control Blocks, end to end: the cache's limits as DOS programs meet
// them.
#include "tests/support/redirector.h"

#include "resident/bridge/bridge.h"
#include "resident/servif/servif.h"

namespace files_test {
namespace {

using vpc::regs;

using FcbFiles = redirector_test;

std::string contents(int i) {
    std::string s;
    for (int k = 0; k < 40; k++) s += (char)('A' + (i + k) % 26);
    return s;
}
// F0.DAT ... (appended: g++ 12 at -O3 warns falsely about "F" + std::string).
std::string host_name(int i) { return std::string("F").append(std::to_string(i)).append(".DAT"); }
std::string dos_name(int i) { return "H:\\" + host_name(i); }

TEST_P(FcbFiles, TheSixthFileParksTheOldestWhichComesBackWhereItWas) {
    set_pid(0x6000);
    uint16_t sft[6];
    for (int i = 0; i < 6; i++) put_file(host_name(i), contents(i));
    for (int i = 0; i < 5; i++) {
        sft[i] = open(dos_name(i), 0x8000, 20 + i);
        ASSERT_FALSE(carry(read(sft[i], 10)));
        EXPECT_EQ(dta_bytes(10), contents(i).substr(0, 10));
    }
    uint16_t fid0 = sf16(sft[0], SF_FID);
    clear_log();
    sft[5] = open(dos_name(5), 0x8000, 25);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_STAT, SRV_CLOSE, SRV_OPEN}));
    EXPECT_EQ(log[1].p1, fid0);

    // File 0 again, from where its reader left it: re-opened by name, which parks file 1.
    uint16_t fid1 = sf16(sft[1], SF_FID);
    clear_log();
    regs r = read(sft[0], 10);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(dta_bytes(10), contents(0).substr(10, 10));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].code, SRV_CLOSE);
    EXPECT_EQ(log[0].p1, fid1);
    EXPECT_EQ(log[1].code, SRV_OPEN);
    EXPECT_EQ(log[1].path(), "\\F0.DAT");
    EXPECT_EQ(log[1].p1, 0x02u);
    EXPECT_EQ(log.back().code, SRV_READ);
    EXPECT_EQ(of(SRV_SEEK).size(), 1u) << "the fresh host file is taken to the entry's position";

    // Every file still reads on from its own position.
    for (int i = 1; i < 6; i++) {
        r = read(sft[i], 10);
        ASSERT_FALSE(carry(r)) << i;
        EXPECT_EQ(dta_bytes(10), contents(i).substr(i == 5 ? 0 : 10, 10)) << i;
    }
}

TEST_P(FcbFiles, TheTwentyFirstFilePurgesTheOldest) {
    set_pid(0x6100);
    uint16_t sft[21];
    for (int i = 0; i < 21; i++) put_file(host_name(i), contents(i));
    for (int i = 0; i < 20; i++) sft[i] = open(dos_name(i), 0x8000, 10 + i);
    m->queue_keys("x");
    size_t at = mark();
    sft[20] = open(dos_name(20), 0x8000, 30);
    std::string out = output_since(at);
    EXPECT_EQ(out.rfind("###Slots exhausted - purging oldest \\F0.DAT age=", 0), 0u) << out;
    EXPECT_FALSE(m->key_available());
    EXPECT_EQ(sf16(sft[20], SF_FCBID) & 0xFF, sf16(sft[0], SF_FCBID) & 0xFF);
    EXPECT_NE(sf16(sft[20], SF_FCBID), sf16(sft[0], SF_FCBID));

    // The purged file's entry now holds a stale id: it reaches no host file.
    m->queue_keys("y");
    at = mark();
    regs r = read(sft[0], 10);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(output_since(at).rfind("###bad fcb cycle ", 0), 0u) << output_since(at);
    EXPECT_EQ(sf16(sft[0], SF_FID), 0xFFFF);
    EXPECT_FALSE(m->key_available());
    r = read(sft[20], 10);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(dta_bytes(10), contents(20).substr(0, 10));
}

TEST_P(FcbFiles, ALockOnAnFcbFileReportsAndUsesTheCurrentHostFile) {
    set_pid(0x6200);
    for (int i = 0; i < 6; i++) put_file(host_name(i), contents(i));
    uint16_t a = open(dos_name(0), 0x8000, 20);
    for (int i = 1; i < 6; i++)
        open(dos_name(i), 0x8000, 20 + i); // file 0 is parked now; its entry's id is stale
    m->queue_keys("k");
    size_t at = mark();
    clear_log();
    regs in{};
    in.cx = 0;
    in.dx = 4;
    in.si = 0;
    regs r = call_sft(0x0A, a, in, {8});
    EXPECT_EQ(output_since(at),
              "###ASSERT failed '! (sfp -> sf_mode & SFT_ISFCB )' file bridge line 1045...\n");
    EXPECT_FALSE(m->key_available());
    ASSERT_FALSE(carry(r)) << r.ax;
    std::vector<request> locks = of(SRV_LOCK);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].p2, sf16(a, SF_FID));
    EXPECT_EQ(log.back().code, SRV_LOCK);
    EXPECT_EQ(of(SRV_OPEN).size(), 1u) << "re-opened before the lock";
}

TEST_P(FcbFiles, CloseReleasesTheSlotOnTheLastReference) {
    set_pid(0x6300);
    put_file("S.DAT", "shared");
    uint16_t a = open("H:\\S.DAT", 0x8000, 20);
    uint16_t b = open("H:\\S.DAT", 0x8000, 21); // merged into the same slot
    EXPECT_EQ(sf16(a, SF_FCBID), sf16(b, SF_FCBID));
    set_call_ax(0x1000);
    set_cur_sft(b);
    clear_log();
    ASSERT_FALSE(carry(call(0x06)));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_SETTIME})) << "the other opener keeps the host file";
    // The other opener reads on, from its own position; its close is the last and frees the slot.
    size_t at = mark();
    ASSERT_FALSE(carry(read(a, 3)));
    EXPECT_EQ(dta_bytes(3), "sha");
    EXPECT_EQ(output_since(at), "");
    set_cur_sft(a);
    clear_log();
    ASSERT_FALSE(carry(call(0x06)));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_SETTIME, SRV_CLOSE}));
}

FILES_BOTH_BUILDS(FcbFiles);

} // namespace
} // namespace files_test
