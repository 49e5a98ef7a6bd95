// Find first and find next, end to end.
#include "tests/support/redirector.h"

#include <filesystem>
#include <map>
#include <set>

#include "resident/bridge/bridge.h"
#include "resident/servif/servif.h"

namespace files_test {
namespace {

using vpc::regs;

using Search = redirector_test;

// One entry as the find area holds it.
struct found {
    std::string name;
    uint8_t attr;
    uint32_t size;
};

TEST_P(Search, ListsADirectoryIntoTheFindArea) {
    put_file("DIR/ALPHA.TXT", "12345");
    put_file("DIR/beta.txt", std::string(70000, 'b'));
    std::filesystem::create_directory(host("DIR/SUB"));
    const uint16_t area = 0x1000;
    set_dta(area);
    m->wr8(vpc::DOS_SEG, vpc::DOS_SRCH_ATTR, 0x10);
    for (int i = 0x21; i < 0x2B; i++)
        m->wr8(TEST_SEG, (uint16_t)(area + i), 0xAA); // DOS's own bytes of the entry
    name1("H:\\DIR\\????????.???");
    regs r = call(0x1B);
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(r.ax, 0);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_FFIRST}));
    EXPECT_EQ(log[0].path(), "\\DIR\\????????.???");
    EXPECT_EQ(log[0].p1, 0x10u);
    EXPECT_EQ(m->rd8(TEST_SEG, area + SB_DRIVE), 0x80);
    EXPECT_EQ(m->rd8(TEST_SEG, area + SB_ATTR), 0x10);
    for (int i = 0x21; i < 0x2B; i++) EXPECT_EQ(m->rd8(TEST_SEG, (uint16_t)(area + i)), 0xAA) << i;

    std::map<std::string, found> seen;
    auto take = [&] {
        found f;
        for (int i = 0; i < 11; i++) f.name += (char)m->rd8(TEST_SEG, (uint16_t)(area + DE_NAME + i));
        f.attr = m->rd8(TEST_SEG, area + DE_ATTR);
        f.size = m->rd32(TEST_SEG, area + DE_SIZE);
        EXPECT_EQ(m->rd16(TEST_SEG, area + DE_CLUSTER), 0);
        EXPECT_NE(m->rd16(TEST_SEG, area + DE_DATE), 0);
        EXPECT_TRUE(seen.emplace(f.name, f).second) << f.name << " twice";
    };
    take();
    for (;;) {
        r = call(0x1C);
        if (carry(r)) break;
        EXPECT_EQ(r.ax, 0);
        take();
    }
    EXPECT_EQ(r.ax, 18);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.count(".          "), 1u);
    EXPECT_EQ(seen.count("..         "), 1u);
    EXPECT_EQ(seen.at("ALPHA   TXT").size, 5u);
    EXPECT_EQ(seen.at("ALPHA   TXT").attr & 0x10, 0);
    EXPECT_EQ(seen.at("BETA    TXT").size, 70000u) << "a host name in DOS's upper case";
    EXPECT_EQ(seen.at("SUB        ").attr & 0x10, 0x10);

    // After the end the search block still holds the last good position.
    std::string block;
    for (int i = 0; i < 0x15; i++) block += (char)m->rd8(TEST_SEG, (uint16_t)(area + i));
    r = call(0x1C);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 18);
    for (int i = 0; i < 0x15; i++) EXPECT_EQ((char)m->rd8(TEST_SEG, (uint16_t)(area + i)), block[i]) << i;
}

TEST_P(Search, TheSearchAttributeAsTheHostGetsIt) {
    put_file("X.TXT", "");
    struct {
        uint8_t dos;
        uint8_t sent;
    } cases[] = {{0x08, 0x08}, {0x1E, 0x16}, {0x00, 0x00}, {0x0A, 0x02}};
    for (const auto& c : cases) {
        clear_log();
        m->wr8(vpc::DOS_SEG, vpc::DOS_SRCH_ATTR, c.dos);
        name1("H:\\????????.???");
        call(0x1B);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].p1, c.sent) << (int)c.dos;
    }
}

