// The mends that programs written for DOS found, end to end: the shell and DOS calls on drive D:,
// which hostdisk maps to a host directory, through the DOS model, bridge (the real BRIDGE.COM on
// the emulated CPU, and its native build), the shared window and the host file server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/names.h"
#include "tests/support/builds.h"
#include "tests/support/command.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t PATH = vpc::SHELL_BUF;         // a path for DS:DX
constexpr uint16_t DATA = vpc::SHELL_BUF + 0x100; // bytes to write

class Mends : public ::testing::TestWithParam<test_support::build> {
protected:
    fs::path base, share;
    std::unique_ptr<vpc::machine> m;

    void SetUp() override {
        char tmpl[] = "/tmp/dos-mends-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        share = base / "share";
        fs::create_directory(share);
    }
    void TearDown() override {
        m.reset();
        fs::remove_all(base);
    }
    void boot() {
        vpc::config cfg;
        cfg.share = share.string();
        cfg.native = GetParam().native;
        cfg.dos = GetParam().dos;
        m = std::make_unique<vpc::machine>(cfg);
        ASSERT_EQ(m->run_line("BRIDGE"), 0) << m->output();
        ASSERT_EQ(m->run_line("HOSTDISK d:"), 0) << m->output();
    }
    // Whether the share's file system keeps the user attribute the host keeps DOS's bits in.
    bool share_keeps_attributes() {
        if (setxattr(share.c_str(), "user.DOSATTRIB", "0x10", 4, 0) != 0) return false;
        removexattr(share.c_str(), "user.DOSATTRIB");
        return true;
    }
    void put(const std::string& rel, const std::string& bytes) {
        std::ofstream(share / rel, std::ios::binary) << bytes;
    }
    std::string host_file(const std::string& rel) {
        std::stringstream s;
        s << std::ifstream(share / rel, std::ios::binary).rdbuf();
        return s.str();
    }
    std::string run(const std::string& line, int rc = 0) {
        size_t mark = m->output().size();
        EXPECT_EQ(m->run_line(line), rc) << line << "\n" << m->output().substr(mark);
        return m->output().substr(mark);
    }
    // INT 21h from the command interpreter's context; DS:DX at `path` when one is given.
    vpc::regs dos(uint16_t ax, const std::string& path, uint16_t bx = 0, uint16_t cx = 0) {
        vpc::regs r{};
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.ds = vpc::SHELL_PSP;
        r.flags = 0x0202;
        if (!path.empty()) {
            m->write_asciiz(vpc::SHELL_PSP, PATH, path);
            r.dx = PATH;
        }
        m->interrupt(0x21, r);
        return r;
    }
    vpc::regs write(uint16_t handle, const std::string& bytes) {
        m->write_asciiz(vpc::SHELL_PSP, DATA, bytes);
        vpc::regs r{};
        r.ax = 0x4000;
        r.bx = handle;
        r.cx = uint16_t(bytes.size());
        r.ds = vpc::SHELL_PSP;
        r.dx = DATA;
        r.flags = 0x0202;
        m->interrupt(0x21, r);
        return r;
    }
    static bool carry(const vpc::regs& r) { return r.flags & 1; }
};

INSTANTIATE_TEST_SUITE_P(Builds, Mends, test_support::all_builds(), test_support::build_name);

// DOS programs compare names with their own upper-case strings: a listing shows every host name
// in upper case, and in the code page (MÜLLER.TXT, Ü is 9Ah in 437); a file DOS names in the code
// page gets its UTF-8 name on the host.
TEST_P(Mends, ListingsShowUpperCaseNamesInTheCodePage) {
    put("old.txt", "old");
    put("M\u00fcller.txt", "Gr\u00fc\u00dfe");
    boot();
    std::string dir = run("DIR D:\\");
    EXPECT_NE(dir.find("\nM\x9aLLER   TXT         7 "), std::string::npos) << dir;
    EXPECT_NE(dir.find("\nOLD      TXT         3 "), std::string::npos) << dir;
    EXPECT_EQ(run("TYPE D:\\M\x9aLLER.TXT"), "Gr\u00fc\u00dfe");
    EXPECT_EQ(run("COPY D:\\OLD.TXT D:\\\x8e\x99.TXT"), "        1 File(s) copied\n"); // ÄÖ.TXT
    EXPECT_EQ(host_file("\u00c4\u00d6.TXT"), "old");
}

