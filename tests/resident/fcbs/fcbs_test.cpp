// The FCB handle cache against a scripted host: the open limit, the slot limit, cycles, merging,
// parking and re-opening, the clock's roll-over and the end of a process.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"
#include "resident/servif/servif.h"
#include "tests/support/fake_pc.h"
#include "tests/support/host_script.h"

namespace {

const uint16_t OWNER_A = 0x1234, OWNER_B = 0x5678;

class FcbCache : public ::testing::Test {
protected:
    fake_pc pc;
    host_script script{pc};
    uint16_t next_fid = 10;
    std::set<std::string> missing;    // names the host does not find
    std::set<uint32_t> failing_close; // host ids whose close the host refuses

    void SetUp() override {
        dos_seg = 0x0060;
        dos_layout_use(&LAYOUT3, 0);
        trace_flag = 0;
        fcb_init();
        script.answer_with = [this](const request& rq) { return host(rq); };
        pc.later.assign(8, 0x1C0D); // Enter, for the messages that wait for a key
    }
    void TearDown() override { trace_flag = 0; }
    void clear() {
        pc.clear();
        script.log.clear();
    }

    reply host(const request& rq) {
        switch (rq.code) {
        case SRV_OPEN:
            if (missing.count(rq.path())) return reply::error(2);
            return reply::ok(next_fid++);
        case SRV_CREATE: missing.erase(rq.path()); return reply::ok(next_fid++);
        case SRV_CLOSE: return failing_close.count(rq.p1) ? reply::error(6) : reply::ok();
        case SRV_SEEK: {
            reply r = reply::ok();
            r.payload = rq.payload;
            return r;
        }
        default: return reply::error(1);
        }
    }

