// DOS programs built with other people's tools and run-times (dev86's C library, NASM), run in
// the virtual PC on drive D:, which HOSTDISK maps to a temporary host directory, in both builds
// of bridge. Each test compares what the program printed and then looks at the host directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/clients/transcripts.h"
#include "tests/support/builds.h"
#include "tests/support/command.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;
using namespace client_transcripts;

// The DOS functions of `ahs` that the DOS model does not serve yet, as "AH=4Ah AH=44h".
std::string missing(vpc::machine& m, std::initializer_list<uint8_t> ahs) {
    std::string s;
    for (uint8_t ah : ahs) {
        if (m.dos().int21(ah)) continue;
        char text[16];
        std::snprintf(text, sizeof text, "%sAH=%02Xh", s.empty() ? "" : " ", ah);
        s += text;
    }
    return s;
}

// Skips a test whose program calls a DOS function the model lacks, naming it; the test runs as
// soon as the function is there.
#define NEEDS(...)                                                                                           \
    if (std::string lacking = missing(*m, {__VA_ARGS__}); !lacking.empty())                                  \
    GTEST_SKIP() << "the DOS model has no INT 21h " << lacking

// What dev86's DOS start-up calls before main(): 4Ah to fit its block, 4400h for isatty().
#define NEEDS_DEV86 NEEDS(0x4A, 0x44)

class Clients : public ::testing::TestWithParam<test_support::build> {
protected:
    fs::path share;
    std::unique_ptr<vpc::machine> m;

    void SetUp() override {
        char tmpl[] = "/tmp/dos-clients-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        share = tmpl;
        vpc::config cfg;
        cfg.share = share.string();
        cfg.native = GetParam().native;
        cfg.dos = GetParam().dos;
        m = std::make_unique<vpc::machine>(cfg);
        ASSERT_EQ(m->run_line("BRIDGE"), 0) << m->output();
        ASSERT_EQ(m->run_line("HOSTDISK d:"), 0) << m->output();
    }
    void TearDown() override {
        m.reset();
        std::error_code ec;
        fs::remove_all(share, ec);
    }

    static fs::path client(const std::string& name) { return fs::path(CLIENT_DIR) / name; }
    // Runs a client program of the host with a command tail; its output, its return code in rc.
    std::string run(const std::string& name, const std::string& tail, int& rc) {
        size_t mark = m->output().size();
        rc = m->exec(client(name).string(), tail);
        return m->output().substr(mark);
    }
    // One command line of the shell; its output, its status in rc.
    std::string line(const std::string& text, int& rc) {
        size_t mark = m->output().size();
        rc = m->run_line(text);
        return m->output().substr(mark);
    }
    void put_client(const std::string& name, const std::string& rel) {
        fs::create_directories((share / rel).parent_path());
        fs::copy_file(client(name), share / rel);
    }
    std::string host_file(const std::string& rel) const { return client_transcripts::host_file(share, rel); }
    std::string host_tree() const { return client_transcripts::host_tree(share); }
    void put(const std::string& rel, const std::string& bytes) {
        fs::create_directories((share / rel).parent_path());
        std::ofstream(share / rel, std::ios::binary) << bytes;
    }
    // 15 March 1994, 10:30 local time, on a host file or directory.
    void stamp(const std::string& rel) {
        std::tm tm{};
        tm.tm_year = 94;
        tm.tm_mon = 2;
        tm.tm_mday = 15;
        tm.tm_hour = 10;
        tm.tm_min = 30;
        tm.tm_isdst = -1;
        struct timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (share / rel).c_str(), times, 0), 0) << rel;
    }
    void stdio_files() { client_transcripts::expect_stdio_files(share); }
    void fileops_files() { client_transcripts::expect_fileops_files(share); }
};

// STDIO.COM (dev86): stdio text and binary files, a file of 100 KiB by checksum, seeks from the
// end and past 64 KiB, many files open, unlink, errno after DOS's errors, the command line.
TEST_P(Clients, Stdio) {
    NEEDS_DEV86;
    int rc = -1;
    std::string out = run("STDIO.COM", " one  two", rc);
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(out, stdio_transcript());
    stdio_files();
}

// SEEKEND.COM (dev86): a handle seeks from the end after another handle extended, then cut, the
// file; it must append at the file's real end.
TEST_P(Clients, SeekFromTheEndAfterAnotherHandleWrote) {
    NEEDS_DEV86;
    int rc = -1;
    std::string out = run("SEEKEND.COM", "", rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, SEEKEND_TRANSCRIPT);
    EXPECT_EQ(host_file("SHARED.DAT"), SEEKEND_FILE);
}