// ATTRIB +H as DOS's ATTRIB does it (4301h with the attribute byte): the file leaves the listings
// of attribute 0, 4300h shows the bit, and the directory bit is refused. A file created hidden
// (3Ch with CX = 2) is hidden from its create on.
TEST_P(Mends, HiddenFilesLeaveTheListing) {
    put("SHOW.TXT", "s");
    put("HIDE.TXT", "h");
    if (!share_keeps_attributes())
        GTEST_SKIP() << "the temporary directory's file system keeps no user attributes";
    boot();
    vpc::regs r = dos(0x4301, "D:\\HIDE.TXT", 0, 0x22);
    ASSERT_FALSE(carry(r)) << r.ax;
    std::string dir = run("DIR D:\\");
    EXPECT_EQ(dir.find("HIDE"), std::string::npos) << dir;
    EXPECT_NE(dir.find("SHOW     TXT"), std::string::npos) << dir;
    r = dos(0x4300, "D:\\HIDE.TXT");
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 0x22);
    r = dos(0x4301, "D:\\SHOW.TXT", 0, 0x30);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 5);

    r = dos(0x3C00, "D:\\MADE.TXT", 0, 0x02);
    ASSERT_FALSE(carry(r)) << r.ax;
    ASSERT_FALSE(carry(dos(0x3E00, "", r.ax)));
    EXPECT_EQ(run("DIR D:\\").find("MADE"), std::string::npos);
    r = dos(0x4300, "D:\\MADE.TXT");
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 0x22);
}

// A file that a DOS program holds open through a handle cannot be deleted or renamed; one that
// an FCB opened (and bridge's FCB cache holds) can.
TEST_P(Mends, FilesHeldOpenByAHandleCannotBeDeleted) {
    put("HELD.TXT", "held");
    put("FCB.TXT", "fcb");
    boot();
    vpc::regs r = dos(0x3D42, "D:\\HELD.TXT");
    ASSERT_FALSE(carry(r)) << r.ax;
    uint16_t handle = r.ax;
    EXPECT_EQ(run("DEL D:\\HELD.TXT", 1), "Access denied\n");
    EXPECT_EQ(run("REN D:\\HELD.TXT KEPT.TXT", 1), "Duplicate file name or File not found\n");
    EXPECT_EQ(host_file("HELD.TXT"), "held");

    // An FCB at the start of the buffer: drive D:, FCB     TXT.
    const std::string fcb = std::string("\x04") + "FCB     TXT" + std::string(25, '\0');
    for (size_t i = 0; i < fcb.size(); i++) m->wr8(vpc::SHELL_PSP, uint16_t(PATH + i), uint8_t(fcb[i]));
    r = vpc::regs{};
    r.ax = 0x0F00;
    r.ds = vpc::SHELL_PSP;
    r.dx = PATH;
    r.flags = 0x0202;
    m->interrupt(0x21, r);
    ASSERT_EQ(r.ax & 0xFF, 0) << "FCB open";
    EXPECT_EQ(run("DEL D:\\FCB.TXT"), "");
    EXPECT_FALSE(fs::exists(share / "FCB.TXT"));

    ASSERT_FALSE(carry(dos(0x3E00, "", handle)));
    EXPECT_EQ(run("DEL D:\\HELD.TXT"), "");
    EXPECT_FALSE(fs::exists(share / "HELD.TXT"));
}

