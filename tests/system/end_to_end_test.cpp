// The whole road, end to end: the shell's commands and the DOS test programs on drive D:, which
// hostdisk maps to a host directory, through the DOS model, bridge, the shared window and the
// host file server to Unix files. Every test runs with both builds of bridge: the real BRIDGE.COM
// on the emulated CPU, and its native build.
#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/builds.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;

// 15 March 1994, 10:30, in local time: what the host file server turns into DOS dates.
std::time_t fixed_time() {
    std::tm tm{};
    tm.tm_year = 94;
    tm.tm_mon = 2;
    tm.tm_mday = 15;
    tm.tm_hour = 10;
    tm.tm_min = 30;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string pseudo_random(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

// DIR's lines whose content depends on the moment and the host disk: the date and time of a
// directory made during the test ("." in it) and of its parent (".."), and the free space.
std::string steady(const std::string& text) {
    std::regex moment("^(\\.\\.? +<DIR> +)[ 0-9]{2}-[0-9]{2}-[0-9]{2}  [ 0-9]{2}:[0-9]{2}[ap]",
                      std::regex::ECMAScript | std::regex::multiline);
    std::string s = std::regex_replace(text, moment, "$1 m-dd-yy  hh:mmx");
    return std::regex_replace(s, std::regex("File\\(s\\) +[0-9]+ bytes free"), "File(s) N bytes free");
}

class EndToEnd : public ::testing::TestWithParam<test_support::build> {
protected:
    fs::path base, share;
    std::unique_ptr<vpc::machine> m;
    std::string big = pseudo_random(100 * 1024 + 17, 7); // more than one 64 KiB transfer

    void SetUp() override {
        char tmpl[] = "/tmp/dos-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        share = base / "share";
        fs::create_directories(share / "DOCS");
        put("DOCS/README.TXT", "Hello, DOS!\r\nSecond line.\r\n\x1Ahidden after Ctrl-Z");
        put("DOCS/NOTES.TXT", "notes\r\n");
        put("DOCS/BIG.BIN", big);
        stamp("DOCS");
    }
    void TearDown() override {
        m.reset();
        fs::remove_all(base);
    }

    void boot(uint16_t fcbs = 30, const std::string& keys = "") {
        vpc::config cfg;
        cfg.share = share.string();
        GetParam().configure(cfg);
        cfg.fcbs = fcbs;
        cfg.keys = keys;
        m = std::make_unique<vpc::machine>(cfg);
        // Over the serial line or the network the window must stay silent.
        if (GetParam().com || GetParam().net)
            m->on_doorbell([](uint8_t*, size_t) { ADD_FAILURE() << "a request in the window"; });
        // Built with append: g++ 12 -O3 warns falsely of "literal" + std::string (-Wrestrict).
        std::string bridge = GetParam().booted() ? "B:" : "", hostdisk = bridge;
        ASSERT_EQ(m->run_line(bridge.append("BRIDGE").append(GetParam().bridge_tail())), 0) << m->output();
        ASSERT_EQ(m->run_line(hostdisk.append("HOSTDISK d:")), 0) << m->output();
    }
    void put(const std::string& rel, const std::string& bytes) {
        std::ofstream(share / rel, std::ios::binary) << bytes;
        stamp(rel);
    }
    void stamp(const std::string& rel) {
        utimbuf t{fixed_time(), fixed_time()};
        ASSERT_EQ(utime((share / rel).c_str(), &t), 0);
    }
    std::string host_file(const std::string& rel) {
        std::ifstream in(share / rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The output of one line, checked against its status.
    std::string run(const std::string& line, int rc = 0) {
        size_t mark = m->output().size();
        EXPECT_EQ(m->run_line(line), rc) << line << "\n" << m->output().substr(mark);
        return m->output().substr(mark);
    }
    // A test program of the build, run from the host (on a booted kernel from D:, see
    // run_from_share); what it printed.
    std::string program(const std::string& name, const std::string& tail = "") {
        std::string path = std::string(DOS_PROGRAM_DIR) + "/" + name;
        if (GetParam().booted()) {
            std::string out;
            EXPECT_EQ(test_support::run_from_share(*m, share, path, tail, out), 0) << out;
            return out;
        }
        size_t mark = m->output().size();
        EXPECT_EQ(m->exec(path, tail), 0);
        return m->output().substr(mark);
    }
    // One line at a booted kernel's prompt: what it printed (shell_answer), its status checked.
    std::string typed(const std::string& line, int rc = 0) {
        size_t mark = m->output().size();
        EXPECT_EQ(m->run_line(line), rc) << line << "\n" << m->output().substr(mark);
        return test_support::shell_answer(line, m->output().substr(mark));
    }
    void fcb_program();
    void handle_program(const std::string& transcript);
};

// The suite on the booted kernels: what needs no call into the DOS model's own state and no
// CONFIG.SYS of the test's own (FCBS=2).
class KernelEndToEnd : public EndToEnd {
protected:
    void SetUp() override {
        SKIP_UNLESS_KERNEL(GetParam());
        EndToEnd::SetUp();
    }
    // FreeDOS says so as it boots; any other kernel is taken for MS-DOS 4.00.
    bool freedos() const { return m->output().find("FreeDOS kernel") != std::string::npos; }
};

// The model's transcript with lines replaced: each {line, kernel's line} replaces the first
// occurrence of the whole line after the one replaced before it.
std::string with_lines(std::string text, const std::vector<std::pair<std::string, std::string>>& changes) {
    size_t at = 0;
    for (const auto& [from, to] : changes) {
        size_t p = text.find(from + "\n", at);
        while (p != std::string::npos && p != 0 && text[p - 1] != '\n') p = text.find(from + "\n", p + 1);
        EXPECT_NE(p, std::string::npos) << from;
        if (p == std::string::npos) continue;
        text.replace(p, from.size(), to);
        at = p + to.size();
    }
    return text;
}

TEST_P(EndToEnd, ShellSession) {
    boot();
    EXPECT_EQ(run("D:"), "");
    EXPECT_EQ(steady(run("DIR")), "\n Volume in drive D is SHARE\n Directory of  D:\\\n\n"
                                  "DOCS          <DIR>      3-15-94  10:30a\n"
                                  "        1 File(s) N bytes free\n");
    EXPECT_EQ(run("MD WORK"), "");
    EXPECT_EQ(run("CD WORK"), "");
    EXPECT_EQ(run("CD"), "D:\\WORK\n");
    EXPECT_EQ(run("COPY D:\\DOCS\\*.TXT"),
              "D:\\DOCS\\NOTES.TXT\nD:\\DOCS\\README.TXT\n        2 File(s) copied\n");
    EXPECT_EQ(run("COPY ..\\DOCS\\BIG.BIN BIG.BAK"), "        1 File(s) copied\n");
    EXPECT_EQ(host_file("WORK/BIG.BAK"), big);
    EXPECT_EQ(host_file("WORK/README.TXT"), host_file("DOCS/README.TXT"));
    EXPECT_EQ(steady(run("DIR")), "\n Volume in drive D is SHARE\n Directory of  D:\\WORK\n\n"
                                  ".             <DIR>      m-dd-yy  hh:mmx\n"
                                  "..            <DIR>      m-dd-yy  hh:mmx\n"
                                  "BIG      BAK    102417   3-15-94  10:30a\n"
                                  "NOTES    TXT         7   3-15-94  10:30a\n"
                                  "README   TXT        47   3-15-94  10:30a\n"
                                  "        5 File(s) N bytes free\n");
    EXPECT_EQ(run("TYPE README.TXT"), "Hello, DOS!\nSecond line.\n");
    EXPECT_EQ(run("REN *.TXT *.OLD"), "");
    EXPECT_EQ(steady(run("DIR *.OLD /W")), "\n Volume in drive D is SHARE\n Directory of  D:\\WORK\n\n"
                                           "NOTES    OLD    README   OLD\n"
                                           "        2 File(s) N bytes free\n");
    EXPECT_EQ(run("ATTRIB +R NOTES.OLD"), "");
    EXPECT_EQ(run("ATTRIB *.OLD"), "A    R     D:\\WORK\\NOTES.OLD\nA          D:\\WORK\\README.OLD\n");
    EXPECT_EQ(run("DEL NOTES.OLD", 1), "Access denied\n");
    EXPECT_EQ(run("ATTRIB -R NOTES.OLD"), "");
    EXPECT_EQ(run("DEL *.OLD"), "");
    EXPECT_EQ(run("TYPE NOTES.OLD", 1), "File not found\n");
    EXPECT_EQ(run("CD .."), "");
    EXPECT_EQ(run("RD WORK", 1), "Invalid path, not directory,\nor directory not empty\n");
    EXPECT_EQ(run("DEL WORK\\BIG.BAK"), "");
    EXPECT_EQ(run("RD WORK"), "");
    EXPECT_FALSE(fs::exists(share / "WORK"));
    EXPECT_EQ(run("CD WORK", 1), "Invalid directory\n");
    EXPECT_EQ(run("C:"), "");
    EXPECT_EQ(run("TYPE D:\\DOCS\\NOTES.TXT"), "notes\n");
}

TEST_P(EndToEnd, CopyMovesLargeFilesByteForByteBothWays) {
    boot();
    EXPECT_EQ(run("COPY D:\\DOCS\\BIG.BIN D:\\BIG2.BIN"), "        1 File(s) copied\n");
    EXPECT_EQ(host_file("BIG2.BIN"), big);
    EXPECT_EQ(fs::last_write_time(share / "BIG2.BIN"), fs::last_write_time(share / "DOCS/BIG.BIN"));
    EXPECT_EQ(run("COPY D:\\BIG2.BIN D:\\DOCS\\BIG3.BIN"), "        1 File(s) copied\n");
    EXPECT_EQ(host_file("DOCS/BIG3.BIN"), big);
    EXPECT_EQ(run("COPY D:\\DOCS\\BIG.BIN D:\\DOCS", 1),
              "File cannot be copied onto itself\n        0 File(s) copied\n");
}

// What HANDLES.COM prints on the DOS model, one line per call.
const char* const HANDLES_TRANSCRIPT = "create 0 0005\n"
                                       "write 0 012C\n"
                                       "seek 0 0064\n"
                                       "write 0 0002\n"
                                       "seek-end 0 0122 0000\n"
                                       "dup 0 0006\n"
                                       "close 0 3E00\n"
                                       "write 0 0003\n"
                                       "settime 0 5701\n"
                                       "close 0 3E00\n"
                                       "close-again 1 0006\n"
                                       "open 0 0005\n"
                                       "read 0 0004 AE B5 58 59\n"
                                       "seek-cur 0 0120\n"
                                       "read 0 000C E0 E7 45 4E 44\n"
                                       "read-eof 0 0000\n"
                                       "gettime 0 5700 6000 1C21\n"
                                       "write-readonly-handle 1 0005\n"
                                       "close 0 3E00\n"
                                       "getattr 0 0020 0020\n"
                                       "setattr 0 4301\n"
                                       "open-write 1 0005\n"
                                       "exterr 0 0005 0303 03\n"
                                       "setattr 0 4301\n"
                                       "find 0 4E00 H.DAT 0000012C 20\n"
                                       "find-next 1 0012\n"
                                       "rename 0 5600\n"
                                       "open-old-name 1 0002\n"
                                       "mkdir 0 3900\n"
                                       "chdir 0 3B00\n"
                                       "getcwd 0 0100 HSUB\n"
                                       "rmdir-current 1 0010\n"
                                       "chdir 0 3B00\n"
                                       "rmdir 0 3A00\n"
                                       "chdir-gone 1 0003\n"
                                       "create 0 0005\n"
                                       "write 0 0014\n"
                                       "lock 0 5C00\n"
                                       "unlock 0 5C01\n"
                                       "close 0 3E00\n"
                                       "delete 0 4100\n"
                                       "delete-gone 1 0002\n"
                                       "free yes\n";

TEST_P(EndToEnd, HandleProgram) {
    boot();
    handle_program(HANDLES_TRANSCRIPT);
}

// The transcript against the one expected, where a '?' stands for any character: a value a
// kernel leaves behind rather than gives (FreeDOS keeps whatever AX the program had after some
// calls, which depends on the compiler that built the program).
bool same_but_wild(const std::string& got, const std::string& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); i++)
        if (want[i] != '?' && want[i] != got[i]) return false;
    return true;
}

void EndToEnd::handle_program(const std::string& transcript) {
    std::string got = program("HANDLES.COM");
    EXPECT_TRUE(same_but_wild(got, transcript)) << got << "\nexpected:\n" << transcript;
    std::string g(300, '\0');
    for (size_t i = 0; i < g.size(); i++) g[i] = char(i * 7);
    g.replace(100, 2, "XY");
    g.replace(290, 3, "END");
    EXPECT_EQ(host_file("G.DAT"), g);
    EXPECT_FALSE(fs::exists(share / "H.DAT"));
    EXPECT_FALSE(fs::exists(share / "L.DAT"));
    EXPECT_FALSE(fs::exists(share / "HSUB"));
    // The date and time the program set through the duplicated handle went to the host at its close.
    std::tm tm{};
    tm.tm_year = 94;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    EXPECT_EQ(fs::file_time_type::clock::to_sys(fs::last_write_time(share / "G.DAT")),
              std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

TEST_P(EndToEnd, FcbProgram) {
    boot();
    fcb_program();
}

void EndToEnd::fcb_program() {
    EXPECT_EQ(program("FCBIO.COM"), "create 00\n"
                                    "write 00\n"
                                    "write 00\n"
                                    "write 00\n"
                                    "close 00\n"
                                    "open 00 00000180 0080\n"
                                    "read 00 A\n"
                                    "read 00 B\n"
                                    "read 00 C\n"
                                    "read 01 .\n"
                                    "random-read 00 B\n"
                                    "position 0000 01\n"
                                    "short-read 03 43 00 00 2E\n"
                                    "random-write 00\n"
                                    "size-in-fcb 00000300\n"
                                    "close 00\n"
                                    "file-size 00 000006\n"
                                    "open-missing FF\n");
    std::string want = std::string(128, 'A') + std::string(128, 'B') + std::string(128, 'C') +
                       std::string(256, '\0') + std::string(128, 'F');
    EXPECT_EQ(host_file("FCB.DAT"), want);
}

TEST_P(EndToEnd, FcbTableSmallerThanTheOpenFiles) {
    // FCBS=2 and three FCB files open: DOS takes back an entry twice, and bridge, which sees a
    // close that INT 21h AH=10h did not ask for, warns and waits for a key each time.
    boot(2, "xy");
    const std::string warning =
        "Warning: no FCBs left\nPlease change 'fcbs=...' in config.sys\nStrike any key to continue...\n";
    EXPECT_EQ(program("FCBIO.COM", " L"), "create 00\nwrite 00\ncreate 00\nwrite 00\n" + warning +
                                              "create 00\nwrite 00\n" + warning +
                                              "write-first-again 00\nclose 00\nclose 00\nclose 00\n");
    EXPECT_EQ(host_file("A.DAT"), std::string(128, 'a') + std::string(128, 'z'));
    EXPECT_EQ(host_file("B.DAT"), std::string(128, 'b'));
    EXPECT_EQ(host_file("C.DAT"), std::string(128, 'c'));
}

TEST_P(EndToEnd, DisabledRedirectorLeavesTheDriveWithoutAnswers) {
    boot();
    EXPECT_EQ(run("HOSTDISK -r"), "BRIDGE is disabled\n");
    EXPECT_EQ(run("TYPE D:\\DOCS\\NOTES.TXT", 1), "Network request not supported\n");
    EXPECT_EQ(run("CD D:\\DOCS", 1), "Invalid directory\n");
    EXPECT_EQ(run("HOSTDISK +r"), "BRIDGE is enabled\n");
    EXPECT_EQ(run("TYPE D:\\DOCS\\NOTES.TXT"), "notes\n");
}

// INT 21h from the command interpreter's context with a path at the start of its buffer.
vpc::regs open_file(vpc::machine& m, uint16_t ax, const std::string& path) {
    m.write_asciiz(vpc::SHELL_PSP, vpc::SHELL_BUF, path);
    vpc::regs r{};
    r.ax = ax;
    r.ds = vpc::SHELL_PSP;
    r.dx = vpc::SHELL_BUF;
    r.flags = 0x0202;
    m.interrupt(0x21, r);
    return r;
}

TEST_P(EndToEnd, SharingViolationPromptsWithBridgesText) {
    // The host refuses a second open of a file opened to deny others; bridge names the file in
    // the text of INT 2Fh AH=05h, and the command processor's handler prompts with it.
    boot(30, "rf");
    vpc::regs first = open_file(*m, 0x3D12, "D:\\DOCS\\NOTES.TXT"); // read/write, deny all
    ASSERT_EQ(first.flags & 1, 0) << first.ax;
    size_t mark = m->output().size();
    vpc::regs second = open_file(*m, 0x3D40, "D:\\DOCS\\NOTES.TXT");
    EXPECT_EQ(second.flags & 1, 1);
    EXPECT_EQ(second.ax, 32);
    EXPECT_EQ(m->output().substr(mark), "Sharing Violation: D:\\DOCS\\NOTES.TXT\nAbort, Retry, Fail?R\n"
                                        "Sharing Violation: D:\\DOCS\\NOTES.TXT\nAbort, Retry, Fail?F\n");
}

// INT 21h AH=6Ch, DOS 4.0+'s extended open, through bridge's 112Eh: the result in CX, the file
// then read and written through the handle as any other.
TEST_P(EndToEnd, ExtendedOpenOpensCreatesAndReplaces) {
    if (!GetParam().dos5()) GTEST_SKIP() << "DOS 3.3 has no extended open";
    boot();
    auto xopen = [&](uint16_t mode, uint16_t action, const std::string& path) {
        m->write_asciiz(vpc::SHELL_PSP, vpc::SHELL_BUF, path);
        vpc::regs r{};
        r.ax = 0x6C00;
        r.bx = mode;
        r.cx = 0;
        r.dx = action;
        r.ds = vpc::SHELL_PSP;
        r.si = vpc::SHELL_BUF;
        r.flags = 0x0202;
        m->interrupt(0x21, r);
        return r;
    };
    auto transfer = [&](uint16_t ah, uint16_t handle, uint16_t n) {
        vpc::regs r{};
        r.ax = uint16_t(ah << 8);
        r.bx = handle;
        r.cx = n;
        r.ds = vpc::SHELL_PSP;
        r.dx = uint16_t(vpc::SHELL_BUF + 0x200);
        r.flags = 0x0202;
        m->interrupt(0x21, r);
        return r;
    };
    auto close = [&](uint16_t handle) { return transfer(0x3E, handle, 0); };

    vpc::regs r = xopen(0x0002, 0x10, "D:\\DOCS\\NEW.TXT"); // create if absent, else fail
    ASSERT_EQ(r.flags & 1, 0) << r.ax;
    EXPECT_EQ(r.cx, 2) << "created";
    m->write(vpc::SHELL_PSP, uint16_t(vpc::SHELL_BUF + 0x200), "made by 6Ch", 11);
    EXPECT_EQ(transfer(0x40, r.ax, 11).ax, 11);
    close(r.ax);
    EXPECT_EQ(host_file("DOCS/NEW.TXT"), "made by 6Ch");

    r = xopen(0x0002, 0x10, "D:\\DOCS\\NEW.TXT");
    EXPECT_EQ(r.flags & 1, 1);
    EXPECT_EQ(r.ax, 80) << "it exists now";
    r = xopen(0x0000, 0x01, "D:\\DOCS\\NOTES.TXT"); // open if present, else fail
    ASSERT_EQ(r.flags & 1, 0) << r.ax;
    EXPECT_EQ(r.cx, 1) << "opened";
    EXPECT_EQ(transfer(0x3F, r.ax, 100).ax, 7);
    close(r.ax);
    r = xopen(0x0002, 0x12, "D:\\DOCS\\NOTES.TXT"); // replace if present, else create
    ASSERT_EQ(r.flags & 1, 0) << r.ax;
    EXPECT_EQ(r.cx, 3) << "replaced";
    close(r.ax);
    EXPECT_EQ(fs::file_size(share / "DOCS/NOTES.TXT"), 0u);
    r = xopen(0x0000, 0x01, "D:\\DOCS\\NONE.TXT");
    EXPECT_EQ(r.flags & 1, 1);
    EXPECT_EQ(r.ax, 2);
}

INSTANTIATE_TEST_SUITE_P(Builds, EndToEnd, test_support::all_builds(), test_support::build_name);
// The same road with the serial line for the window: BRIDGE -2 over the PC's COM2.
INSTANTIATE_TEST_SUITE_P(Serial, EndToEnd, test_support::serial_builds(), test_support::build_name);
// And with the window in a PCI device's memory, moved below 1 MiB: BRIDGE -M.
INSTANTIATE_TEST_SUITE_P(Ivshmem, EndToEnd, test_support::ivshmem_builds(), test_support::build_name);
// And over the network: BRIDGE -P through the virtual PC's packet driver and its NAT.
INSTANTIATE_TEST_SUITE_P(Net, EndToEnd, test_support::net_builds(), test_support::build_name);

// HANDLES.COM on a real kernel: the kernels leave other values than the model in AX where a
// call returns none (each measured with the program's twin on the kernel's own A:, MS-DOS 4.00
// with its SHARE loaded for the locks; where A: gives another value for a remote file the line
// holds what D: gives). FreeDOS leaves AX as it was after 4300h and 4Eh, returns CX in it after
// 4301h, and its 59h answers AX = 4300h, BX = 0 on A: too. Both keep the date and time that
// 5701h set through the duplicate at the close, and refuse to remove the current directory of
// the drive (FreeDOS's A: with error 16; MS-DOS 4.00 refuses it before the redirector is asked).
// Enhanced DR-DOS leaves AX as the redirector's call left it after 4301h, 39h-3Bh, 41h, 4Eh and
// 5Ch (each a '?' here: on its A: other values), gives locus 5 in 59h and returns 3E01h or 3E02h
// from a close, on A: as on D:.
TEST_P(KernelEndToEnd, HandleProgram) {
    boot();
    if (test_support::is_drdos(m->output()))
        handle_program(with_lines(HANDLES_TRANSCRIPT,
                                  {{"close 0 3E00", "close 0 3E02"},
                                   {"close 0 3E00", "close 0 3E01"},
                                   {"close 0 3E00", "close 0 3E01"},
                                   {"setattr 0 4301", "setattr 0 ????"},
                                   {"exterr 0 0005 0303 03", "exterr 0 0005 0303 05"},
                                   {"setattr 0 4301", "setattr 0 ????"},
                                   {"find 0 4E00 H.DAT 0000012C 20", "find 0 ???? H.DAT 0000012C 20"},
                                   {"mkdir 0 3900", "mkdir 0 ????"},
                                   {"chdir 0 3B00", "chdir 0 ????"},
                                   {"chdir 0 3B00", "chdir 0 ????"},
                                   {"rmdir 0 3A00", "rmdir 0 ????"},
                                   {"lock 0 5C00", "lock 0 ????"},
                                   {"unlock 0 5C01", "unlock 0 ????"},
                                   {"close 0 3E00", "close 0 3E01"},
                                   {"delete 0 4100", "delete 0 ????"}}));
    else if (freedos())
        handle_program(with_lines(HANDLES_TRANSCRIPT,
                                  {{"getattr 0 0020 0020", "getattr 0 ???? 0020"},
                                   {"setattr 0 4301", "setattr 0 0021"},
                                   {"exterr 0 0005 0303 03", "exterr 0 ???? 0000 00"},
                                   {"setattr 0 4301", "setattr 0 0020"},
                                   {"find 0 4E00 H.DAT 0000012C 20", "find 0 ???? H.DAT 0000012C 20"}}));
    else
        handle_program(with_lines(HANDLES_TRANSCRIPT,
                                  {{"close 0 3E00", "close 0 3E06"},
                                   {"settime 0 5701", "settime 0 0001"},
                                   {"close 0 3E00", "close 0 3E06"},
                                   {"close 0 3E00", "close 0 3E06"},
                                   {"setattr 0 4301", "setattr 0 110E"},
                                   {"exterr 0 0005 0303 03", "exterr 0 0005 0303 04"},
                                   {"setattr 0 4301", "setattr 0 110E"},
                                   {"find 0 4E00 H.DAT 0000012C 20", "find 0 0000 H.DAT 0000012C 20"},
                                   {"rename 0 5600", "rename 0 1111"},
                                   {"mkdir 0 3900", "mkdir 0 1103"},
                                   {"chdir 0 3B00", "chdir 0 0000"},
                                   {"getcwd 0 0100 HSUB", "getcwd 0 4700 HSUB"},
                                   {"chdir 0 3B00", "chdir 0 0000"},
                                   {"rmdir 0 3A00", "rmdir 0 0000"},
                                   {"lock 0 5C00", "lock 0 0000"},
                                   {"unlock 0 5C01", "unlock 0 0000"},
                                   {"close 0 3E00", "close 0 3E06"},
                                   {"delete 0 4100", "delete 0 1113"}}));
    EXPECT_TRUE(m->watched().violations.empty());
}

TEST_P(KernelEndToEnd, FcbProgram) {
    boot();
    if (test_support::is_drdos(m->output())) GTEST_SKIP() << test_support::DRDOS_FCB_FAULT;
    fcb_program();
}

// The README's demo session at a real kernel's own shell: BRIDGE and HOSTDISK from B:, D: the
// share's root and E: its LETTERS directory (a prefix), the status report, then the shell's own
// DIR, TYPE, COPY (a 1 MiB file both ways, byte for byte; 128 KiB with BRIDGE -2 over COM2), MD,
// CD, REN and DEL with wildcards, RD, and the trace turned on. The shells word their answers
// differently: FreeCOM names each file COPY copies ("=>" in 0.82, "=>>" in 0.86, on A: as on D:)
// and DEL removes; MS-DOS 4.00's COMMAND.COM counts the files copied and asks INT 2Fh AX=0502h
// for the text of every error it reports, a missing file's too, which gets its own text unless it
// is bridge's sharing report; Enhanced DR-DOS's counts them with a blank less and says only "File
// not found", as on its A:. None gives a built-in command's failure as a return code, as the
// model's shell does (1).
TEST_P(KernelEndToEnd, DemoSession) {
    std::string letter = "Dear host,\r\nthe guest writes.\r\n";
    fs::create_directories(share / "LETTERS");
    put("LETTERS/HOST.TXT", letter);
    // Over the serial line 128 KiB, which still takes more than one 64 KiB transfer: a MiB takes
    // its port I/O ten seconds on the emulated CPU.
    std::string mib = pseudo_random((GetParam().com ? 128 * 1024 : 1024 * 1024) + 5, 11);
    put("DOCS/MIB.BIN", mib);
    vpc::config cfg;
    cfg.share = share.string();
    GetParam().configure(cfg);
    m = std::make_unique<vpc::machine>(cfg);
    EXPECT_NE(typed("B:BRIDGE" + GetParam().bridge_tail()).find("Redirector Installed"), std::string::npos);
    using test_support::shell_kind;
    shell_kind shell = test_support::shell_of(m->output());
    bool freecom = shell == shell_kind::freecom082 || shell == shell_kind::freecom086;
    EXPECT_NE(typed("B:HOSTDISK D:\\").find("Drive D:\\\n"), std::string::npos);
    EXPECT_NE(typed("B:HOSTDISK E:\\LETTERS").find("Drive E:\\ ==> '\\letters'\n"), std::string::npos);
    std::string status = typed("B:HOSTDISK");
    EXPECT_NE(status.find("Drive D:\\\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Drive E:\\ ==> '\\letters'\n"), std::string::npos) << status;
    EXPECT_EQ(typed("D:"), "");
    std::string dir = typed("DIR");
    EXPECT_NE(dir.find("Volume in drive D is SHARE"), std::string::npos) << dir;
    EXPECT_NE(dir.find("DOCS "), std::string::npos) << dir;
    EXPECT_EQ(typed("TYPE E:\\HOST.TXT"), "Dear host,\nthe guest writes.\n");
    EXPECT_NE(typed("DIR E:\\").find("HOST"), std::string::npos);
    // The big file from the share to the share, and through the kernel's own A: and back.
    typed("COPY D:\\DOCS\\MIB.BIN D:\\MIB2.BIN");
    EXPECT_TRUE(host_file("MIB2.BIN") == mib);
    typed("COPY E:\\HOST.TXT A:\\HOST.TXT");
    typed("COPY A:\\HOST.TXT E:\\BACK.TXT");
    EXPECT_EQ(host_file("LETTERS/BACK.TXT"), letter);
    typed("COPY D:\\MIB2.BIN E:\\MIB3.BIN");
    EXPECT_TRUE(host_file("LETTERS/MIB3.BIN") == mib);
    EXPECT_EQ(typed("MD WORK"), "");
    EXPECT_TRUE(fs::is_directory(share / "WORK"));
    EXPECT_EQ(typed("CD WORK"), "");
    EXPECT_EQ(typed("CD"), "D:\\WORK\n");
    const std::string arrow = shell == shell_kind::freecom086 ? " =>> " : " => ";
    EXPECT_EQ(typed("COPY D:\\DOCS\\*.TXT"),
              freecom ? "D:\\DOCS\\NOTES.TXT" + arrow + ".\\NOTES.TXT\n" + "D:\\DOCS\\README.TXT" + arrow +
                            ".\\README.TXT\n"
                      : "D:\\DOCS\\NOTES.TXT\nD:\\DOCS\\README.TXT\n" +
                            std::string(shell == shell_kind::drdos ? "       " : "        ") + "2 File(s) copied\n");
    EXPECT_EQ(host_file("WORK/README.TXT"), host_file("DOCS/README.TXT"));
    EXPECT_EQ(typed("TYPE README.TXT"), "Hello, DOS!\nSecond line.\n");
    EXPECT_EQ(typed("REN *.TXT *.OLD"), "");
    EXPECT_TRUE(fs::exists(share / "WORK/NOTES.OLD") && fs::exists(share / "WORK/README.OLD"));
    EXPECT_FALSE(fs::exists(share / "WORK/NOTES.TXT"));
    EXPECT_EQ(typed("DEL *.OLD"), freecom ? "2 files removed.\n" : "");
    EXPECT_TRUE(fs::is_empty(share / "WORK"));
    EXPECT_EQ(typed("TYPE NOTES.OLD"), freecom                   ? "File not found. - 'NOTES.OLD'\n"
                                       : shell == shell_kind::drdos ? "File not found\n"
                                                                    : "File not found - NOTES.OLD\n");
    EXPECT_EQ(typed("CD .."), "");
    EXPECT_EQ(typed("RD WORK"), "");
    EXPECT_FALSE(fs::exists(share / "WORK"));
    EXPECT_EQ(typed("DEL E:\\MIB3.BIN"), freecom ? "one file removed.\n" : "");
    EXPECT_FALSE(fs::exists(share / "LETTERS/MIB3.BIN"));
    EXPECT_NE(typed("B:HOSTDISK +t").find("###Tracing on"), std::string::npos);
    std::string traced = typed("DIR E:\\");
    EXPECT_NE(traced.find("###FFIRST"), std::string::npos) << traced;
    EXPECT_TRUE(m->watched().violations.empty());
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelEndToEnd, test_support::booted_builds(), test_support::build_name);
// The real kernels over the serial line: BRIDGE -2 on the booted PC's COM2.
INSTANTIATE_TEST_SUITE_P(KernelsSerial, KernelEndToEnd, test_support::booted_serial_builds(),
                         test_support::build_name);
// The first real kernel with BRIDGE -M.
INSTANTIATE_TEST_SUITE_P(KernelsIvshmem, KernelEndToEnd, test_support::booted_ivshmem_builds(),
                         test_support::build_name);

} // namespace