TEST_P(Search, TwoSearchesGoOnFromTheirOwnBlocks) {
    for (const char* n : {"A1", "A2", "A3", "B1", "B2", "B3"}) put_file(std::string("S/") + n, "");
    m->wr8(vpc::DOS_SEG, vpc::DOS_SRCH_ATTR, 0);
    auto first = [&](uint16_t area, const char* pat) {
        set_dta(area);
        name1(pat);
        EXPECT_FALSE(carry(call(0x1B))) << pat;
    };
    auto name_at = [&](uint16_t area) {
        std::string s;
        for (int i = 0; i < 11; i++) s += (char)m->rd8(TEST_SEG, (uint16_t)(area + DE_NAME + i));
        return s.substr(0, s.find(' '));
    };
    std::set<std::string> a, b;
    first(0x2000, "H:\\S\\A???????.???");
    a.insert(name_at(0x2000));
    first(0x3000, "H:\\S\\B???????.???");
    b.insert(name_at(0x3000));
    for (int i = 0; i < 2; i++) {
        set_dta(0x2000);
        ASSERT_FALSE(carry(call(0x1C)));
        a.insert(name_at(0x2000));
        set_dta(0x3000);
        ASSERT_FALSE(carry(call(0x1C)));
        b.insert(name_at(0x3000));
    }
    EXPECT_EQ(a, (std::set<std::string>{"A1", "A2", "A3"}));
    EXPECT_EQ(b, (std::set<std::string>{"B1", "B2", "B3"}));
    set_dta(0x2000);
    EXPECT_EQ(call(0x1C).ax, 18);
}

TEST_P(Search, FailuresLeaveTheFindAreaAlone) {
    const uint16_t area = 0x1000;
    set_dta(area);
    for (int i = 0; i < 53; i++) m->wr8(TEST_SEG, (uint16_t)(area + i), 0x5A);
    m->wr8(vpc::DOS_SEG, vpc::DOS_SRCH_ATTR, 0);
    name1("H:\\NODIR\\*.*");
    regs r = call(0x1B);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 3);
    name1("H:\\NOTHING.???");
    r = call(0x1B);
    EXPECT_TRUE(carry(r));
    EXPECT_TRUE(r.ax == 18 || r.ax == 2) << r.ax;
    for (int i = 0; i < 53; i++) EXPECT_EQ(m->rd8(TEST_SEG, (uint16_t)(area + i)), 0x5A) << i;
}

TEST_P(Search, HostNamesArePackedAsTheyCome) {
    // A host answering with names that are not 8.3: packed as they are, never upper-cased.
    script = [](const request& rq) -> std::optional<reply> {
        if (rq.code != SRV_FFIRST) return std::nullopt;
        reply r = reply::ok();
        r.payload.assign(52, 0);
        std::string name = "LONGERNAME.TXT";
        std::copy(name.begin(), name.end(), r.payload.begin() + 30);
        r.payload[21] = 0x20;
        r.payload[13] = 0x34;
        r.payload[19] = 0x56;
        r.payload[15] = 0x78;
        return r;
    };
    const uint16_t area = 0x1000;
    set_dta(area);
    name1("H:\\*.*");
    ASSERT_FALSE(carry(call(0x1B)));
    std::string packed;
    for (int i = 0; i < 11; i++) packed += (char)m->rd8(TEST_SEG, (uint16_t)(area + DE_NAME + i));
    EXPECT_EQ(packed, "LONGERNAME.");
    EXPECT_EQ(m->rd16(TEST_SEG, area + SB_STATE1), 0x34);
    EXPECT_EQ(m->rd16(TEST_SEG, area + SB_STATE3), 0x56);
    EXPECT_EQ(m->rd32(TEST_SEG, area + SB_STATE2), 0x78u);

    // Find next sends the search block back as the record.
    script = [](const request& rq) -> std::optional<reply> {
        if (rq.code != SRV_FNEXT) return std::nullopt;
        return reply::error(18);
    };
    clear_log();
    m->wr8(TEST_SEG, area + SB_ATTR, 0x16);
    call(0x1C);
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].payload.size(), 52u);
    EXPECT_EQ(log[0].payload[0], 0x16);
    EXPECT_EQ(log[0].payload[13], 0x34);
    EXPECT_EQ(log[0].payload[19], 0x56);
    EXPECT_EQ(log[0].payload[15], 0x78);
}

FILES_BOTH_BUILDS(Search);

} // namespace
} // namespace files_test
