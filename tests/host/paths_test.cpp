// Paths as DOS sends them: separators, case, aliases, and confinement to the export, both
// with the kernel's confined resolution and with the component-by-component walk.
#include "tests/host/host_test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "host/dir_cache.h"
#include "host/errors.h"
#include "host/names.h"
#include "host/tree.h"

using namespace hostfs_test;
using namespace hostfs;

class Paths : public host_fixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        tree_force_component_walk(GetParam());
        host_fixture::SetUp();
    }
    void TearDown() override {
        host_fixture::TearDown();
        tree_force_component_walk(false);
    }
    bool walk() const { return GetParam(); }

    std::string read_all(const std::string& path) {
        wire_reply o = g->open(path, 0);
        if (!o.ok()) return "error " + std::to_string(o.err());
        std::string s = g->read(o.id(), 4096).text();
        g->close(o.id());
        return s;
    }
};

INSTANTIATE_TEST_SUITE_P(Resolution, Paths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Kernel"; });

TEST_P(Paths, SeparatorsCaseAndPrefixes) {
    fs::create_directories(root / "src");
    fs::create_directories(root / "home" / "dos" / "Src");
    put(root / "src" / "main.c", "int main;");
    put(root / "home" / "dos" / "Src" / "Main.C", "prefixed");
    start();
    EXPECT_EQ(read_all("\\SRC\\MAIN.C"), "int main;");
    EXPECT_EQ(read_all("/src/main.c"), "int main;");
    EXPECT_EQ(read_all("\\\\SRC//MAIN.C"), "int main;");
    EXPECT_EQ(read_all("\\.\\SRC\\.\\MAIN.C"), "int main;");
    EXPECT_EQ(read_all("/home/dos\\SRC\\MAIN.C"), "prefixed");
    EXPECT_EQ(read_all("\\HOME\\DOS\\SRC\\..\\SRC\\MAIN.C"), "prefixed");
    EXPECT_EQ(g->stat("\\SRC\\NOPE.C").err(), DOS_ENOENT);
    EXPECT_EQ(g->stat("\\NOPE\\MAIN.C").err(), DOS_ENOPATH);
    EXPECT_EQ(g->stat("\\SRC\\MAIN.C\\X").err(), DOS_ENOPATH);
    EXPECT_EQ(g->open("\\SRC\\NOPE.C", 0).err(), DOS_ENOENT);
    EXPECT_EQ(g->open("\\NOPE\\NOPE.C", 0).err(), DOS_ENOPATH);
}

TEST_P(Paths, ExactCaseWinsAndEveryVariantIsReachable) {
    put(root / "README.TXT", "upper");
    put(root / "readme.txt", "lower");
    put(root / "ReadMe.txt", "mixed");
    start();
    EXPECT_EQ(read_all("\\README.TXT"), "upper");
    EXPECT_EQ(read_all("\\readme.txt"), "lower");
    EXPECT_EQ(read_all("\\ReadMe.txt"), "mixed");
    EXPECT_EQ(read_all("\\Readme.Txt"), "upper"); // no exact match: the DOS name README.TXT
    // DOS upper-cases what it sends: each listed name reaches its own file.
    std::vector<std::string> names = g->list("\\*.*", 0);
    ASSERT_EQ(names.size(), 3u);
    std::vector<std::string> contents;
    for (const auto& n : names) contents.push_back(read_all("\\" + dos_upper(n, codepage::cp437)));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"lower", "mixed", "upper"}));
}

TEST_P(Paths, AliasRoundTrip) {
    fs::create_directories(root / "Long Directory Name");
    put(root / "Long Directory Name" / "a long file name.text", "deep");
    put(root / "another long name.txt", "other");
    start();
    std::vector<std::string> top = g->list("\\*.*", DOS_ATTR_DIR);
    ASSERT_EQ(top.size(), 2u);
    std::string dir = top[0].find("LONG") == 0 ? top[0] : top[1];
    std::string other = dir == top[0] ? top[1] : top[0];
    std::vector<std::string> inner = g->list("\\" + dir + "\\*.*", 0);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].substr(0, 5), "ALON~");
    std::string path = "\\" + dir + "\\" + inner[0];
    EXPECT_EQ(read_all(path), "deep");
    EXPECT_EQ(get32(&g->stat(path).data[8]), 4u);
    EXPECT_TRUE(g->chkdir("\\" + dir).ok());

    // Deleting another file renumbers nothing.
    ASSERT_TRUE(g->unlink("\\" + other).ok());
    EXPECT_EQ(g->list("\\*.*", DOS_ATTR_DIR), std::vector<std::string>{dir});
    EXPECT_EQ(g->list("\\" + dir + "\\*.*", 0), inner);

    // The alias is accepted everywhere a path is.
    ASSERT_TRUE(g->rename(path, "\\" + dir + "\\SHORT.TXT").ok());
    EXPECT_EQ(get(root / "Long Directory Name" / "SHORT.TXT"), "deep");
}

