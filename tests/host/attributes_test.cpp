// Hidden, system and archive: kept in user.DOSATTRIB where the file system has extended
// attributes, and refused where it has none (options::dosattrib off stands in for such a file
// system, so both ways are tested on any machine).
#include "tests/host/host_test_support.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

#include "host/attributes.h"
#include "host/errors.h"
#include "host/names.h"

using namespace hostfs_test;
using namespace hostfs;

namespace {

std::string stored(const fs::path& p) {
    char buf[64];
    ssize_t n = getxattr(p.c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, std::size_t(n));
}

std::uint8_t attr_of(const wire_reply& stat) { return stat.ok() ? stat.data.at(1) : 0xFF; }

} // namespace

TEST(Dosattrib, TheTextualFormIsReadLeniently) {
    struct {
        std::string text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0x20", 0x20},
        {"0X22", 0x22},
        {std::string("0x21\0\3\0\0\x11\x22", 10), 0x21}, // the text, then a binary record
        {"0x2026", 0x2026},                              // bits beside DOS's
        {"0x0", 0},
        {"0x", std::nullopt},
        {"20", std::nullopt},
        {"0xg", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dosattrib_parse(c.text), c.value) << c.text;
    EXPECT_EQ(dosattrib_text(0x22), "0x22");
    EXPECT_EQ(dosattrib_text(0), "0x0");
}

class Attributes : public host_fixture {
protected:
    void SetUp() override {
        host_fixture::SetUp();
        put(root / "F.TXT", "f");
        put(root / ".profile", "p");
        fs::create_directory(root / "D");
    }
    // The file system of the temporary directory keeps user attributes.
    bool has_xattrs() {
        if (setxattr((root / "F.TXT").c_str(), "user.DOSATTRIB", "0x20", 4, 0) != 0) return false;
        removexattr((root / "F.TXT").c_str(), "user.DOSATTRIB");
        return true;
    }
    const std::string profile = dos_alias(".profile", 0);
};

TEST_F(Attributes, HiddenSystemAndArchiveAreKept) {
    if (!has_xattrs()) GTEST_SKIP() << "the temporary directory's file system keeps no user attributes";
    start();
    ASSERT_EQ(attr_of(g->stat("\\F.TXT")), DOS_ATTR_ARCHIVE);
    ASSERT_TRUE(g->set_attr("\\F.TXT", 0x22).ok());
    EXPECT_EQ(stored(root / "F.TXT"), "0x22");
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), 0x22);
    EXPECT_EQ(g->list("\\*.*", 0), std::vector<std::string>{}) << "hidden: not for attribute 0";
    EXPECT_EQ(g->list("\\*.*", DOS_ATTR_HIDDEN), (std::vector<std::string>{profile, "F.TXT"}));

    ASSERT_TRUE(g->set_attr("\\F.TXT", 0x04).ok()); // system, and archive cleared
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), 0x04);
    EXPECT_EQ(g->list("\\*.*", 0), std::vector<std::string>{});
    EXPECT_EQ(g->list("\\F.TXT", DOS_ATTR_SYSTEM), std::vector<std::string>{"F.TXT"});

    // Read-only goes to the mode as before; a read-only file's value is written all the same.
    ASSERT_TRUE(g->set_attr("\\F.TXT", 0x01).ok());
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), 0x01);
    ASSERT_TRUE(g->set_attr("\\F.TXT", 0x23).ok());
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), 0x23);
    EXPECT_EQ(stored(root / "F.TXT"), "0x23");
    EXPECT_EQ(fs::status(root / "F.TXT").permissions() & fs::perms::owner_write, fs::perms::none);

    // A dot name is hidden until told otherwise; a directory keeps its bits too.
    ASSERT_TRUE(g->set_attr("\\" + profile, 0x20).ok());
    EXPECT_EQ(g->list("\\*.*", 0), std::vector<std::string>{profile});
    ASSERT_TRUE(g->set_attr("\\D", 0x02).ok());
    EXPECT_EQ(attr_of(g->stat("\\D")), DOS_ATTR_DIR | DOS_ATTR_HIDDEN);
    EXPECT_EQ(stored(root / "D"), "0x12");
    EXPECT_EQ(g->list("\\*.*", DOS_ATTR_DIR), std::vector<std::string>{profile});

    // Bits that another server keeps beside DOS's stay.
    ASSERT_EQ(setxattr((root / "D").c_str(), "user.DOSATTRIB", "0x2010", 6, 0), 0);
    ASSERT_TRUE(g->set_attr("\\D", 0x00).ok());
    EXPECT_EQ(stored(root / "D"), "0x2010");
}

TEST_F(Attributes, EveryWriteSetsTheArchiveBit) {
    if (!has_xattrs()) GTEST_SKIP() << "the temporary directory's file system keeps no user attributes";
    put(root / "G.TXT", "g");
    start();
    ASSERT_TRUE(g->set_attr("\\F.TXT", 0x00).ok());
    ASSERT_TRUE(g->set_attr("\\G.TXT", 0x02).ok());
    wire_reply f = g->open_handle("\\F.TXT", DOS_ACCESS_RW | DOS_SHARE_DENY_NONE);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(g->write(f.id(), "x").ok());
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), DOS_ATTR_ARCHIVE);
    // Cleared again while the file is open: the next write sets it again.
    ASSERT_TRUE(g->set_attr("\\F.TXT", 0x00).ok());
    ASSERT_TRUE(g->write(f.id(), "").ok()); // a write of nothing sets the length
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), DOS_ATTR_ARCHIVE);
    // A create over the file is a write too; the other bits stay.
    wire_reply c = g->create("\\G.TXT");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(stored(root / "G.TXT"), "0x22");
}