// WALK.COM (dev86, find first and next through int86x): a walk of a host tree, subdirectories
// entered as they are found; a search without the hidden and system bits; a missing directory.
TEST_P(Clients, DirectoryWalk) {
    NEEDS_DEV86;
    put("TOP.TXT", "top\r\n");
    put("DOCS/README.TXT", std::string(1234, 'r'));
    put("DOCS/NOTES.TXT", "");
    put("DOCS/ARCHIVE/OLD.BIN", std::string(70000, 'o'));
    fs::create_directories(share / "EMPTY");
    for (const char* rel : {"TOP.TXT", "DOCS/README.TXT", "DOCS/NOTES.TXT", "DOCS/ARCHIVE/OLD.BIN",
                            "DOCS/ARCHIVE", "DOCS", "EMPTY"})
        stamp(rel);
    int rc = -1;
    std::string out = run("WALK.COM", "", rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "DOCS 10 0 1994-03-15\n"
                   "  ARCHIVE 10 0 1994-03-15\n"
                   "    OLD.BIN 20 70000 1994-03-15\n"
                   "  NOTES.TXT 20 0 1994-03-15\n"
                   "  README.TXT 20 1234 1994-03-15\n"
                   "EMPTY 10 0 1994-03-15\n"
                   "TOP.TXT 20 5 1994-03-15\n"
                   "plain search: TOP.TXT\n"
                   "missing directory: error 3\n");
}

// WALK.COM on host names in lower case: DOS programs compare names with their own upper-case
// strings, so a search shows every name in upper case.
TEST_P(Clients, SearchShowsHostNamesInUpperCase) {
    NEEDS_DEV86;
    put("Lower.txt", "x");
    put("mixed/Inner.Dat", "yz");
    stamp("Lower.txt");
    stamp("mixed/Inner.Dat");
    stamp("mixed");
    int rc = -1;
    std::string out = run("WALK.COM", "", rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "LOWER.TXT 20 1 1994-03-15\n"
                   "MIXED 10 0 1994-03-15\n"
                   "  INNER.DAT 20 2 1994-03-15\n"
                   "plain search: LOWER.TXT\n"
                   "missing directory: error 3\n");
}

// DEVICES.COM (NASM): NUL and CON by name on D: open the devices and leave no host file; the
// IOCTL answers for devices, a file of D: and the drive; D: in the redirection list.
TEST_P(Clients, DeviceNamesAndIoctl) {
    NEEDS(0x44, 0x5F);
    int rc = -1;
    std::string out = run("DEVICES.COM", "", rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out,
              DEVICE_NAMES + "D:\\DEV\\CON.DAT: ok\n"
                             "  device information=80D3\n"
                             "\n" // the line end written to CON
                             "  write: ok\n"
                             "  written=0002\n"
                             "create D:\\DEV\\FILE.TXT: ok\n"
                             "4400h of the file: ok\n"
                             "  device information=C043\n" // remote, no date set on close, drive D:
                             "4409h of D:: ok\n"
                             "  remote bit=1000\n"
                             "5F02h entry 0: ok\n"
                             "  device type=0004\n"
                             "D:\n"
                             "D:\n");
    EXPECT_EQ(host_tree(), "DEV/\nDEV/FILE.TXT\n");
}

// FILEOPS.COM (NASM): directories, create, dup, truncation, dates, attributes (read-only, hidden),
// rename, the find walk, sharing, disk space and DOS's errors, each call's outcome as DOS 3.3
// gives it.
TEST_P(Clients, FileOperations) {
    int rc = -1;
    std::string out = run("FILEOPS.COM", "", rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, FILEOPS_TRANSCRIPT);
    fileops_files();
}

