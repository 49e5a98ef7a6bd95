// Open files: modes, ids, sharing, locks, transfers, positions, times and attributes.
#include "tests/host/host_test_support.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "host/dos_fields.h"
#include "host/errors.h"

using namespace hostfs_test;
using namespace hostfs;

class Files : public host_fixture {
protected:
    std::uint32_t size_of(const std::string& path) {
        wire_reply s = g->stat(path);
        return s.ok() ? get32(&s.data[8]) : 0xDEADBEEF;
    }
    std::uint8_t attr_of(const std::string& path) {
        wire_reply s = g->stat(path);
        return s.ok() ? s.data[1] : 0xFF;
    }
};

TEST_F(Files, AccessModesAreEnforced) {
    put(root / "F.TXT", "0123456789");
    start();
    wire_reply r = g->open("\\F.TXT", DOS_ACCESS_READ);
    wire_reply w = g->open("\\F.TXT", DOS_ACCESS_WRITE);
    wire_reply rw = g->open("\\F.TXT", DOS_ACCESS_RW);
    ASSERT_TRUE(r.ok() && w.ok() && rw.ok());
    EXPECT_EQ(g->read(r.id(), 4).text(), "0123");
    EXPECT_EQ(g->write(r.id(), "x").err(), DOS_EACCES);
    EXPECT_EQ(g->read(w.id(), 4).err(), DOS_EACCES);
    EXPECT_EQ(g->write(w.id(), "AB").p1, 2u);
    EXPECT_EQ(g->read(rw.id(), 3).text(), "AB2");
    EXPECT_EQ(g->write(rw.id(), "cd").p1, 2u);
    EXPECT_EQ(get(root / "F.TXT"), "AB2cd56789");
    EXPECT_EQ(g->open("\\", 0).err(), DOS_EACCES);
    fs::create_directory(root / "D");
    EXPECT_EQ(g->open("\\D", 0).err(), DOS_EACCES);
    ASSERT_EQ(mkfifo((root / "P").c_str(), 0644), 0);
    EXPECT_EQ(g->open("\\P", 0).err(), DOS_EACCES); // never blocks on a fifo
    EXPECT_EQ(g->open("\\P", 1).err(), DOS_EACCES);
}

TEST_F(Files, IdsAreSmallNeverReservedAndReusedOnlyAfterClose) {
    put(root / "A", "a");
    start();
    wire_reply a = g->open("\\A", 0), b = g->open("\\A", 0);
    EXPECT_EQ(a.id(), 3);
    EXPECT_EQ(b.id(), 4);
    ASSERT_TRUE(g->close(a.id()).ok());
    EXPECT_EQ(g->close(a.id()).err(), DOS_EBADF);
    EXPECT_EQ(g->read(a.id(), 1).err(), DOS_EBADF);
    wire_reply c = g->open("\\A", 0);
    EXPECT_EQ(c.id(), 3);
    EXPECT_EQ(g->read(b.id(), 1).text(), "a");
}

TEST_F(Files, TooManyOpenFiles) {
    put(root / "A", "a");
    start();
    std::vector<std::uint16_t> ids;
    wire_reply r;
    for (int i = 0; i < 5000; ++i) {
        r = g->open("\\A", 0);
        if (!r.ok()) break;
        ids.push_back(r.id());
    }
    EXPECT_EQ(r.err(), DOS_EMFILE);
    EXPECT_GT(ids.size(), 100u);
    for (auto id : ids) {
        EXPECT_GE(id, 3);
        ASSERT_TRUE(g->close(id).ok());
    }
    EXPECT_TRUE(g->open("\\A", 0).ok());
}

