// Open, create and close, in handle and FCB mode, end to end.
#include "tests/support/redirector.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include "resident/bridge/bridge.h"
#include "resident/servif/servif.h"

namespace files_test {
namespace {

using vpc::regs;

using OpenClose = redirector_test;

TEST_P(OpenClose, AnOpenFillsTheFileTableEntry) {
    put_file("DATA.TXT", std::string(1234, 'd'));
    uint16_t sft = new_sft(0x0040); // read, deny none
    set_sf16(sft, SF_DEVINFO, 0x1234);
    set_sf32(sft, SF_DEVPTR, 0xDEADBEEF);
    name1("H:\\DATA.TXT");
    regs in{};
    in.ax = 0x1116;
    in.bx = 0xB0B0;
    regs r = call(0x16, in);
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(r.ax, 0);
    EXPECT_EQ(r.bx, 0xB0B0);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_STAT, SRV_OPEN}));
    EXPECT_EQ(log[0].path(), "\\DATA.TXT");
    EXPECT_EQ(log[1].path(), "\\DATA.TXT");
    EXPECT_EQ(log[1].p1, 0x40u | SRV_OPEN_HANDLE) << "a handle's open says so";
    EXPECT_EQ(sf16(sft, SF_MODE), 0x0040);
    EXPECT_EQ(sf8(sft, SF_ATTR), 0x20);
    EXPECT_EQ(sf16(sft, SF_DEVINFO), 0xC047); // remote, not written (4000h, 40h), drive H: (7)
    EXPECT_EQ(sf32(sft, SF_DEVPTR), 0u);
    EXPECT_EQ(sf32(sft, SF_SIZE), 1234u);
    EXPECT_EQ(sf32(sft, SF_POSN), 0u);
    EXPECT_NE(sf16(sft, SF_FID), 0);
    EXPECT_EQ(sf_name(sft), "DATA    TXT");
    EXPECT_NE(sf16(sft, SF_DATE), 0) << "the date comes from the host's status";
}

TEST_P(OpenClose, OpenModesAndRefusals) {
    put_file("RO.TXT", "read only");
    std::filesystem::permissions(host("RO.TXT"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    put_file("RW.TXT", "writable");
    put_file("RW2.TXT", "writable");
    std::filesystem::create_directory(host("SUBDIR"));
    struct {
        const char* name;
        uint16_t mode;
        uint16_t error;   // 0: opens
        int8_t sent_mode; // mode byte of SRV_OPEN, -1: none sent
    } cases[] = {
        {"H:\\RO.TXT", 0x0000, 0, 0x20},  // read-only, compatibility: deny write
        {"H:\\RO.TXT", 0x0040, 0, 0x40},  // read-only, deny none stays
        {"H:\\RO.TXT", 0x0002, 5, -1},    // read-only file for read/write: refused here
        {"H:\\RO.TXT", 0x8000, 0, 0x20},  // FCB: read access, deny write
        {"H:\\RW.TXT", 0x8000, 0, 0x02},  // FCB: read/write, sharing kept
        {"H:\\RW2.TXT", 0x8040, 0, 0x42}, // (another file: a cached one is merged into)
        {"H:\\SUBDIR", 0x0000, 5, -1},    // a directory
        {"H:\\NOFILE.TXT", 0x0000, 2, -1}, {"H:\\NODIR\\NOFILE.TXT", 0x0000, 3, -1},
    };
    int index = 20;
    for (const auto& c : cases) {
        clear_log();
        uint16_t sft = new_sft(c.mode, index++);
        name1(c.name);
        regs r = call(0x16);
        EXPECT_EQ(carry(r), c.error != 0) << c.name << " " << c.mode;
        if (c.error) {
            EXPECT_EQ(r.ax, c.error) << c.name << " " << c.mode;
        }
        std::vector<request> opens = of(SRV_OPEN);
        if (c.sent_mode < 0) {
            EXPECT_TRUE(opens.empty()) << c.name << " " << c.mode;
        } else {
            ASSERT_EQ(opens.size(), 1u) << c.name << " " << c.mode;
            // Only a handle's open holds the file against delete and rename; the FCB cache's does not.
            uint32_t handle = (c.mode & 0x8000) ? 0 : SRV_OPEN_HANDLE;
            EXPECT_EQ(opens[0].p1, (uint32_t)c.sent_mode | handle) << c.name << " " << c.mode;
            EXPECT_EQ(sf8(sft, SF_MODE), c.sent_mode) << "the entry keeps the adjusted mode";
        }
    }
}

TEST_P(OpenClose, ReservedNamesReachThePreopenedHostFiles) {
    uint16_t sft = new_sft(0x0001);
    name1("H:\\$$$OUT.OUT");
    regs r = call(0x16);
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_STAT})) << "no open request";
    EXPECT_EQ(sf16(sft, SF_FID), 1);
    EXPECT_EQ(sf_name(sft), "$$$OUT  OUT");
    r = write(sft, "to the host");
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(host_out, "to the host");

    // Only the exact name in the root of a drive without a prefix.
    for (const char* name : {"H:\\$$$out.out", "H:\\SUB\\$$$OUT.OUT"}) {
        new_sft(0x0001, 31);
        name1(name);
        EXPECT_TRUE(carry(call(0x16))) << name;
    }
    ASSERT_TRUE(map_drive("h:/pre"));
    new_sft(0x0001, 31);
    name1("H:\\$$$OUT.OUT");
    EXPECT_TRUE(carry(call(0x16)));
    // The pre-opened files have no FCB cache entry, so FCB-mode opens do not get them.
    ASSERT_TRUE(map_drive("h:"));
    new_sft(0x8001, 31);
    name1("H:\\$$$ERR.ERR");
    regs fcb = call(0x16);
    EXPECT_TRUE(carry(fcb));
    EXPECT_EQ(fcb.ax, 2);
}

