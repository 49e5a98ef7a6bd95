// Requests on names: directories, delete, rename, disk information, and the read-only export.
#include "tests/host/host_test_support.h"

#include "host/errors.h"

using namespace hostfs_test;
using namespace hostfs;

class Namespace : public host_fixture {};

TEST_F(Namespace, Directories) {
    put(root / "F.TXT", "f");
    start();
    ASSERT_TRUE(g->mkdir("\\NEW").ok());
    EXPECT_TRUE(fs::is_directory(root / "NEW"));
    EXPECT_EQ(g->mkdir("\\NEW").err(), DOS_EACCES);
    EXPECT_EQ(g->mkdir("\\new").err(), DOS_EACCES);
    EXPECT_EQ(g->mkdir("\\F.TXT").err(), DOS_EACCES);
    EXPECT_EQ(g->mkdir("\\NODIR\\SUB").err(), DOS_ENOPATH);
    ASSERT_TRUE(g->mkdir("\\NEW\\SUB").ok());

    EXPECT_TRUE(g->chkdir("\\").ok());
    EXPECT_TRUE(g->chkdir("\\NEW").ok());
    EXPECT_TRUE(g->chkdir("\\new\\sub").ok());
    EXPECT_EQ(g->chkdir("\\F.TXT").err(), DOS_ENOPATH);
    EXPECT_EQ(g->chkdir("\\NOPE").err(), DOS_ENOPATH);
    EXPECT_EQ(g->chkdir("\\NOPE\\NOPE").err(), DOS_ENOPATH);

    EXPECT_EQ(g->rmdir("\\NEW").err(), DOS_EACCES); // not empty
    EXPECT_EQ(g->rmdir("\\F.TXT").err(), DOS_ENOPATH);
    EXPECT_EQ(g->rmdir("\\NOPE").err(), DOS_ENOPATH);
    EXPECT_EQ(g->rmdir("\\").err(), DOS_ECURDIR);
    ASSERT_TRUE(g->rmdir("\\NEW\\SUB").ok());
    ASSERT_TRUE(g->rmdir("\\new").ok());
    EXPECT_FALSE(fs::exists(root / "NEW"));
}

TEST_F(Namespace, Delete) {
    put(root / "a.txt", "a");
    fs::create_directory(root / "D");
    start();
    EXPECT_EQ(g->unlink("\\NOPE.TXT").err(), DOS_ENOENT);
    EXPECT_EQ(g->unlink("\\NODIR\\A.TXT").err(), DOS_ENOPATH);
    EXPECT_EQ(g->unlink("\\D").err(), DOS_EACCES);
    EXPECT_EQ(g->unlink("\\*.TXT").err(), DOS_ENOENT); // the host has no wildcard delete
    EXPECT_TRUE(fs::exists(root / "a.txt"));
    ASSERT_TRUE(g->unlink("\\A.TXT").ok());
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_EQ(g->unlink("\\A.TXT").err(), DOS_ENOENT);
}

// What a DOS handle holds open cannot be deleted or renamed; what the FCB cache holds (opens
// without SRV_OPEN_HANDLE) can, and so can a link to a held file, which goes alone.
TEST_F(Namespace, FilesHeldByAHandleStay) {
    put(root / "HELD.TXT", "held");
    put(root / "CACHED.TXT", "cached");
    fs::create_symlink("HELD.TXT", root / "LINK.TXT");
    start();
    wire_reply held = g->open_handle("\\HELD.TXT", DOS_SHARE_DENY_NONE);
    ASSERT_TRUE(held.ok());
    wire_reply made = g->path_req(SRV_CREATE, "\\MADE.TXT", SRV_OPEN_HANDLE, SRV_MODE_WRITABLE);
    ASSERT_TRUE(made.ok());
    wire_reply cached = g->open("\\CACHED.TXT", DOS_ACCESS_RW);
    ASSERT_TRUE(cached.ok());
    for (const char* name : {"\\HELD.TXT", "\\held.txt", "\\MADE.TXT"}) {
        EXPECT_EQ(g->unlink(name).err(), DOS_EACCES) << name;
        EXPECT_EQ(g->rename(name, "\\OTHER.TXT").err(), DOS_EACCES) << name;
    }
    EXPECT_EQ(get(root / "HELD.TXT"), "held");
    EXPECT_TRUE(g->rename("\\CACHED.TXT", "\\MOVED.TXT").ok());
    EXPECT_TRUE(g->unlink("\\MOVED.TXT").ok());
    EXPECT_TRUE(g->unlink("\\LINK.TXT").ok());
    EXPECT_TRUE(fs::exists(root / "HELD.TXT"));
    ASSERT_TRUE(g->close(held.id()).ok());
    ASSERT_TRUE(g->close(made.id()).ok());
    EXPECT_TRUE(g->rename("\\HELD.TXT", "\\OTHER.TXT").ok());
    EXPECT_TRUE(g->unlink("\\MADE.TXT").ok());
}