// A create with the attribute byte (SRV_CREATE_ATTR): a new file gets hidden and system, read-only
// as its mode after them; a create over a file gives it the new attribute in place of the old.
TEST_F(Attributes, CreateGivesTheFileItsAttribute) {
    if (!has_xattrs()) GTEST_SKIP() << "the temporary directory's file system keeps no user attributes";
    start();
    auto create_with = [&](const std::string& path, std::uint8_t attr) {
        std::uint32_t mode = (attr & 0x01) ? SRV_MODE_READONLY : SRV_MODE_WRITABLE;
        return g->create(path, mode | SRV_CREATE_ATTR | std::uint32_t(attr) << 16);
    };
    ASSERT_TRUE(create_with("\\H.TXT", 0x06).ok());
    EXPECT_EQ(attr_of(g->stat("\\H.TXT")), 0x26);
    EXPECT_EQ(g->list("\\*.TXT", 0), std::vector<std::string>{"F.TXT"});
    wire_reply r = create_with("\\R.TXT", 0x03);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(g->write(r.id(), "still writable through its create").ok());
    EXPECT_EQ(attr_of(g->stat("\\R.TXT")), 0x23);
    EXPECT_EQ(fs::status(root / "R.TXT").permissions() & fs::perms::owner_write, fs::perms::none);
    ASSERT_TRUE(create_with("\\H.TXT", 0x00).ok());
    EXPECT_EQ(attr_of(g->stat("\\H.TXT")), DOS_ATTR_ARCHIVE);
    ASSERT_TRUE(create_with("\\F.TXT", 0x02).ok());
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), 0x22);
    // A plain create (an older guest) keeps the old file's bits, as before.
    ASSERT_TRUE(g->create("\\F.TXT").ok());
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), 0x22);
}

// Without extended attributes (or with them turned off) nothing can keep the bits: a dot name
// is hidden, and a change to what the entry shows is refused rather than reported as done.
TEST_F(Attributes, WithoutExtendedAttributesChangesAreRefused) {
    dosattrib = false;
    bool xattrs = has_xattrs();
    if (xattrs) setxattr((root / "F.TXT").c_str(), "user.DOSATTRIB", "0x2", 3, 0); // not read
    start();
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), DOS_ATTR_ARCHIVE);
    EXPECT_EQ(attr_of(g->stat("\\" + profile)), DOS_ATTR_ARCHIVE | DOS_ATTR_HIDDEN);
    EXPECT_EQ(g->list("\\*.*", 0), std::vector<std::string>{"F.TXT"});
    for (std::uint8_t a : {0x22, 0x24, 0x00, 0x02})
        EXPECT_EQ(g->set_attr("\\F.TXT", a).err(), DOS_EACCES) << int(a);
    EXPECT_EQ(g->set_attr("\\" + profile, 0x20).err(), DOS_EACCES);
    EXPECT_EQ(g->set_attr("\\D", 0x02).err(), DOS_EACCES);
    // What keeps to the mode still works.
    ASSERT_TRUE(g->set_attr("\\F.TXT", 0x21).ok());
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), 0x21);
    ASSERT_TRUE(g->set_attr("\\" + profile, 0x22).ok());
    ASSERT_TRUE(g->set_attr("\\D", 0x00).ok());
    if (xattrs) {
        EXPECT_EQ(stored(root / "F.TXT"), "0x2");
        EXPECT_EQ(stored(root / ".profile"), "(none)");
    }
}

// The cache answers while the entry's change time stays, and reads again once it moved (any
// change of an extended attribute moves it); here every change time counts as old enough.
TEST_F(Attributes, KeptValuesLastWhileTheChangeTimeStays) {
    if (!has_xattrs()) GTEST_SKIP() << "the temporary directory's file system keeps no user attributes";
    tree t;
    ASSERT_TRUE(t.open_root(root.string()));
    dosattrib_cache cache(true);
    fs::path f = root / "F.TXT";
    struct stat before, after;
    ASSERT_EQ(::stat(f.c_str(), &before), 0);
    EXPECT_EQ(cache.of(t, t.root.get(), "F.TXT", "F.TXT", before, false), std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // past a coarse timestamp tick
    ASSERT_EQ(setxattr(f.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
    EXPECT_EQ(cache.of(t, t.root.get(), "F.TXT", "F.TXT", before, false), std::nullopt)
        << "the old change time";
    ASSERT_EQ(::stat(f.c_str(), &after), 0);
    EXPECT_EQ(cache.of(t, t.root.get(), "F.TXT", "F.TXT", after, false), 0x22u);
}

TEST_F(Attributes, DirectoryAndVolumeBitsAreRefused) {
    start();
    for (std::uint8_t a : {0x10, 0x30, 0x08, 0x28}) {
        EXPECT_EQ(g->set_attr("\\F.TXT", a).err(), DOS_EACCES) << int(a);
        EXPECT_EQ(g->set_attr("\\D", a).err(), DOS_EACCES) << int(a);
    }
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), DOS_ATTR_ARCHIVE);
    // A guest that sends srv_mode alone changes the read-only bit only, as before.
    ASSERT_TRUE(g->chmod("\\F.TXT", SRV_MODE_READONLY).ok());
    EXPECT_EQ(attr_of(g->stat("\\F.TXT")), 0x21);
}