// Host names in UTF-8 reach DOS in its code page and back: as their DOS names, upper-cased by the
// code page, in any case DOS sends them, and as the UTF-8 name of a file DOS creates.
TEST_P(Paths, NamesInTheGuestsCodePage) {
    fs::path street = root / "Stra\u00dfe"; // Straße
    fs::create_directory(street);
    put(street / "M\u00fcller.txt", "both"); // Müller.txt
    put(street / "\u00d8rsted.txt", "850");  // Ørsted.txt: no Ø in 437
    struct {
        codepage cp;
        std::string orsted, created;
        const char* host_name;
    } pages[] = {
        {codepage::cp437, dos_alias("\u00d8rsted.txt", 0), "\x8e\x99.TXT", "\u00c4\u00d6.TXT"}, // ÄÖ.TXT
        {codepage::cp850, "\x9dRSTED.TXT", "\x9d\xe8.TXT", "\u00d8\u00de.TXT"},                 // ØÞ.TXT
    };
    for (const auto& p : pages) {
        names = p.cp;
        start();
        const std::string dir = "\\STRA\xe1"
                                "E\\";
        EXPECT_EQ(g->list("\\*.*", DOS_ATTR_DIR), std::vector<std::string>{"STRA\xe1"
                                                                           "E"});
        EXPECT_EQ(g->list(dir + "*.*", 0), (std::vector<std::string>{"M\x9aLLER.TXT", p.orsted}));
        EXPECT_EQ(read_all(dir + "M\x9aLLER.TXT"), "both");
        EXPECT_EQ(read_all("\\stra\xe1"
                           "e\\m\x81ller.txt"),
                  "both")
            << "lower case in the code page";
        EXPECT_EQ(read_all(dir + p.orsted), "850");
        wire_reply c = g->create(dir + p.created);
        ASSERT_TRUE(c.ok()) << c.err();
        g->close(c.id());
        EXPECT_TRUE(fs::exists(street / p.host_name)) << int(p.cp);
        EXPECT_EQ(g->list(dir + p.created, 0), std::vector<std::string>{p.created});
        ASSERT_TRUE(g->unlink(dir + p.created).ok());
    }
}