TEST_F(Files, SharingModes) {
    put(root / "S.DAT", "data");
    start();
    constexpr std::uint8_t C = DOS_SHARE_COMPAT, DA = DOS_SHARE_DENY_ALL, DW = DOS_SHARE_DENY_WRITE,
                           DR = DOS_SHARE_DENY_READ, DN = DOS_SHARE_DENY_NONE, R = 0, W = 1, RW = 2;
    struct {
        std::uint8_t first, second;
        bool conflict;
    } cases[] = {
        {C | R, C | RW, false},  {C | R, DN | R, true},          {DN | R, C | R, true},
        {DA | R, DN | R, true},  {DA | R, DA | R, true},         {DN | R, DA | R, true},
        {DW | R, DW | R, false}, {DW | R, DN | W, true},         {DW | RW, DW | R, true},
        {DR | W, DN | R, true},  {DR | W, DN | W, false},        {DN | RW, DN | RW, false},
        {DN | R, DW | R, false}, {DN | W, DW | R, true},         {DN | W, DR | W, false},
        {DN | R, DR | W, true},  {0x80 | DW | R, DW | R, false}, // the inheritance bit does not matter
    };
    for (const auto& c : cases) {
        wire_reply a = g->open("\\S.DAT", c.first);
        ASSERT_TRUE(a.ok()) << std::hex << int(c.first);
        wire_reply b = g->open("\\S.DAT", c.second);
        EXPECT_EQ(b.err(), c.conflict ? DOS_ESHARE : 0u)
            << std::hex << int(c.first) << " then " << int(c.second);
        if (b.ok()) g->close(b.id());
        ASSERT_TRUE(g->close(a.id()).ok());
        // Once the first is closed, the second always opens.
        wire_reply again = g->open("\\S.DAT", c.second);
        EXPECT_TRUE(again.ok());
        g->close(again.id());
    }
    wire_reply excl = g->open("\\S.DAT", DA | RW);
    ASSERT_TRUE(excl.ok());
    EXPECT_EQ(g->create("\\S.DAT").err(), DOS_ESHARE);
    EXPECT_EQ(get(root / "S.DAT"), "data");
}

TEST_F(Files, ByteRangeLocks) {
    put(root / "L.DAT", std::string(100, 'l'));
    start();
    std::uint16_t a = g->open("\\L.DAT", DOS_SHARE_DENY_NONE | 2).id();
    std::uint16_t b = g->open("\\L.DAT", DOS_SHARE_DENY_NONE | 2).id();
    ASSERT_TRUE(g->lock(0, a, 10, 10).ok());
    EXPECT_EQ(g->lock(0, b, 15, 10).err(), DOS_ELOCK);
    EXPECT_EQ(g->lock(0, b, 0, 11).err(), DOS_ELOCK);
    EXPECT_EQ(g->lock(0, a, 19, 1).err(), DOS_ELOCK); // DOS locks do not stack, even for the owner
    EXPECT_TRUE(g->lock(0, b, 20, 5).ok());           // touching is not overlapping
    EXPECT_TRUE(g->lock(0, b, 0x10000, 10).ok());
    // Transfers of the other id that touch a locked range are refused.
    EXPECT_EQ(g->read(b, 15).err(), DOS_ELOCK);
    ASSERT_TRUE(g->seek(b, 0, 5).ok());
    EXPECT_EQ(g->write(b, "xxxxxx").err(), DOS_ELOCK);
    EXPECT_EQ(g->read(b, 5).text(), "lllll");
    ASSERT_TRUE(g->seek(a, 0, 10).ok());
    EXPECT_EQ(g->read(a, 10).text(), "llllllllll");
    // Unlock needs the exact range and the owner.
    EXPECT_EQ(g->lock(1, a, 10, 5).err(), DOS_ELOCK);
    EXPECT_EQ(g->lock(1, b, 10, 10).err(), DOS_ELOCK);
    EXPECT_TRUE(g->lock(1, a, 10, 10).ok());
    EXPECT_EQ(g->lock(1, a, 10, 10).err(), DOS_ELOCK);
    EXPECT_TRUE(g->lock(0, b, 10, 10).ok());
    // A close releases the id's locks.
    ASSERT_TRUE(g->close(b).ok());
    EXPECT_TRUE(g->lock(0, a, 0, 100).ok());
    EXPECT_EQ(g->lock(2, a, 0, 1).err(), DOS_EINVFN);
    EXPECT_EQ(g->lock(0, 1, 0, 1).err(), DOS_EINVFN);
}