TEST_P(OpenClose, CreateFillsTheEntryWithTheCurrentTime) {
    uint16_t sft = new_sft(0x0040);
    name1("H:\\NEW.TXT");
    regs in{};
    in.ax = 0x1117;
    regs r = call(0x17, in, {0x0020});
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(r.ax, 0x1117) << "create leaves AX as it was";
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_CREATE}));
    EXPECT_EQ(log[0].p1, SRV_OPEN_HANDLE) << "a handle's create says so";
    EXPECT_EQ(log[0].p2, 0x3Fu | SRV_CREATE_ATTR | 0x20u << 16) << "srv_mode, and the whole attribute byte";
    EXPECT_TRUE(std::filesystem::exists(host("NEW.TXT")));
    EXPECT_EQ(sf16(sft, SF_MODE), 0x0042) << "read/write, sharing kept";
    EXPECT_EQ(sf8(sft, SF_ATTR), 0x20);
    EXPECT_EQ(sf16(sft, SF_DEVINFO), 0xC047); // remote, not written (4000h, 40h), drive H: (7)
    EXPECT_EQ(sf32(sft, SF_SIZE), 0u);
    uint32_t now = m->dos_now();
    EXPECT_EQ(sf16(sft, SF_DATE), (uint16_t)(now >> 16));
    EXPECT_NEAR(sf16(sft, SF_TIME), (uint16_t)now, 2);
    EXPECT_EQ(sf_name(sft), "NEW     TXT");
}

TEST_P(OpenClose, CreateNewTruncateAndRefusals) {
    put_file("OLD.TXT", "old contents");
    struct {
        const char* name;
        uint16_t word;
        uint16_t error;
        std::vector<uint32_t> codes;
    } cases[] = {
        {"H:\\OLD.TXT", 0x0120, 80, {SRV_STAT}}, // must not exist, exists
        {"H:\\FRESH.TXT", 0x0120, 0, {SRV_STAT, SRV_CREATE_NEW}},
        {"H:\\OLD.TXT", 0x0020, 0, {SRV_CREATE}}, // truncates
        {"H:\\DIR", 0x0010, 5, {}},
        {"H:\\LABEL", 0x0008, 5, {}},
        {"H:\\NODIR\\X.TXT", 0x0020, 3, {SRV_CREATE}},
    };
    for (const auto& c : cases) {
        clear_log();
        new_sft(0x0002);
        name1(c.name);
        regs r = call(0x17, {}, {c.word});
        EXPECT_EQ(carry(r), c.error != 0) << c.name;
        if (c.error) {
            EXPECT_EQ(r.ax, c.error) << c.name;
        }
        EXPECT_EQ(codes(), c.codes) << c.name;
    }
    EXPECT_EQ(file("OLD.TXT"), "");
    EXPECT_TRUE(std::filesystem::exists(host("FRESH.TXT")));
}

TEST_P(OpenClose, CloseSendsTheTimeOnlyForWrittenFiles) {
    put_file("A.TXT", "aaaa");
    uint16_t sft = open("H:\\A.TXT", 0x0042);
    uint16_t fid = sf16(sft, SF_FID);
    set_sf16(sft, SF_REFS, 2);
    ASSERT_FALSE(carry(write(sft, "bb")));
    set_sf16(sft, SF_DATE, (14 << 9) | (6 << 5) | 1); // 1 June 1994, 12:00:00
    set_sf16(sft, SF_TIME, 12 << 11);
    clear_log();
    regs r = call(0x06);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_SETTIME}));
    EXPECT_EQ(log[0].p2, fid);
    EXPECT_EQ(sf16(sft, SF_REFS), 1);
    clear_log();
    r = call(0x06);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_SETTIME, SRV_CLOSE}));
    EXPECT_EQ(sf16(sft, SF_REFS), 0);
    EXPECT_EQ(file("A.TXT"), "bbaa");
    struct tm tm {};
    auto ft = std::filesystem::last_write_time(host("A.TXT"));
    auto sys = std::chrono::file_clock::to_sys(ft);
    time_t tt = std::chrono::system_clock::to_time_t(sys);
    localtime_r(&tt, &tm);
    EXPECT_EQ(tm.tm_year, 94);
    EXPECT_EQ(tm.tm_mon, 5);
    EXPECT_EQ(tm.tm_mday, 1);

    // Not written: close alone.
    sft = open("H:\\A.TXT", 0x0040);
    clear_log();
    ASSERT_FALSE(carry(call(0x06)));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_CLOSE}));

    // Not written, but its date set by the program: DOS's own mark of a written file cleared, as
    // INT 21h AX=5701h leaves it (bit 14 stays set), and the date goes to the host.
    sft = open("H:\\A.TXT", 0x0040);
    set_sf16(sft, SF_DEVINFO, uint16_t(sf16(sft, SF_DEVINFO) & ~0x0040));
    set_sf16(sft, SF_DATE, (15 << 9) | (2 << 5) | 3); // 3 February 1995
    clear_log();
    ASSERT_FALSE(carry(call(0x06)));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_SETTIME, SRV_CLOSE}));
    ft = std::filesystem::last_write_time(host("A.TXT"));
    tt = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(ft));
    localtime_r(&tt, &tm);
    EXPECT_EQ(tm.tm_year, 95);
    EXPECT_EQ(tm.tm_mday, 3);

    // The host refuses the close: its error, with the reference gone anyway.
    sft = open("H:\\A.TXT", 0x0040);
    set_sf16(sft, SF_FID, 0x7777);
    r = call(0x06);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 6);
    EXPECT_EQ(sf16(sft, SF_REFS), 0);
}