TEST_P(Paths, ConfinedToTheExport) {
    fs::path out = base / "outside";
    fs::create_directories(root / "a");
    put(root / "A.TXT", "inside");
    fs::create_directory_symlink(out, root / "linkabs");
    fs::create_directory_symlink("../outside", root / "linkrel");
    fs::create_directory_symlink("a/../../outside", root / "a" / "deeprel");
    fs::create_symlink(out / "secret.txt", root / "secretabs");
    fs::create_symlink("../outside/secret.txt", root / "secretrel");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("loopb", root / "loopa");
    fs::create_symlink("loopa", root / "loopb");
    start();

    const char* escapes[] = {
        "\\..\\outside\\secret.txt",
        "\\..\\..\\..\\..\\..\\..\\etc\\passwd",
        "\\A\\..\\..\\outside\\secret.txt",
        "/home/dos\\..\\..\\..\\outside\\secret.txt",
        "\\linkabs\\secret.txt",
        "\\linkrel\\secret.txt",
        "\\a\\deeprel\\secret.txt",
        "\\secretabs",
        "\\secretrel",
        "\\loop",
        "\\loopa",
        "\\loop\\x",
        "\\A\x01.TXT",
        "\\A.TXT\x1b",
    };
    for (const char* p : escapes) {
        std::string path = p;
        wire_reply s = g->stat(path);
        EXPECT_FALSE(s.ok()) << path;
        wire_reply o = g->open(path, 0);
        EXPECT_FALSE(o.ok()) << path;
        if (o.ok()) {
            EXPECT_NE(g->read(o.id(), 100).text(), "SECRET") << path;
        }
        EXPECT_FALSE(g->open(path, 2).ok()) << path;
        EXPECT_FALSE(g->chkdir(path).ok()) << path;
        EXPECT_FALSE(g->ffirst(path + "\\*.*", 0x16).ok()) << path;
        EXPECT_FALSE(g->chmod(path, SRV_MODE_READONLY).ok()) << path;
        EXPECT_FALSE(g->create(path).ok()) << path;
    }
    EXPECT_EQ(g->chkdir("\\..").err(), DOS_ENOPATH);
    EXPECT_EQ(g->stat("\\..\\outside").err(), DOS_EACCES);

    // Nothing may be made, moved or changed outside either.
    EXPECT_FALSE(g->create("\\linkabs\\new.txt").ok());
    EXPECT_FALSE(g->create_new("\\linkrel\\new.txt").ok());
    EXPECT_FALSE(g->mkdir("\\linkrel\\NEWDIR").ok());
    EXPECT_FALSE(g->mkdir("\\..\\NEWDIR").ok());
    EXPECT_EQ(g->rename("\\A.TXT", "\\linkrel\\moved.txt").err(), DOS_EACCES);
    EXPECT_EQ(g->rename("\\A.TXT", "\\..\\moved.txt").err(), DOS_EACCES);
    EXPECT_FALSE(g->rename("\\linkabs\\secret.txt", "\\stolen.txt").ok());
    EXPECT_FALSE(g->unlink("\\linkabs\\secret.txt").ok());
    EXPECT_FALSE(g->rmdir("\\linkabs").ok());
    EXPECT_FALSE(fs::exists(out / "new.txt"));
    EXPECT_FALSE(fs::exists(out / "moved.txt"));
    EXPECT_FALSE(fs::exists(out / "NEWDIR"));
    EXPECT_FALSE(fs::exists(base / "NEWDIR"));
    EXPECT_FALSE(fs::exists(base / "moved.txt"));
    EXPECT_FALSE(fs::exists(root / "stolen.txt"));
    EXPECT_EQ(get(root / "A.TXT"), "inside");
    EXPECT_EQ(get(out / "secret.txt"), "SECRET");
    EXPECT_EQ(fs::status(out / "secret.txt").permissions() & fs::perms::owner_write, fs::perms::owner_write);

    // Links that lead out are not listed; deleting one removes the link, never its target.
    std::vector<std::string> names = g->list("\\*.*", 0x16);
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "A"}));
    EXPECT_TRUE(g->unlink("\\secretrel").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "secretrel")));
    EXPECT_EQ(get(out / "secret.txt"), "SECRET");
}