TEST_F(Files, ReadWriteAndBothSeekForms) {
    start();
    wire_reply c = g->create("\\RW.DAT");
    ASSERT_TRUE(c.ok());
    std::uint16_t id = c.id();
    EXPECT_EQ(g->write(id, "hello world").p1, 11u);
    auto pos = [&](wire_reply r) { return r.ok() ? get32(r.data.data()) : 0xDEADBEEF; };
    EXPECT_EQ(pos(g->seek(id, SRV_SEEK_SET, 0)), 0u);
    EXPECT_EQ(g->read(id, 5).text(), "hello");
    EXPECT_EQ(pos(g->seek(id, SRV_SEEK_CUR, 0)), 5u);
    EXPECT_EQ(pos(g->seek(id, SRV_SEEK_CUR, std::uint32_t(-2))), 3u);
    EXPECT_EQ(g->read(id, 2).text(), "lo");
    EXPECT_EQ(pos(g->seek(id, SRV_SEEK_END, 0)), 11u);
    EXPECT_EQ(pos(g->seek(id, SRV_SEEK_END, std::uint32_t(-5))), 6u);
    EXPECT_EQ(g->read(id, 100).text(), "world");
    EXPECT_EQ(g->read(id, 100).data.size(), 0u); // end of file: no bytes, no error
    EXPECT_TRUE(g->read(id, 100).ok());
    EXPECT_FALSE(g->seek(id, SRV_SEEK_CUR, std::uint32_t(-100)).ok());
    // Past the end: the gap reads as zeros.
    EXPECT_EQ(pos(g->seek(id, SRV_SEEK_SET, 20)), 20u);
    EXPECT_EQ(g->write(id, "!").p1, 1u);
    EXPECT_EQ(get(root / "RW.DAT"), std::string("hello world") + std::string(9, '\0') + "!");
    // A full 4096-byte transfer each way.
    std::string block(4096, 'q');
    EXPECT_EQ(pos(g->seek(id, SRV_SEEK_SET, 0)), 0u);
    EXPECT_EQ(g->write(id, block).p1, 4096u);
    EXPECT_EQ(pos(g->seek(id, SRV_SEEK_SET, 0)), 0u);
    EXPECT_EQ(g->read(id, 4096).text(), block);
}

TEST_F(Files, WriteOfNoBytesSetsTheLength) {
    put(root / "T.DAT", "0123456789");
    start();
    std::uint16_t id = g->open("\\T.DAT", 2).id();
    ASSERT_TRUE(g->seek(id, SRV_SEEK_SET, 4).ok());
    EXPECT_TRUE(g->write(id, "").ok());
    EXPECT_EQ(get(root / "T.DAT"), "0123");
    ASSERT_TRUE(g->seek(id, SRV_SEEK_SET, 100).ok());
    EXPECT_TRUE(g->write(id, "").ok());
    EXPECT_EQ(fs::file_size(root / "T.DAT"), 100u);
    std::uint16_t ro = g->open("\\T.DAT", 0).id();
    EXPECT_EQ(g->write(ro, "").err(), DOS_EACCES);
    EXPECT_EQ(fs::file_size(root / "T.DAT"), 100u);
}

TEST_F(Files, CreateAndCreateNew) {
    put(root / "OLD.TXT", "old contents");
    start();
    wire_reply c = g->create("\\OLD.TXT");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(fs::file_size(root / "OLD.TXT"), 0u);
    EXPECT_EQ(g->write(c.id(), "new").p1, 3u);
    EXPECT_EQ(g->read(c.id(), 1).data.size(), 0u); // created read/write
    EXPECT_EQ(g->create_new("\\OLD.TXT").err(), DOS_EEXIST);
    EXPECT_EQ(g->create_new("\\old.txt").err(), DOS_EEXIST);
    EXPECT_EQ(get(root / "OLD.TXT"), "new");
    wire_reply n = g->create_new("\\NEW.TXT");
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(fs::exists(root / "NEW.TXT"));
    EXPECT_EQ(g->create("\\NODIR\\X.TXT").err(), DOS_ENOPATH);
    EXPECT_EQ(g->create_new("\\NODIR\\X.TXT").err(), DOS_ENOPATH);
    fs::create_directory(root / "D");
    EXPECT_EQ(g->create("\\D").err(), DOS_EACCES);
    EXPECT_EQ(g->create("\\").err(), DOS_EACCES);
}

