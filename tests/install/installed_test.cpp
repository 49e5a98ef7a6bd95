// The installation in a scratch prefix (made by the test install.setup), used the way a user
// uses it: the installed vpc over a directory in both builds, its options, its prompt on a
// terminal, the man page and the floppy image.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"

namespace {

namespace fs = std::filesystem;

const fs::path prefix = PREFIX;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct scratch {
    fs::path path;
    scratch() {
        std::string t = (fs::temp_directory_path() / "hostbridge-install-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~scratch() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

using result = test_support::command_result;
std::string quote(const std::string& s) { return test_support::shell_quote(s); }

// Runs `vpc args...` with no VPC_DOS_DIR / VPC_NATIVE_DIR unless `env` sets them.
result run(const fs::path& vpc, const std::vector<std::string>& args, const std::string& env = "") {
    std::string cmd = "env -u VPC_DOS_DIR -u VPC_NATIVE_DIR " + env + " " + quote(vpc.string());
    for (const std::string& a : args) cmd.append(" ").append(quote(a));
    return test_support::run_command(cmd);
}

const fs::path vpc = prefix / "bin" / "vpc";
const std::vector<std::string> mapped = {"-c", "BRIDGE", "-c", "HOSTDISK d:"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Installed, EveryFileIsInItsPlace) {
    for (const char* f :
         {"bin/vpc", "bin/hostbridge-serve", "share/hostbridge/dos/BRIDGE.COM",
          "share/hostbridge/dos/HOSTDISK.COM", "share/hostbridge/dos/ANNEX.COM",
          "share/hostbridge/hostbridge.img", LIBDIR "/hostbridge/bridge.so", LIBDIR "/hostbridge/hostdisk.so",
          LIBDIR "/libhostfs.a", "include/hostbridge/host/hostfs.h", "include/hostbridge/host/file_server.h",
          LIBDIR "/cmake/hostfs/hostfsConfig.cmake", LIBDIR "/cmake/hostfs/hostfsConfigVersion.cmake",
          LIBDIR "/pkgconfig/hostfs.pc", "share/man/man1/vpc.1.gz", "share/man/man1/hostbridge-serve.1.gz"})
        EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;
    EXPECT_EQ(slurp(prefix / "share/hostbridge/dos/ANNEX.COM"),
              slurp(prefix / "share/hostbridge/dos/HOSTDISK.COM"));
}

TEST(Installed, VpcTakesTheProgramsFromBesideItselfWhereverItIs) {
    std::string dirs = "DOS programs: " + (prefix / "share/hostbridge/dos").string() +
                       "\nnative modules: " + (prefix / LIBDIR / "hostbridge").string() + "\n";
    result r = run(vpc, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vpc (hostbridge) " VERSION "\n" + dirs);

    // Moved elsewhere, the installation still works from its new place.
    scratch moved;
    fs::copy(prefix, moved.path / "p", fs::copy_options::recursive);
    fs::path moved_vpc = moved.path / "p/bin/vpc";
    r = run(moved_vpc, {"--version"});
    EXPECT_EQ(r.out.find(prefix.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DOS programs: " + (moved.path / "p/share/hostbridge/dos").string() + "\n"),
              std::string::npos)
        << r.out;
    spit(moved.path / "NOTE.TXT", "moved\r\n");
    for (bool native : {false, true}) {
        std::vector<std::string> a = {"--share", moved.path.string(), "-c", "BRIDGE",
                                      "-c",      "HOSTDISK d:",       "-c", "TYPE D:\\NOTE.TXT"};
        if (native) a.push_back("--native");
        r = run(moved_vpc, a);
        EXPECT_EQ(r.status, 0) << native << r.err;
        EXPECT_NE(r.out.find("moved\n"), std::string::npos) << native << r.out;
    }

    // The environment still overrides.
    r = run(vpc, {"--version"}, "VPC_DOS_DIR=/opt/dos VPC_NATIVE_DIR=/opt/native");
    EXPECT_EQ(r.out, "vpc (hostbridge) " VERSION "\nDOS programs: /opt/dos\nnative modules: /opt/native\n");
}

class Session : public testing::TestWithParam<bool> {
protected:
    scratch share;
    std::vector<std::string> args(const std::vector<std::string>& lines) {
        std::vector<std::string> a = {"--share", share.path.string()};
        if (GetParam()) a.push_back("--native");
        return a + mapped + lines;
    }
    // Every name below the share with its contents (files) or "/" (directories) and its mode.
    std::map<std::string, std::string> tree() {
        std::map<std::string, std::string> t;
        for (const auto& e : fs::recursive_directory_iterator(share.path)) {
            std::string what = e.is_directory() ? "/" : slurp(e.path());
            t[fs::relative(e.path(), share.path).string()] =
                what + " " + std::to_string(int(e.status().permissions()));
        }
        return t;
    }
};

TEST_P(Session, DirAndCopyBothWays) {
    spit(share.path / "IN.TXT", "from the host\r\n");
    fs::create_directory(share.path / "SUB");
    result r = run(vpc, args({"-c", "DIR D:\\", "-c", "COPY D:\\IN.TXT D:\\SUB\\OUT.TXT", "-c",
                              "COPY D:\\SUB\\OUT.TXT D:\\BACK.TXT"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("IN +TXT +15 "))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("SUB +<DIR>"))) << r.out;
    EXPECT_EQ(slurp(share.path / "SUB/OUT.TXT"), "from the host\r\n");
    EXPECT_EQ(slurp(share.path / "BACK.TXT"), "from the host\r\n");
}

TEST_P(Session, ReadOnlyRefusesEveryChangeAndStillReads) {
    spit(share.path / "IN.TXT", "kept\r\n");
    fs::create_directory(share.path / "SUB");
    auto before = tree();
    scratch tmp;
    std::string trace = (tmp.path / "trace").string();
    // Each change gets error 5 from the host; the shell says what DOS's command processor says.
    struct {
        const char* line;
        const char* says;
    } cases[] = {
        {"COPY D:\\IN.TXT D:\\NEW.TXT", "Access denied"},
        {"COPY D:\\IN.TXT D:\\SUB", "Access denied"},
        {"DEL D:\\IN.TXT", "Access denied"},
        {"ATTRIB +R D:\\IN.TXT", "Access denied"},
        {"MD D:\\NEWDIR", "Unable to create directory"},
        {"RD D:\\SUB", "Invalid path, not directory,"},
        {"REN D:\\IN.TXT OUT.TXT", "Duplicate file name or File not found"},
    };
    for (const auto& c : cases) {
        result r =
            run(vpc, std::vector<std::string>{"--read-only", "--trace-host", trace} + args({"-c", c.line}));
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.line << "\n" << r.out;
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_NE(slurp(trace).find("-> error 5 "), std::string::npos) << c.line;
        EXPECT_EQ(tree(), before) << c.line;
    }
    result r = run(vpc, std::vector<std::string>{"--read-only"} + args({"-c", "TYPE D:\\IN.TXT"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("kept\n"), std::string::npos) << r.out;
    // Without the option the same change goes through.
    r = run(vpc, args({"-c", "MD D:\\NEWDIR"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::is_directory(share.path / "NEWDIR"));
}

TEST_P(Session, ProgramAndArgumentsAfterTheOptionsAreOneMoreLine) {
    spit(share.path / "A.TXT", "a\r\n");
    // The options end at the program: what follows is its command tail.
    result r = run(vpc, args({"DIR", "D:\\", "/W"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("A\\.TXT|A +TXT"))) << r.out;
    r = run(vpc, {"ECHO", "--native", "-c", "x"});
    EXPECT_EQ(r.out, "--native -c x\n");
    r = run(vpc, {"--", "ECHO", "-c"});
    EXPECT_EQ(r.out, "-c\n");
    // The program's return code is vpc's exit status.
    r = run(vpc, args({"HOSTDISK", "HELP"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: hostdisk"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Builds, Session, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "native" : "emulated";
                         });

// On a terminal the prompt edits the line and recalls earlier ones.
TEST(Installed, TerminalPromptHasLineEditingAndHistory) {
    scratch share;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("TERM", "vt100", 1);
        unsetenv("VPC_DOS_DIR");
        unsetenv("VPC_NATIVE_DIR");
        setenv("HOME", share.path.c_str(), 1); // no ~/.editrc of the user's
        execl(vpc.c_str(), "vpc", "--share", share.path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) n++;
        return n;
    };
    // Reads until `s` has appeared `n` times (or 10 s passed).
    auto read_until = [&](const std::string& s, size_t n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (count(s) < n && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[1024];
            ssize_t got = read(master, buf, sizeof buf);
            if (got <= 0) break;
            out.append(buf, size_t(got));
        }
        return count(s) == n;
    };
    auto type = [&](const std::string& keys) {
        return write(master, keys.data(), keys.size()) == ssize_t(keys.size());
    };
    // An output line of ECHO, as the terminal shows it: not the echo of the typed line.
    const std::string one = "\none\r\n";
    EXPECT_TRUE(read_until("C:\\>", 1)) << out;
    EXPECT_TRUE(type("ECHO one\r") && read_until(one, 1)) << out;
    EXPECT_TRUE(type("\x1b[A\r") && read_until(one, 2)) << out;                 // up: the line before, again
    EXPECT_TRUE(type("ECHO xy\x1b[DZ\r") && read_until("\nxZy\r\n", 1)) << out; // left, then a letter
    EXPECT_TRUE(type("EXIT\r"));
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(count(one), 2u) << out;
}

// Each program's man page names every option its --help names, the installed program's.
TEST(Installed, ManPageDescribesEveryOption) {
    struct {
        const char* program;
        std::size_t options; // at least this many in --help
    } pages[] = {{"vpc", 12}, {"hostbridge-serve", 5}};
    for (const auto& p : pages) {
        scratch tmp;
        std::string man = "share/man/man1/" + std::string(p.program) + ".1.gz";
        ASSERT_EQ(std::system(("gzip -dc " + quote((prefix / man).string()) + " >" +
                               quote((tmp.path / "page").string()))
                                  .c_str()),
                  0)
            << man;
        std::string page = slurp(tmp.path / "page");
        result help = run(prefix / "bin" / p.program, {"--help"});
        EXPECT_EQ(help.status, 0) << p.program << ": " << help.err;
        std::set<std::string> options;
        std::regex option("(^|[ \\[])(--?[a-z][a-z-]*)");
        for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option);
             it != std::sregex_iterator(); ++it)
            options.insert((*it)[2]);
        EXPECT_GE(options.size(), p.options) << p.program;
        for (std::string o : options) {
            std::string escaped;
            for (char c : o) escaped += c == '-' ? "\\-" : std::string(1, c);
            EXPECT_NE(page.find(escaped), std::string::npos) << p.program << " " << o;
        }
        EXPECT_NE(page.find("hostbridge " VERSION), std::string::npos) << p.program;
    }
}

// The floppy: 1.44 MB of FAT12 with the installed programs and a README.TXT in DOS line ends.
TEST(Installed, FloppyImageHoldsTheProgramsAndAReadme) {
    fs::path img = prefix / "share/hostbridge/hostbridge.img";
    EXPECT_EQ(fs::file_size(img), 1474560u);
    EXPECT_EQ(slurp(img).substr(54, 8), "FAT12   ");
    scratch out;
    for (const char* f : {"BRIDGE.COM", "HOSTDISK.COM", "ANNEX.COM", "README.TXT"}) {
        std::string cmd = std::string(MCOPY) + " -n -i " + quote(img.string()) + " ::" + f + " " +
                          quote((out.path / f).string());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << f;
    }
    for (const char* f : {"BRIDGE.COM", "HOSTDISK.COM", "ANNEX.COM"})
        EXPECT_EQ(slurp(out.path / f), slurp(prefix / "share/hostbridge/dos" / f)) << f;
    std::string readme = slurp(out.path / "README.TXT");
    EXPECT_NE(readme.find("HOSTDISK"), std::string::npos);
    EXPECT_EQ(std::regex_search(readme, std::regex("[^\r]\n")), false) << "a bare LF";
    EXPECT_EQ(readme.substr(readme.size() - 2), "\r\n");
}

} // namespace