// The long-name requests resolve their paths as the short ones do: nothing outside is reached.
TEST_P(Paths, LongRequestsConfinedToTheExport) {
    fs::path out = base / "outside";
    put(root / "In Side.txt", "inside");
    fs::create_directory_symlink(out, root / "link abs");
    fs::create_directory_symlink("../outside", root / "link rel");
    fs::create_symlink("../outside/secret.txt", root / "secret rel");
    fs::create_symlink("loop", root / "loop");
    fs::last_write_time(out / "secret.txt", fs::file_time_type::clock::now() - std::chrono::hours(50));
    const auto secret_written = fs::last_write_time(out / "secret.txt");
    start();
    const char* escapes[] = {
        "\\..\\outside\\secret.txt",
        "\\In Side.txt\\..\\..\\outside\\secret.txt",
        "\\link abs\\secret.txt",
        "\\link rel\\secret.txt",
        "\\secret rel",
        "\\loop",
        "\\loop\\x",
    };
    for (const char* p : escapes) {
        std::string path = p;
        EXPECT_FALSE(g->long_req(SRV_STAT, path).ok()) << path;
        EXPECT_FALSE(g->long_req(SRV_OPEN, path, 0).ok()) << path;
        EXPECT_FALSE(g->long_req(SRV_OPEN, path, 2).ok()) << path;
        EXPECT_FALSE(g->long_req(SRV_CHKDIR, path).ok()) << path;
        EXPECT_FALSE(g->long_req(SRV_CREATE, path, 0, SRV_MODE_WRITABLE).ok()) << path;
        EXPECT_FALSE(g->long_req(SRV_CHMOD, path, SRV_MODE_READONLY).ok()) << path;
        EXPECT_FALSE(g->long_req(SRV_UNLINK, path + "\\*", SRV_UNLINK_MATCH, 0x16).ok()) << path;
        EXPECT_FALSE(g->lffirst(path + "\\*", 0x16).ok()) << path;
        EXPECT_FALSE(g->path_req(SRV_LINFO, path).ok()) << path;
        EXPECT_FALSE(g->lsettime(path, SRV_TIME_WRITE, 0, 0x21).ok()) << path;
        EXPECT_FALSE(g->lpath(path, SRV_LPATH_LONG).ok()) << path;
        EXPECT_FALSE(g->lpath(path, SRV_LPATH_SHORT).ok()) << path;
    }
    EXPECT_FALSE(g->long_req(SRV_MKDIR, "\\link rel\\New Dir", SRV_MODE_WRITABLE).ok());
    EXPECT_FALSE(g->long_rename("\\In Side.txt", "\\link rel\\moved away.txt").ok());
    EXPECT_FALSE(g->long_rename("\\In Side.txt", "\\..\\moved away.txt").ok());
    EXPECT_FALSE(fs::exists(out / "New Dir"));
    EXPECT_FALSE(fs::exists(out / "moved away.txt"));
    EXPECT_FALSE(fs::exists(base / "moved away.txt"));
    EXPECT_EQ(get(out / "secret.txt"), "SECRET");
    EXPECT_EQ(fs::last_write_time(out / "secret.txt"), secret_written);
    // Links that lead out are not listed by the long search either.
    std::vector<std::string> names;
    for (const auto& f : g->long_list("\\*", 0x16)) names.push_back(f.lng);
    EXPECT_EQ(names, std::vector<std::string>{"In Side.txt"});
}

TEST_P(Paths, LinksInsideTheExportFollowOnlyWithKernelConfinement) {
    fs::create_directories(root / "src");
    put(root / "src" / "main.c", "code");
    fs::create_directory_symlink("src", root / "srclink");
    fs::create_symlink("src/main.c", root / "mainlink.c");
    start();
    if (walk()) {
        EXPECT_EQ(g->stat("\\SRCLINK\\MAIN.C").err(), DOS_EACCES);
        EXPECT_EQ(g->open("\\MAINLINK.C", 0).err(), DOS_EACCES);
        EXPECT_EQ(g->list("\\*.*", DOS_ATTR_DIR), std::vector<std::string>{"SRC"});
    } else {
        EXPECT_EQ(read_all("\\SRCLINK\\MAIN.C"), "code");
        EXPECT_EQ(read_all("\\MAINLINK.C"), "code");
        EXPECT_EQ(g->list("\\*.*", DOS_ATTR_DIR), (std::vector<std::string>{"MAINLINK.C", "SRC", "SRCLINK"}));
    }
}

TEST_P(Paths, PathEndsAtItsNul) {
    put(root / "A.TXT", "inside");
    start();
    std::string p = std::string("\\A.TXT") + '\0' + "\\..\\outside\\secret.txt" + '\0';
    wire_reply o = g->call(SRV_OPEN, 0, 0, p.data(), p.size());
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(g->read(o.id(), 100).text(), "inside");
}

// Kept names learn of changes made behind the server's back by inotify, or where it is missing
// by the directories' stamps: both ways.
class HostChanges : public host_fixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        dir_cache_force_stamps(GetParam());
        host_fixture::SetUp();
    }
    void TearDown() override {
        host_fixture::TearDown();
        dir_cache_force_stamps(false);
    }
};