// Two programs append to one log through handles that deny nothing: a seek from the end lands
// after what the other wrote since, not on it.
TEST_P(Mends, SeekFromTheEndAfterAnotherHandleWrote) {
    put("LOG.TXT", "start\r\n");
    boot();
    vpc::regs a = dos(0x3D42, "D:\\LOG.TXT");
    vpc::regs b = dos(0x3D42, "D:\\LOG.TXT");
    ASSERT_FALSE(carry(a) || carry(b));
    vpc::regs r = dos(0x4202, "", a.ax);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.ax, 7);
    ASSERT_FALSE(carry(write(a.ax, "one\r\n")));
    r = dos(0x4202, "", b.ax);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.ax, 12);
    EXPECT_EQ(r.dx, 0);
    ASSERT_FALSE(carry(write(b.ax, "two\r\n")));
    ASSERT_FALSE(carry(dos(0x3E00, "", a.ax)));
    ASSERT_FALSE(carry(dos(0x3E00, "", b.ax)));
    EXPECT_EQ(host_file("LOG.TXT"), "start\r\none\r\ntwo\r\n");
}

// vpc --codepage 850: the host file server shows names in code page 850, where Ø is 9Dh; 437,
// the default, has no Ø and gives an alias.
TEST_P(Mends, TheCommandLineChoosesTheCodePage) {
    put("\u00d8rsted.txt", "850");
    auto vpc_dir = [&](const std::string& options) {
        std::string cmd = test_support::shell_quote(VPC_BINARY) + " --share " +
                          test_support::shell_quote(share.string()) + options + GetParam().options() +
                          " -c BRIDGE -c 'HOSTDISK d:' -c 'DIR D:\\'";
        test_support::command_result r = test_support::run_command(cmd);
        return std::make_pair(r.status, r.out + r.err);
    };
    auto [rc850, out850] = vpc_dir(" --codepage 850");
    EXPECT_EQ(rc850, 0) << out850;
    EXPECT_NE(out850.find("\n\x9dRSTED   TXT"), std::string::npos) << out850;
    auto [rc437, out437] = vpc_dir("");
    EXPECT_EQ(rc437, 0) << out437;
    std::string alias = hostfs::dos_alias("\u00d8rsted.txt", 0);
    std::string listed = "\n";
    listed += alias.substr(0, alias.find('.'));
    EXPECT_NE(out437.find(listed), std::string::npos) << out437;
    auto [rc_bad, out_bad] = vpc_dir(" --codepage 852");
    EXPECT_EQ(rc_bad, 2);
    EXPECT_NE(out_bad.find("--codepage takes 437 or 850"), std::string::npos) << out_bad;
}