TEST_F(Files, ReadOnlyAttributeHoldsEvenForRoot) {
    start();
    wire_reply c = g->create("\\RO.TXT", SRV_MODE_READONLY);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(g->write(c.id(), "kept").p1, 4u); // the new file's own handle still writes
    g->close(c.id());
    EXPECT_EQ(fs::status(root / "RO.TXT").permissions() & fs::perms::all & ~fs::perms::owner_read &
                  ~fs::perms::group_read & ~fs::perms::others_read,
              fs::perms::none);
    EXPECT_EQ(attr_of("\\RO.TXT"), DOS_ATTR_ARCHIVE | DOS_ATTR_READONLY);
    EXPECT_EQ(g->open("\\RO.TXT", 1).err(), DOS_EACCES);
    EXPECT_EQ(g->open("\\RO.TXT", 2).err(), DOS_EACCES);
    EXPECT_EQ(g->create("\\RO.TXT").err(), DOS_EACCES);
    EXPECT_EQ(g->unlink("\\RO.TXT").err(), DOS_EACCES);
    EXPECT_EQ(get(root / "RO.TXT"), "kept");
    EXPECT_TRUE(g->open("\\RO.TXT", 0).ok());
    // Set attributes: writable again, then deletable.
    ASSERT_TRUE(g->chmod("\\RO.TXT", SRV_MODE_WRITABLE).ok());
    EXPECT_EQ(attr_of("\\RO.TXT"), DOS_ATTR_ARCHIVE);
    ASSERT_TRUE(g->chmod("\\RO.TXT", SRV_MODE_READONLY).ok());
    EXPECT_EQ(attr_of("\\RO.TXT"), DOS_ATTR_ARCHIVE | DOS_ATTR_READONLY);
    ASSERT_TRUE(g->chmod("\\RO.TXT", SRV_MODE_WRITABLE).ok());
    EXPECT_TRUE(g->unlink("\\RO.TXT").ok());
    EXPECT_EQ(g->chmod("\\RO.TXT", SRV_MODE_WRITABLE).err(), DOS_ENOENT);
    fs::create_directory(root / "D");
    EXPECT_TRUE(g->chmod("\\D", SRV_MODE_READONLY).ok());
    EXPECT_EQ(attr_of("\\D"), DOS_ATTR_DIR);
}

TEST_F(Files, SetTimeFromDosDateAndTime) {
    put(root / "T.TXT", "t");
    start();
    std::uint16_t id = g->open("\\T.TXT", 2).id();
    std::uint16_t date = ((1995 - 1980) << 9) | (6 << 5) | 15, time = (13 << 11) | (45 << 5) | (30 / 2);
    ASSERT_TRUE(g->settime(id, time, date).ok());
    ASSERT_TRUE(g->close(id).ok());
    struct stat st;
    ASSERT_EQ(::stat((root / "T.TXT").c_str(), &st), 0);
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    EXPECT_EQ(tm.tm_year, 95);
    EXPECT_EQ(tm.tm_mon, 5);
    EXPECT_EQ(tm.tm_mday, 15);
    EXPECT_EQ(tm.tm_hour, 13);
    EXPECT_EQ(tm.tm_min, 45);
    EXPECT_EQ(tm.tm_sec, 30);
    wire_reply s = g->stat("\\T.TXT");
    EXPECT_EQ(get16(&s.data[4]), time);
    EXPECT_EQ(get16(&s.data[6]), date);
    EXPECT_TRUE(g->settime(1, time, date).ok()); // the streams accept it and keep nothing
}

TEST_F(Files, StatRecords) {
    put(root / "OLD.TXT", "old");
    put(root / ".profile", "p");
    fs::create_directory(root / "D");
    timeval tv[2] = {{86400 * 400, 0}, {86400 * 400, 0}}; // 1971
    ASSERT_EQ(utimes((root / "OLD.TXT").c_str(), tv), 0);
    {
        int fd = ::open((root / "HUGE.DAT").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(5) << 30), 0); // 5 GiB, sparse
        ::close(fd);
    }
    start();
    wire_reply old = g->stat("\\OLD.TXT");
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(old.data.size(), 28u);
    EXPECT_EQ(old.data[1], DOS_ATTR_ARCHIVE);
    EXPECT_EQ(get16(&old.data[4]), 0);
    EXPECT_EQ(get16(&old.data[6]), (1 << 5) | 1); // 1 January 1980
    EXPECT_EQ(get32(&old.data[8]), 3u);
    EXPECT_EQ(size_of("\\HUGE.DAT"), 0xFFFFFFFFu);
    EXPECT_EQ(attr_of("\\D"), DOS_ATTR_DIR);
    EXPECT_EQ(attr_of("\\"), DOS_ATTR_DIR);
    EXPECT_EQ(attr_of("/"), DOS_ATTR_DIR);
    std::vector<std::string> hidden = g->list("\\*.*", DOS_ATTR_HIDDEN);
    std::string alias;
    for (const auto& n : hidden)
        if (n.rfind("PROF~", 0) == 0) alias = n;
    ASSERT_FALSE(alias.empty());
    EXPECT_EQ(attr_of("\\" + alias), DOS_ATTR_ARCHIVE | DOS_ATTR_HIDDEN);
    // Reading past 4 GiB still works at the position the host keeps.
    std::uint16_t id = g->open("\\HUGE.DAT", 0).id();
    wire_reply end = g->seek(id, SRV_SEEK_END, 0);
    EXPECT_EQ(get32(end.data.data()), 0xFFFFFFFFu);
}