INSTANTIATE_TEST_SUITE_P(Invalidation, HostChanges, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stamps" : "Inotify"; });

// Names the host changes are seen by the next request, both within the timestamp tick of the
// listing and once the directory's stamps have settled; so is a directory put in another's place.
TEST_P(HostChanges, ChangesOnTheHostAreSeenByTheNextRequest) {
    fs::create_directories(root / "dir");
    put(root / "dir" / "a.txt", "a");
    start();
    for (int round = 0; round < 2; ++round) {
        if (round) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(g->stat("\\DIR\\A.TXT").ok()) << round;
        put(root / "dir" / "b.txt", "b");
        EXPECT_TRUE(g->stat("\\DIR\\B.TXT").ok()) << round;
        fs::rename(root / "dir" / "b.txt", root / "dir" / "c.txt");
        EXPECT_EQ(g->stat("\\DIR\\B.TXT").err(), DOS_ENOENT) << round;
        EXPECT_TRUE(g->stat("\\DIR\\C.TXT").ok()) << round;
        fs::remove(root / "dir" / "c.txt");
        EXPECT_EQ(g->stat("\\DIR\\C.TXT").err(), DOS_ENOENT) << round;
    }
    fs::rename(root / "dir", root / "old");
    fs::create_directory(root / "dir");
    put(root / "dir" / "new.txt", "new");
    EXPECT_EQ(g->stat("\\DIR\\A.TXT").err(), DOS_ENOENT);
    EXPECT_TRUE(g->stat("\\DIR\\NEW.TXT").ok());
}

// The inotify watches of the kept directories.
class DirWatch : public host_fixture {
protected:
    static std::string numbered(const char* prefix, long i, const char* suffix = "") {
        char name[64];
        std::snprintf(name, sizeof name, "%s%ld%s", prefix, i, suffix);
        return name;
    }

    void SetUp() override {
        int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "no inotify here";
        ::close(fd);
        host_fixture::SetUp();
    }

    // The watches this process holds, over all its inotify instances.
    static int watches() {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
            std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
            for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
        }
        return n;
    }
};

// No more watches than the 64 directories the cache keeps, however many are looked at; one let
// go of is listed and watched again when it is looked at next.
TEST_F(DirWatch, NoMoreWatchesThanKeptDirectories) {
    for (int i = 0; i < 100; ++i) {
        fs::create_directory(root / numbered("d", i));
        put(root / numbered("d", i) / "x.txt", "x");
    }
    start();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(g->stat(numbered("\\D", i, "\\X.TXT")).ok()) << i;
    EXPECT_GT(watches(), 0);
    EXPECT_LE(watches(), 64);
    put(root / "d0" / "y.txt", "y");
    EXPECT_TRUE(g->stat("\\D0\\Y.TXT").ok());
    put(root / "d0" / "z.txt", "z");
    EXPECT_TRUE(g->stat("\\D0\\Z.TXT").ok());
}

// More changes between two requests than the kernel queues: the change that found the queue
// full is lost, so every kept name is dropped.
TEST_F(DirWatch, LostEventsDropEveryKeptName) {
    long queue = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    if (queue <= 0 || queue > 100000) GTEST_SKIP() << "inotify queue of " << queue << " events";
    fs::create_directory(root / "a");
    fs::create_directory(root / "b");
    start();
    EXPECT_EQ(g->stat("\\A\\X.TXT").err(), DOS_ENOENT);
    EXPECT_EQ(g->stat("\\B\\X.TXT").err(), DOS_ENOENT);
    for (long i = 0; i < queue; ++i) {
        int fd = ::open((root / "a" / numbered("f", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    put(root / "b" / "x.txt", "b");
    EXPECT_TRUE(g->stat("\\B\\X.TXT").ok());
    EXPECT_TRUE(g->stat("\\A\\F0").ok());
}

TEST(Stamps, SettleAfterATickOrTwoSecondsWithoutNanoseconds) {
    struct {
        timespec stamp, now;
        bool settled;
    } cases[] = {
        {{100, 5}, {100, 20'000'005}, false},
        {{100, 5}, {100, 20'000'006}, true},
        {{100, 999'999'999}, {101, 19'999'999}, false},
        {{100, 999'999'999}, {101, 20'000'000}, true},
        {{100, 0}, {102, 999'999'999}, false}, // whole seconds: two of them on FAT
        {{100, 0}, {103, 0}, true},
        {{200, 5}, {100, 0}, false}, // a stamp ahead of the clock
    };
    for (const auto& c : cases)
        EXPECT_EQ(stamp_settled(c.stamp, c.now), c.settled) << c.stamp.tv_sec << "." << c.stamp.tv_nsec;
}