// EXEC.COM runs D:\CHILD.EXE (an MZ header written by hand: a relocation, SS:SP, the minimum
// allocation) with 4B00h, its own environment, a command tail and an FCB parsed with 29h; the
// child sees them and the inherited handle, the parent its return code.
TEST_P(Clients, ExecRunsAnExeFromDriveD) {
    NEEDS(0x4A, 0x4B, 0x29);
    put_client("CHILD.EXE", "CHILD.EXE");
    int rc = -1;
    std::string out = run("EXEC.COM", "", rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "shrink to 64 KiB: ok\n"
                   "create D:\\LOG.TXT: ok\n"
                   "handle=0005\n"
                   "parse D:FILE.TXT=0000\n"
                   "child tail [ D:FILE.TXT X]\n"
                   "FCB drive=0004\n"
                   "FCB name [FILE    TXT]\n"
                   "first string CLIENT=EXEC\n"
                   "strings after it=0001\n"
                   "path D:\\CHILD.EXE\n"
                   "parent PSP: ok\n"
                   "handle count=0014\n"
                   "handle table at PSP:18h\n"
                   "write to the inherited handle: ok\n"
                   "exec D:\\CHILD.EXE: ok\n"
                   "return code=002A\n"
                   "write to the log after the child: ok\n"
                   "exec a missing program: error 0002\n");
    EXPECT_EQ(host_tree(), "CHILD.EXE\nLOG.TXT\n");
    EXPECT_EQ(host_file("LOG.TXT"), "parent\r\nchild\r\nparent again\r\n");
}