// The mends on a booted real kernel (the emulated build, BRIDGE and HOSTDISK from its B:): the
// shell lines at the kernel's own shell, and where the test made the DOS calls itself, a small
// NASM program run from D: that makes them (tests/mends/programs). Each program takes its drive
// from the command tail, so the same program ran on the kernel's own A: first; the comments say
// what each kernel answers there.
class KernelMends : public Mends {
protected:
    void SetUp() override {
        Mends::SetUp();
        SKIP_UNLESS_KERNEL(GetParam());
    }
    void TearDown() override {
        if (m) {
            EXPECT_TRUE(m->watched().violations.empty());
        }
        Mends::TearDown();
    }
    void boot_kernel() {
        vpc::config cfg;
        cfg.share = share.string();
        GetParam().configure(cfg);
        m = std::make_unique<vpc::machine>(cfg);
        ASSERT_EQ(m->run_line("B:BRIDGE"), 0) << m->output();
        ASSERT_EQ(m->run_line("B:HOSTDISK D:"), 0) << m->output();
    }
    bool freedos() const { return m->output().find("FreeDOS kernel") != std::string::npos; }
    // What a line printed at the kernel's shell, without its echo and the prompt after it.
    std::string line(const std::string& text, int rc = 0) {
        size_t mark = m->output().size();
        EXPECT_EQ(m->run_line(text), rc) << text << "\n" << m->output().substr(mark);
        return test_support::shell_answer(text, m->output().substr(mark));
    }
    // A mends program run from D: on D: itself; its transcript.
    std::string program(const std::string& name) {
        std::string out;
        EXPECT_EQ(test_support::run_from_share(*m, share, fs::path(MENDS_PROGRAM_DIR) / name, " D:", out), 0)
            << out;
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Kernels, KernelMends, test_support::booted_builds(), test_support::build_name);

// Each shell's own wording: FreeCOM's DIR puts the size in a wider column and COPY names each
// file it copies ("D:\OLD.TXT => D:\ÄÖ.TXT", "=>>" in FreeCOM 0.86); COMMAND.COM of MS-DOS 4.00
// lists as the model does and counts the files; Enhanced DR-DOS's the same with the size's
// column and the count a blank narrower. All show and take the names in code page 437, as on their A:.
TEST_P(KernelMends, ListingsShowUpperCaseNamesInTheCodePage) {
    put("old.txt", "old");
    put("M\u00fcller.txt", "Gr\u00fc\u00dfe");
    boot_kernel();
    std::string dir = line("DIR D:\\");
    const bool fd = freedos(), dr = test_support::is_drdos(m->output());
    // The blanks between the extension and the size: Enhanced DR-DOS's column is one narrower.
    const std::string gap = fd ? "             " : dr ? "        " : "         ";
    EXPECT_NE(dir.find("\nM\x9aLLER   TXT" + gap + "7 "), std::string::npos) << dir;
    EXPECT_NE(dir.find("\nOLD      TXT" + gap + "3 "), std::string::npos) << dir;
    EXPECT_EQ(line("TYPE D:\\M\x9aLLER.TXT"), "Gr\u00fc\u00dfe\n"); // the line end is the shell's
    const bool fc086 = test_support::shell_of(m->output()) == test_support::shell_kind::freecom086;
    EXPECT_EQ(line("COPY D:\\OLD.TXT D:\\\x8e\x99.TXT"),
              fd   ? std::string("D:\\OLD.TXT ") + (fc086 ? "=>>" : "=>") + " D:\\\x8e\x99.TXT\n"
              : dr ? std::string("       1 File(s) copied\n")
                   : std::string("        1 File(s) copied\n"));
    EXPECT_EQ(host_file("\u00c4\u00d6.TXT"), "old");
}

// HIDDEN.COM prints the same on both kernels' A: (FAT) as on D:: the hidden bit set and read
// back as 22h, the directory bit refused with error 5, a file created hidden reads 22h, and a
// search of attribute 0 finds neither hidden file. The shell's DIR leaves them out too.
TEST_P(KernelMends, HiddenFilesLeaveTheListing) {
    put("SHOW.TXT", "s");
    put("HIDE.TXT", "h");
    if (!share_keeps_attributes())
        GTEST_SKIP() << "the temporary directory's file system keeps no user attributes";
    boot_kernel();
    EXPECT_EQ(program("HIDDEN.COM"), "set HIDE.TXT hidden: ok\n"
                                     "attributes of HIDE.TXT: ok\n"
                                     "attributes=0022\n"
                                     "set the directory bit on SHOW.TXT: error 0005\n"
                                     "create MADE.TXT hidden: ok\n"
                                     "attributes of MADE.TXT: ok\n"
                                     "attributes=0022\n"
                                     "attribute 0 finds: SHOW.TXT \n");
    std::string dir = line("DIR D:\\");
    EXPECT_EQ(dir.find("HIDE"), std::string::npos) << dir;
    EXPECT_EQ(dir.find("MADE"), std::string::npos) << dir;
    EXPECT_NE(dir.find("SHOW     TXT"), std::string::npos) << dir;
    EXPECT_TRUE(fs::exists(share / "MADE.TXT"));
    // MS-DOS 4.00's floppy has ATTRIB, which sets only +R and +A ("Parameter format not correct"
    // for +H) and, on its A: as on D:, lists a wildcard without the hidden files. FreeDOS's and
    // Enhanced DR-DOS's floppies have no ATTRIB.
    // Its exit code is not checked: ATTRIB leaves in AL what its memory held (0, or 7 with
    // BRIDGE 176 bytes larger below it, the same listing both times).
    if (test_support::shell_of(m->output()) == test_support::shell_kind::msdos) {
        size_t mark = m->output().size();
        m->run_line("A:\\ATTRIB D:\\*.TXT");
        EXPECT_EQ(test_support::shell_answer("A:\\ATTRIB D:\\*.TXT", m->output().substr(mark)),
                  "  A          D:\\SHOW.TXT\n");
    }
}

// On both kernels' A: (no SHARE loaded) the open file is deleted, and the rename after it and
// the delete after the close fail with error 2: a FAT drive keeps no count of who holds a file.
// D: refuses both while the handle holds it, as the model's shell lines show, and lets the FCB's
// file go.
TEST_P(KernelMends, FilesHeldOpenByAHandleCannotBeDeleted) {
    put("HELD.TXT", "held");
    put("FCB.TXT", "fcb");
    boot_kernel();
    if (test_support::is_drdos(m->output())) GTEST_SKIP() << test_support::DRDOS_FCB_FAULT;
    EXPECT_EQ(program("HELD.COM"), "open HELD.TXT: ok\n"
                                   "delete HELD.TXT while open: error 0005\n"
                                   "rename HELD.TXT while open: error 0005\n"
                                   "FCB open of FCB.TXT=0000\n"
                                   "delete FCB.TXT held by the FCB: ok\n"
                                   "close HELD.TXT: ok\n"
                                   "delete HELD.TXT after the close: ok\n");
    EXPECT_FALSE(fs::exists(share / "HELD.TXT"));
    EXPECT_FALSE(fs::exists(share / "KEPT.TXT"));
    EXPECT_FALSE(fs::exists(share / "FCB.TXT"));
}

// On both kernels' A: (no SHARE loaded) the second handle still sees the end of 7 its open
// found, and "two" lands on "one"; on D: it sees 12, the end the host file has.
TEST_P(KernelMends, SeekFromTheEndAfterAnotherHandleWrote) {
    put("LOG.TXT", "start\r\n");
    boot_kernel();
    EXPECT_EQ(program("APPEND.COM"), "open LOG.TXT: ok\n"
                                     "open LOG.TXT again: ok\n"
                                     "seek to the end: ok\n"
                                     "end=0007\n"
                                     "end high=0000\n"
                                     "write one: ok\n"
                                     "seek to the end: ok\n"
                                     "end=000C\n"
                                     "end high=0000\n"
                                     "write two: ok\n"
                                     "close both: ok\n");
    EXPECT_EQ(host_file("LOG.TXT"), "start\r\none\r\ntwo\r\n");
}

// vpc --boot with --codepage 850: the kernel's DIR shows Ø as 9Dh; with 437, the default, an
// alias. The same in both shells' listings, each booted once per code page.
TEST_P(KernelMends, TheCommandLineChoosesTheCodePage) {
    put("\u00d8rsted.txt", "850");
    auto vpc_dir = [&](const std::string& options) {
        std::string cmd = test_support::shell_quote(VPC_BINARY);
        cmd.append(" --share ").append(test_support::shell_quote(share.string()));
        cmd.append(" --boot ").append(test_support::shell_quote(GetParam().image_path())).append(options);
        cmd.append(" -c B:BRIDGE -c 'B:HOSTDISK D:' -c 'DIR D:\\'");
        test_support::command_result r = test_support::run_command(cmd);
        return std::make_pair(r.status, r.out + r.err);
    };
    auto [rc850, out850] = vpc_dir(" --codepage 850");
    EXPECT_EQ(rc850, 0) << out850;
    EXPECT_NE(out850.find("\n\x9dRSTED   TXT"), std::string::npos) << out850;
    auto [rc437, out437] = vpc_dir("");
    EXPECT_EQ(rc437, 0) << out437;
    std::string alias = hostfs::dos_alias("\u00d8rsted.txt", 0);
    std::string listed = "\n";
    listed += alias.substr(0, alias.find('.'));
    EXPECT_NE(out437.find(listed), std::string::npos) << out437;
}

} // namespace