TEST_F(Namespace, Rename) {
    put(root / "a.txt", "a");
    put(root / "b.txt", "b");
    fs::create_directories(root / "D" / "E");
    start();
    ASSERT_TRUE(g->rename("\\A.TXT", "\\C.TXT").ok());
    EXPECT_EQ(get(root / "C.TXT"), "a");
    EXPECT_EQ(g->rename("\\C.TXT", "\\B.TXT").err(), DOS_EACCES); // never replaces
    EXPECT_EQ(get(root / "b.txt"), "b");
    EXPECT_EQ(g->rename("\\NOPE.TXT", "\\X.TXT").err(), DOS_ENOENT);
    EXPECT_EQ(g->rename("\\NODIR\\A.TXT", "\\X.TXT").err(), DOS_ENOPATH);
    EXPECT_EQ(g->rename("\\C.TXT", "\\NODIR\\X.TXT").err(), DOS_ENOPATH);
    EXPECT_TRUE(g->rename("\\B.TXT", "\\b.txt").ok()); // the same entry: nothing to do
    EXPECT_EQ(get(root / "b.txt"), "b");
    ASSERT_TRUE(g->rename("\\C.TXT", "\\D\\E\\MOVED.TXT").ok()); // into another directory
    EXPECT_EQ(get(root / "D" / "E" / "MOVED.TXT"), "a");
    ASSERT_TRUE(g->rename("\\D\\E", "\\D\\F").ok()); // directories too
    EXPECT_TRUE(fs::exists(root / "D" / "F" / "MOVED.TXT"));
    EXPECT_EQ(g->rename("\\D", "\\D\\F\\G").err(), DOS_EACCES); // not into itself
    EXPECT_EQ(g->rename("\\", "\\X").err(), DOS_EACCES);
    // An open file may be renamed; its id goes on working.
    std::uint16_t id = g->open("\\B.TXT", 0).id();
    ASSERT_TRUE(g->rename("\\B.TXT", "\\Z.TXT").ok());
    EXPECT_EQ(g->read(id, 10).text(), "b");
}

TEST_F(Namespace, DiskInformation) {
    fs::create_directory(root / "D");
    start();
    for (const char* p : {"\\", "\\D", "/home/dos\\NOPE", ""}) {
        wire_reply r = g->diskinfo(p);
        ASSERT_TRUE(r.ok()) << p;
        ASSERT_EQ(r.data.size(), 8u);
        std::uint16_t spc = get16(&r.data[0]), free = get16(&r.data[2]), bps = get16(&r.data[4]),
                      total = get16(&r.data[6]);
        EXPECT_EQ(bps, 512);
        EXPECT_TRUE(spc >= 1 && spc <= 64 && (spc & (spc - 1)) == 0) << spc;
        EXPECT_LE(free, total);
        EXPECT_LT(std::uint64_t(total) * spc * bps, 1ull << 31);
    }
}

TEST_F(Namespace, ReadOnlyExportRefusesEveryChange) {
    put(root / "F.TXT", "keep");
    fs::create_directory(root / "D");
    start(true);
    EXPECT_EQ(g->create("\\F.TXT").err(), DOS_EACCES);
    EXPECT_EQ(g->create("\\G.TXT").err(), DOS_EACCES);
    EXPECT_EQ(g->create_new("\\G.TXT").err(), DOS_EACCES);
    EXPECT_EQ(g->unlink("\\F.TXT").err(), DOS_EACCES);
    EXPECT_EQ(g->mkdir("\\E").err(), DOS_EACCES);
    EXPECT_EQ(g->rmdir("\\D").err(), DOS_EACCES);
    EXPECT_EQ(g->rename("\\F.TXT", "\\H.TXT").err(), DOS_EACCES);
    EXPECT_EQ(g->chmod("\\F.TXT", SRV_MODE_READONLY).err(), DOS_EACCES);
    EXPECT_EQ(g->open("\\F.TXT", 1).err(), DOS_EACCES);
    EXPECT_EQ(g->open("\\F.TXT", 2).err(), DOS_EACCES);
    wire_reply r = g->open("\\F.TXT", 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(g->write(r.id(), "x").err(), DOS_EACCES);
    EXPECT_EQ(g->write(r.id(), "").err(), DOS_EACCES);
    EXPECT_EQ(g->settime(r.id(), 0, 0x21).err(), DOS_EACCES);
    // Reading, searching and locking change nothing and still work.
    EXPECT_EQ(g->read(r.id(), 10).text(), "keep");
    EXPECT_TRUE(g->lock(0, r.id(), 0, 1).ok());
    EXPECT_EQ(g->list("\\*.*", DOS_ATTR_DIR), (std::vector<std::string>{"D", "F.TXT"}));
    EXPECT_TRUE(g->chkdir("\\D").ok());
    EXPECT_TRUE(g->diskinfo("\\").ok());
    EXPECT_EQ(get(root / "F.TXT"), "keep");
    EXPECT_TRUE(fs::exists(root / "D"));
    EXPECT_FALSE(fs::exists(root / "G.TXT"));
    EXPECT_FALSE(fs::exists(root / "E"));
}