// The shell runs a dev86 program and an .EXE from D: by path and by name, the .COM before the
// .EXE of the same name.
TEST_P(Clients, ShellRunsProgramsFromDriveD) {
    NEEDS(0x4A, 0x44, 0x4B);
    put_client("HELLO.COM", "BIN/HELLO.COM");
    put_client("CHILD.EXE", "BIN/CHILD.EXE");
    put_client("HELLO.COM", "BIN/TWIN.COM");
    put_client("CHILD.EXE", "BIN/TWIN.EXE");
    int rc = -1;
    EXPECT_EQ(line("D:\\BIN\\HELLO one two", rc), "hello from dev86: [one] [two]\n");
    EXPECT_EQ(rc, 7);
    line("D:", rc);
    line("CD \\BIN", rc);
    EXPECT_EQ(line("HELLO", rc), "hello from dev86:\n");
    EXPECT_EQ(rc, 7);
    std::string out = line("CHILD a b", rc);
    EXPECT_EQ(rc, 42);
    EXPECT_NE(out.find("child tail [ a b]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("path D:\\BIN\\CHILD.EXE\n"), std::string::npos) << out;
    EXPECT_EQ(line("TWIN", rc), "hello from dev86:\n");
    EXPECT_EQ(rc, 7);
}

// Batch files as an installer's would be written: a program found through PATH and its exit
// code tested, parameters and SHIFT, the environment, GOTO, CALL of another batch file and one
// run in its batch file's place.
TEST_P(Clients, BatchFilesRunProgramsFoundThroughThePath) {
    NEEDS(0x4A, 0x44, 0x4B);
    put_client("HELLO.COM", "TOOLS/HELLO.COM");
    put("SETUP.BAT", "@ECHO OFF\r\n"
                     "SET TARGET=%2\r\n"
                     "HELLO %1 100%%\r\n"
                     "IF ERRORLEVEL 8 GOTO bad\r\n"
                     "IF NOT ERRORLEVEL 7 GOTO bad\r\n"
                     "IF EXIST D:\\TOOLS\\HELLO.COM ECHO found %TARGET%\r\n"
                     "IF \"%1\"==\"fast\" GOTO fast\r\n"
                     ":bad\r\n"
                     "ECHO bad\r\n"
                     ":fast\r\n"
                     "SHIFT\r\n"
                     "CALL STEP %1\r\n"
                     "ECHO ON\r\n"
                     "LAST\r\n"
                     "ECHO not reached\r\n");
    put("TOOLS/STEP.BAT", "@ECHO step %0 [%1] [%2]\r\n");
    put("LAST.BAT", "GOTO nowhere\r\nECHO not reached\r\n\x1a garbage after the end");
    int rc = -1;
    line("D:", rc);
    line("PATH D:\\TOOLS", rc);
    EXPECT_EQ(line("SETUP fast C:\\APP", rc), "hello from dev86: [fast] [100%]\n"
                                              "found C:\\APP\n"
                                              "step STEP [C:\\APP] []\n"
                                              "D:\\>LAST\n"
                                              "D:\\>GOTO nowhere\n"
                                              "Label not found\n");
    EXPECT_EQ(line("SET", rc), "COMSPEC=C:\\COMMAND.COM\nPATH=D:\\TOOLS\nTARGET=C:\\APP\n");
    EXPECT_EQ(line("ECHO", rc), "ECHO is on\n");
    EXPECT_EQ(line("PATH ;", rc), "");
    EXPECT_EQ(line("HELLO", rc), "Bad command or file name\n");
    EXPECT_EQ(line("PATH", rc), "No Path\n");
}

// The vpc command line runs a dev86 program and an .EXE of the host and of D:.
TEST_P(Clients, CommandLineRunsThem) {
    NEEDS(0x4A, 0x44, 0x4B);
    put_client("HELLO.COM", "HELLO.COM");
    put_client("CHILD.EXE", "CHILD.EXE");
    using test_support::shell_quote;
    std::string cmd = shell_quote(VPC_BINARY) + " --share " + shell_quote(share.string()) +
                      GetParam().options() + " -c BRIDGE -c " + shell_quote("HOSTDISK d:");
    test_support::command_result r = test_support::run_command(cmd + " -c " + shell_quote("D:\\HELLO a") +
                                                               " " + shell_quote("D:\\CHILD") + " b");
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_NE(r.out.find("hello from dev86: [a]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("child tail [ b]\n"), std::string::npos) << r.out;
    r = test_support::run_command(shell_quote(VPC_BINARY) + " " + shell_quote(client("HELLO.COM").string()) +
                                  " c");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "hello from dev86: [c]\n");
    r = test_support::run_command(shell_quote(VPC_BINARY) + " " + shell_quote(client("CHILD.EXE").string()) +
                                  " d");
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_NE(r.out.find("child tail [ d]\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Builds, Clients, test_support::all_builds(), test_support::build_name);

// The programs that run in one process, from D: on a booted real kernel (BRIDGE and HOSTDISK
// from its B:), each at the kernel's own shell; where a kernel answers otherwise than the model,
// its answer was measured with the same program on the kernel's own A: first.
class KernelClients : public Clients {
protected:
    void SetUp() override {
        SKIP_UNLESS_KERNEL(GetParam());
        char tmpl[] = "/tmp/dos-clients-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        share = tmpl;
        vpc::config cfg;
        cfg.share = share.string();
        GetParam().configure(cfg);
        m = std::make_unique<vpc::machine>(cfg);
        ASSERT_EQ(m->run_line("B:BRIDGE"), 0) << m->output();
        ASSERT_EQ(m->run_line("B:HOSTDISK D:"), 0) << m->output();
    }
    void TearDown() override {
        if (m) {
            EXPECT_TRUE(m->watched().violations.empty());
        }
        Clients::TearDown();
    }
    bool freedos() const { return m->output().find("FreeDOS kernel") != std::string::npos; }
    // The client run from D: as the kernel's shell runs it; what it printed.
    std::string run_d(const std::string& name, const std::string& tail, int& rc) {
        std::string out;
        rc = test_support::run_from_share(*m, share, client(name), tail, out);
        return out;
    }
};

// Both kernels: a seek from the end gives the program the file's end (15) and 10 bytes before
// it, as on their A: (the position is what the redirector's 1121h returns in DX:AX). Enhanced
// DR-DOS's file table, not the job's 20 handles, ends the files open at once there: 9, on its A:
// too (measured with a copy of the program whose D:\ paths were made A:\).
TEST_P(KernelClients, Stdio) {
    int rc = -1;
    EXPECT_EQ(run_d("STDIO.COM", " one  two", rc),
              stdio_transcript(test_support::is_drdos(m->output()) ? 9 : 15));
    EXPECT_EQ(rc, 3);
    stdio_files();
}

TEST_P(KernelClients, SeekFromTheEndAfterAnotherHandleWrote) {
    int rc = -1;
    EXPECT_EQ(run_d("SEEKEND.COM", "", rc), SEEKEND_TRANSCRIPT);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(host_file("SHARED.DAT"), SEEKEND_FILE);
}

// The walk finds the program itself in the root, where it runs from.
TEST_P(KernelClients, DirectoryWalk) {
    put("TOP.TXT", "top\r\n");
    put("DOCS/README.TXT", std::string(1234, 'r'));
    put("DOCS/ARCHIVE/OLD.BIN", std::string(70000, 'o'));
    fs::create_directories(share / "EMPTY");
    put_client("WALK.COM", "WALK.COM");
    for (const char* rel :
         {"TOP.TXT", "DOCS/README.TXT", "DOCS/ARCHIVE/OLD.BIN", "DOCS/ARCHIVE", "DOCS", "EMPTY", "WALK.COM"})
        stamp(rel);
    std::string size = std::to_string(fs::file_size(share / "WALK.COM"));
    int rc = -1;
    std::string out = run_d("WALK.COM", "", rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "DOCS 10 0 1994-03-15\n"
                   "  ARCHIVE 10 0 1994-03-15\n"
                   "    OLD.BIN 20 70000 1994-03-15\n"
                   "  README.TXT 20 1234 1994-03-15\n"
                   "EMPTY 10 0 1994-03-15\n"
                   "TOP.TXT 20 5 1994-03-15\n"
                   "WALK.COM 20 " +
                       size +
                       " 1994-03-15\n"
                       "plain search: TOP.TXT WALK.COM\n"
                       "missing directory: error 3\n");
}

// FreeDOS, as the model, names the device on its own (MS-DOS 4.00's answer for 4400h of a
// remote file, 0, is not checked here: its A: cannot show it; its 4409h of D: is tests/boot's).
// FreeDOS 2046 gives only the low byte of the file's flags for 4400h of a file, a network one too
// (its ioctl.c: "files/networks return 0 in AH/DH"), where 2040 and 2043 give the whole word.
// Enhanced DR-DOS names the devices as FreeDOS does; its 4400h of D:'s file (0043h) and 4409h
// of D: are not checked, as MS-DOS 4.00's are not.
TEST_P(KernelClients, DeviceNamesAndIoctl) {
    const bool dr = test_support::is_drdos(m->output());
    if (!freedos() && !dr) GTEST_SKIP() << "MS-DOS 4.00's 4400h and 4409h answers for D: are not measured";
    int rc = -1;
    std::string out = run_d("DEVICES.COM", "", rc);
    EXPECT_EQ(rc, 0);
    std::string ioctl = DEVICE_IOCTL;
    if (test_support::freedos_build(m->output()) >= 2046) ioctl.replace(ioctl.find("=C043"), 5, "=0043");
    if (!dr) {
        EXPECT_NE(out.find(ioctl), std::string::npos) << out;
    }
    EXPECT_EQ(out.substr(0, out.find("D:\\DEV\\CON.DAT")), DEVICE_NAMES);
    EXPECT_EQ(host_tree(), "DEV/\nDEV/FILE.TXT\n");
}

// MS-DOS 4.00's own error for a second open to write (kernel_fileops_transcript). Both refuse to
// remove the current directory with error 16, as on their A: (MS-DOS 4.00 before it asks the
// redirector, FreeDOS leaves it to it).
TEST_P(KernelClients, FileOperations) {
    int rc = -1;
    std::string out = run_d("FILEOPS.COM", "", rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, kernel_fileops_transcript(freedos()));
    fileops_files();
}

// RANDOM.COM, a few seeds, on one booted machine: no write of BRIDGE out of bounds, the shell
// back after each run, and the host directory holds only names the program makes.
// Enhanced DR-DOS is left out, for a fault of BRIDGE there: unlike FreeDOS and MS-DOS 4.00, which
// refuse them before they ask the redirector (error 3, or 2), it hands a create (3Ch) of
// D:\*.DAT to the redirector as "????????.DAT" and a rename of C.TXT to D:\*.DAT as a wildcard
// rename, and BRIDGE makes the host files "????????.DAT" and C.DAT, where its own A: refuses
// both with error 2.
TEST_P(KernelClients, SeededRandomCalls) {
    if (test_support::is_drdos(m->output()))
        GTEST_SKIP() << "BRIDGE creates and renames to wildcard names on Enhanced DR-DOS's D:, which its A: "
                        "refuses with error 2";
    const std::vector<std::string> made = {"A.DAT", "B.DAT",      "C.TXT",     "SUB1",
                                           "SUB2",  "SUB1/X.DAT", "SUB2/Y.DAT"};
    for (int seed : {1, 2, 3, 4}) {
        // Built by appending: g++ 12 -O3 warns falsely of "literal" + std::string (-Wrestrict).
        std::string seed_text = std::to_string(seed), label = "seed ", tail = " ";
        SCOPED_TRACE(label.append(seed_text));
        for (const auto& e : fs::directory_iterator(share)) fs::remove_all(e.path());
        int rc = -1;
        std::string out = run_d("RANDOM.COM", tail.append(seed_text), rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out.rfind("calls 200, failed ", 0), 0u) << out;
        for (const auto& e : fs::recursive_directory_iterator(share)) {
            std::string rel = fs::relative(e.path(), share).string();
            EXPECT_NE(std::find(made.begin(), made.end(), rel), made.end()) << rel;
        }
        ASSERT_TRUE(m->watched().violations.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelClients, test_support::booted_builds(), test_support::build_name);

} // namespace