TEST_P(OpenClose, FcbModeGoesThroughTheCache) {
    put_file("F.DAT", "fcb data");
    set_pid(0x4444);
    uint16_t sft = open("H:\\F.DAT", 0x8000);
    EXPECT_EQ(sf16(sft, SF_OWNER), 0x4444);
    uint16_t id = sf16(sft, SF_FCBID);
    EXPECT_LT(id & 0xFF, 20);
    uint16_t fid = sf16(sft, SF_FID);

    // A close that INT 21h AH=10h asked for: no warning.
    set_call_ax(0x1000);
    size_t at = mark();
    clear_log();
    ASSERT_FALSE(carry(call(0x06)));
    EXPECT_EQ(output_since(at), "");
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_SETTIME, SRV_CLOSE}));
    EXPECT_EQ(log[1].p1, fid);

    // DOS taking back an FCB entry while it serves another function: the warning, a key wait,
    // whatever the trace flag says.
    sft = open("H:\\F.DAT", 0x8000);
    set_call_ax(0x0F00);
    m->queue_keys("x");
    at = mark();
    ASSERT_FALSE(carry(call(0x06)));
    EXPECT_EQ(
        output_since(at),
        "Warning: no FCBs left\nPlease change 'fcbs=...' in config.sys\nStrike any key to continue...\n");
    EXPECT_FALSE(m->key_available());
}

TEST_P(OpenClose, APathThatWouldBeCutIsNeverSent) {
    std::string prefix = "/" + std::string(74, 'p');
    ASSERT_TRUE(map_drive("h:" + prefix));
    put_file(prefix.substr(1) + "/AB", "");
    new_sft(0x0000);
    name1("H:\\AB"); // 75 + 3 = 78: fits
    EXPECT_FALSE(carry(call(0x16)));
    clear_log();
    for (uint8_t fn : {0x16, 0x17, 0x13, 0x0F, 0x1B, 0x03, 0x01, 0x05}) {
        new_sft(0x0000);
        name1("H:\\ABCDEF.TXT"); // 75 + 11: would be cut to another name
        regs r = call(fn, {}, {0x20});
        EXPECT_TRUE(carry(r)) << std::hex << (int)fn;
        EXPECT_EQ(r.ax, 3) << std::hex << (int)fn;
    }
    EXPECT_TRUE(log.empty());
}

TEST_P(OpenClose, TraceLinesNarrateOpenCreateAndClose) {
    put_file("T.TXT", "t");
    set_trace(true);
    size_t at = mark();
    uint16_t sft = open("H:\\T.TXT", 0x0040);
    uint16_t fid = sf16(sft, SF_FID);
    ASSERT_FALSE(carry(call(0x06)));
    new_sft(0x0040);
    name1("H:\\NONE.TXT");
    call(0x16);
    uint16_t made = create("H:\\MADE.TXT", 0x0120, 0x8002, 31);
    char expect[1000];
    snprintf(
        expect, sizeof expect,
        "###Open  =\\T.TXT 0040 sfp=%04X%04X\n###Open done rslt=0 handle=%X\n"
        "###Close handle %X cnt=1 sfp=%04X%04X\n"
        "###Open  =\\NONE.TXT 0040 sfp=%04X%04X\n###Open failed -no info\n###Open done rslt=2 handle=0\n"
        "###Create NEW attr=20 @12345678'\\MADE.TXT'\n###Create FCB @ %04X%04X \n###Create handle = %X \n",
        vpc::DOS_SEG, sft, fid, fid, vpc::DOS_SEG, sft, vpc::DOS_SEG, sft, vpc::DOS_SEG, made,
        sf16(made, SF_FID));
    EXPECT_EQ(output_since(at), expect);
}

FILES_BOTH_BUILDS(OpenClose);

} // namespace
} // namespace files_test