    uint16_t open(const std::string& name, uint16_t owner = OWNER_A, uint8_t mode = 0x02) {
        uint16_t id = 0xEEEE;
        EXPECT_EQ(fcb_open(name.c_str(), mode, owner, &id), 0) << name;
        return id;
    }
    static std::string name_of(int i) { return "\\F" + std::to_string(i) + ".DAT"; }
    int open_on_host() const {
        int n = 0;
        for (const fcb_entry& e : fcb_list) n += e.fcb_isopen ? 1 : 0;
        return n;
    }
};

TEST_F(FcbCache, TheSixthFileParksTheLeastRecentlyUsed) {
    uint16_t ids[6];
    for (int i = 0; i < 5; i++) ids[i] = open(name_of(i));
    EXPECT_EQ(fcb_nopen, 5);
    uint16_t fid0 = fcb_list[ids[0] & 0xFF].fcb_rmt;
    fcb_find(ids[0]); // file 0 is now the most recent; file 1 the oldest
    uint16_t fid1 = fcb_list[ids[1] & 0xFF].fcb_rmt;
    clear();
    trace_flag = 1;
    ids[5] = open(name_of(5));
    ASSERT_EQ(script.log.size(), 2u);
    EXPECT_EQ(script.log[0].code, SRV_CLOSE);
    EXPECT_EQ(script.log[0].p1, fid1);
    EXPECT_EQ(script.log[1].code, SRV_OPEN);
    EXPECT_EQ(pc.screen, "###Too many open: closed \\F1.DAT 0\r\n");
    EXPECT_EQ(fcb_nopen, 5);
    EXPECT_EQ(open_on_host(), 5);
    EXPECT_EQ(fcb_list[ids[0] & 0xFF].fcb_rmt, fid0);

    // The parked file comes back by name with its stored mode, parking the then oldest (file 2).
    uint16_t fid2 = fcb_list[ids[2] & 0xFF].fcb_rmt;
    clear();
    uint16_t again = fcb_find(ids[1]);
    ASSERT_EQ(script.log.size(), 2u);
    EXPECT_EQ(script.log[0].code, SRV_CLOSE);
    EXPECT_EQ(script.log[0].p1, fid2);
    EXPECT_EQ(script.log[1].code, SRV_OPEN);
    EXPECT_EQ(script.log[1].path(), "\\F1.DAT");
    EXPECT_EQ(script.log[1].p1, 0x02u);
    EXPECT_NE(again, 0xFFFF);
    EXPECT_EQ(again, fcb_list[ids[1] & 0xFF].fcb_rmt);
    char lines[100];
    snprintf(lines, sizeof lines, "###Too many open: closed \\F2.DAT 0\r\n###Re-open \\F1.DAT rmt=%X\r\n",
             again);
    EXPECT_EQ(pc.screen, lines);
    EXPECT_EQ(pc.key_waits, 0);
}

TEST_F(FcbCache, TheTwentyFirstFilePurgesTheOldestSlot) {
    uint16_t ids[21];
    for (int i = 0; i < 20; i++) ids[i] = open(name_of(i));
    uint8_t cycle0 = fcb_list[0].fcb_cycle;
    uint16_t age0 = fcb_list[0].fcb_age;
    clear();
    ids[20] = open(name_of(20));
    char line[80];
    snprintf(line, sizeof line, "###Slots exhausted - purging oldest \\F0.DAT age=%X\r\n", age0);
    EXPECT_EQ(pc.screen, line);
    EXPECT_EQ(pc.key_waits, 1);
    EXPECT_EQ(ids[20] & 0xFF, 0) << "the purged slot is reused";
    EXPECT_EQ(ids[20] >> 8, (uint8_t)(cycle0 + 1));
    EXPECT_EQ(std::string(fcb_list[0].fcb_name), "\\F20.DAT");

    // The purged file's id is stale now.
    clear();
    EXPECT_EQ(fcb_find(ids[0]), 0xFFFF);
    snprintf(line, sizeof line, "###bad fcb cycle %X (%X)...\r\n", ids[0], (uint8_t)(cycle0 + 1));
    EXPECT_EQ(pc.screen, line);
    EXPECT_EQ(pc.key_waits, 1);
    EXPECT_TRUE(script.log.empty());
    EXPECT_EQ(fcb_release(ids[0]), 0);
    EXPECT_TRUE(fcb_list[0].fcb_inuse) << "a stale id releases nothing";
}

TEST_F(FcbCache, EqualAgesGoToTheLowerIndex) {
    for (int i = 0; i < 5; i++) open(name_of(i));
    fcb_list[3].fcb_age = fcb_list[1].fcb_age = 1;
    uint16_t fid1 = fcb_list[1].fcb_rmt;
    clear();
    open(name_of(5));
    ASSERT_FALSE(script.log.empty());
    EXPECT_EQ(script.log[0].code, SRV_CLOSE);
    EXPECT_EQ(script.log[0].p1, fid1);
    EXPECT_FALSE(fcb_list[1].fcb_isopen);
    EXPECT_TRUE(fcb_list[3].fcb_isopen);
}

TEST_F(FcbCache, BadIdsGiveNoHostFile) {
    clear();
    EXPECT_EQ(fcb_find(0x0014), 0xFFFF);
    EXPECT_EQ(pc.screen, "###bad fcb_fid 14\r\n");
    EXPECT_EQ(pc.key_waits, 0);
    clear();
    EXPECT_EQ(fcb_find(0x0003), 0xFFFF) << "a free slot";
    EXPECT_EQ(pc.key_waits, 1);
    EXPECT_TRUE(script.log.empty());
}

TEST_F(FcbCache, OpeningACachedPathMergesIntoItsSlot) {
    uint16_t a = open("\\SHARED.DAT", OWNER_A, 0x22);
    uint16_t fid = fcb_list[a & 0xFF].fcb_rmt;
    clear();
    trace_flag = 1;
    uint16_t b = open("\\SHARED.DAT", OWNER_B, 0x40);
    EXPECT_EQ(a, b);
    ASSERT_EQ(script.codes(), (std::vector<uint32_t>{SRV_CLOSE, SRV_OPEN, SRV_SEEK}));
    EXPECT_EQ(script.log[0].p1, fid);
    EXPECT_EQ(script.log[1].p1, 0x22u) << "re-opened with the slot's stored mode";
    EXPECT_EQ(script.log[2].p1, fcb_list[a & 0xFF].fcb_rmt);
    EXPECT_EQ(script.log[2].payload, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(fcb_list[a & 0xFF].fcb_owner, OWNER_A);
    EXPECT_EQ(pc.screen.substr(0, 22), "###Fcb open: merging\r\n");
    EXPECT_EQ(fcb_nopen, 1);

    // When one opener lets go, the slot stays for the other; the last one's close frees it.
    clear();
    EXPECT_EQ(fcb_release(b), 0);
    EXPECT_TRUE(script.log.empty()) << "the host file stays open";
    EXPECT_EQ(fcb_find(a), fcb_list[a & 0xFF].fcb_rmt);
    EXPECT_EQ(pc.key_waits, 0);
    EXPECT_EQ(fcb_release(a), 0);
    EXPECT_FALSE(fcb_list[a & 0xFF].fcb_inuse);
    EXPECT_EQ(fcb_nopen, 0);
    EXPECT_EQ(script.codes(), (std::vector<uint32_t>{SRV_CLOSE}));
    EXPECT_EQ(fcb_find(a), 0xFFFF);
}

TEST_F(FcbCache, CreatingAPathOfTheSameOwnerKeepsItsId) {
    uint16_t a = open("\\NEW.DAT", OWNER_A, 0x20);
    uint16_t other = open("\\NEW.DAT", OWNER_B); // merged: the slot stays OWNER_A's
    ASSERT_EQ(a, other);
    clear();
    uint16_t c = 0;
    ASSERT_EQ(fcb_create("\\NEW.DAT", 0x20, OWNER_A, &c), 0);
    EXPECT_EQ(c, a);
    ASSERT_EQ(script.codes(), (std::vector<uint32_t>{SRV_CLOSE, SRV_CREATE}));
    EXPECT_EQ(script.log[1].p1, 0u);
    EXPECT_EQ(script.log[1].p2, 0x3Fu | SRV_CREATE_ATTR | 0x20u << 16);
    EXPECT_EQ(fcb_list[a & 0xFF].fcb_mode, 2);
    EXPECT_EQ(fcb_find(a), fcb_list[a & 0xFF].fcb_rmt);

    // Another owner's create gets a slot of its own; the first one's host file is parked.
    uint16_t d = 0;
    ASSERT_EQ(fcb_create("\\NEW.DAT", 0x20, OWNER_B, &d), 0);
    EXPECT_NE(d & 0xFF, a & 0xFF);
    EXPECT_EQ(fcb_list[d & 0xFF].fcb_owner, OWNER_B);
    EXPECT_FALSE(fcb_list[a & 0xFF].fcb_isopen);
    EXPECT_TRUE(fcb_list[a & 0xFF].fcb_inuse);
}

TEST_F(FcbCache, AFailedReopenFreesTheSlot) {
    uint16_t id = open(name_of(0));
    for (int i = 1; i <= 5; i++) open(name_of(i));
    ASSERT_FALSE(fcb_list[id & 0xFF].fcb_isopen);
    missing.insert(name_of(0));
    clear();
    EXPECT_EQ(fcb_find(id), 0xFFFF);
    EXPECT_EQ(pc.screen, "###Reopen failed 2 \\F0.DAT...\r\n");
    EXPECT_EQ(pc.key_waits, 1);
    EXPECT_FALSE(fcb_list[id & 0xFF].fcb_inuse);
    EXPECT_EQ(fcb_nopen, 4) << "making room for the re-open parked one more file";
}

TEST_F(FcbCache, TheClockRollsOverByHalfItsRange) {
    uint16_t ids[5];
    for (int i = 0; i < 5; i++) ids[i] = open(name_of(i));
    fcb_clock = 0x7FFF;
    fcb_list[0].fcb_age = 0x7FFF;
    fcb_list[1].fcb_age = 0x4001;
    fcb_list[2].fcb_age = 0x4000;
    fcb_list[3].fcb_age = 0x0123;
    fcb_list[7].fcb_age = 0; // a free slot that never served
    clear();
    trace_flag = 1;
    fcb_find(ids[4]);
    EXPECT_EQ(pc.screen, "###LRU clock roll-over\r\n");
    EXPECT_EQ(fcb_clock, 0x4000);
    EXPECT_EQ(fcb_list[4].fcb_age, 0x4000);
    EXPECT_EQ(fcb_list[0].fcb_age, 0x3FFF);
    EXPECT_EQ(fcb_list[1].fcb_age, 1);
    EXPECT_EQ(fcb_list[2].fcb_age, 1);
    EXPECT_EQ(fcb_list[3].fcb_age, 1);
    EXPECT_EQ(fcb_list[7].fcb_age, 0);

    // Touching the entry touched last does not move the clock.
    fcb_find(ids[4]);
    EXPECT_EQ(fcb_clock, 0x4000);
    fcb_find(ids[3]);
    EXPECT_EQ(fcb_clock, 0x4001);
    EXPECT_TRUE(script.log.empty());
}

TEST_F(FcbCache, ASlotFreed256TimesHasItsFirstCycleAgain) {
    uint16_t first = open(name_of(0));
    ASSERT_EQ(first & 0xFF, 0);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(fcb_release(i == 0 ? first : open(name_of(0))), 0);
    }
    uint16_t now = open(name_of(0));
    EXPECT_EQ(now, first);
    EXPECT_NE(fcb_find(first), 0xFFFF);
}

TEST_F(FcbCache, ANameThatDoesNotFitIsRefusedNotCut) {
    std::string longest = "\\" + std::string(FCB_NAMELEN - 1, 'L');
    std::string too_long = longest + "X";
    uint16_t id = 0xEEEE;
    clear();
    EXPECT_EQ(fcb_open(too_long.c_str(), 2, OWNER_A, &id), ERR_PATH_NOT_FOUND);
    EXPECT_EQ(fcb_create(too_long.c_str(), 0x20, OWNER_A, &id), ERR_PATH_NOT_FOUND);
    EXPECT_TRUE(script.log.empty());
    id = open(longest);
    EXPECT_EQ(std::string(fcb_list[id & 0xFF].fcb_name), longest);
}

TEST_F(FcbCache, TheEndOfAProcessFreesItsSlots) {
    uint16_t a1 = open(name_of(1), OWNER_A);
    uint16_t b = open(name_of(2), OWNER_B);
    uint16_t a2 = open(name_of(3), OWNER_A);
    clear();
    fcb_eulogy(0x4321);
    EXPECT_TRUE(script.log.empty());
    EXPECT_EQ(pc.screen, "");

    failing_close.insert(fcb_list[a2 & 0xFF].fcb_rmt);
    trace_flag = 1;
    fcb_eulogy(OWNER_A);
    EXPECT_EQ(script.codes(), (std::vector<uint32_t>{SRV_CLOSE, SRV_CLOSE}));
    EXPECT_EQ(pc.screen, "###Eulogy close \\F1.DAT\r\n"
                         "###FCB cache close failed 6...\r\n"
                         "###Eulogy close failed 6 \\F3.DAT\r\n"
                         "###Eulogy close \\F3.DAT\r\n");
    EXPECT_EQ(pc.key_waits, 2);
    EXPECT_FALSE(fcb_list[a1 & 0xFF].fcb_inuse);
    EXPECT_FALSE(fcb_list[a2 & 0xFF].fcb_inuse);
    EXPECT_TRUE(fcb_list[b & 0xFF].fcb_inuse);
    EXPECT_EQ(fcb_nopen, 1);
}

TEST_F(FcbCache, AReopenedFileIsRecordedAtPositionZero) {
    // The host gives the re-opened file an id whose position record still holds where an
    // earlier file of that id stood; the fresh host file stands at 0.
    uint16_t id = open(name_of(0));
    for (int i = 1; i <= 5; i++) open(name_of(i));
    uint16_t reused = 99;
    posn_record(reused, 500);
    next_fid = reused;
    ASSERT_EQ(fcb_find(id), reused);
    EXPECT_EQ(posn_cache[reused], 0u);
    EXPECT_TRUE(posn_known[reused / 8] & (1 << (reused % 8)));
}

} // namespace
