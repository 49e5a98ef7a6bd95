// The vpc command line, as outside tools use it.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/command.h"
#include "tests/vpc/guest.h"

using namespace vpc_test;

namespace {

using result = test_support::command_result;
using test_support::shell_quote;

result run(const std::vector<std::string>& args, const std::string& input = "") {
    std::string cmd = shell_quote(VPC_BINARY);
    for (const std::string& a : args) cmd.append(" ").append(shell_quote(a));
    return test_support::run_command(cmd, input);
}

} // namespace

TEST(Cli, HelpDescribesEveryOption) {
    result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--share", "--lastdrive", "--fcbs", "--dos", "--keys", "--env", "--native",
                            "--screen", "--trace-host", "--trace-guest", "--codepage", "--read-only",
                            "--version", "-c", "VPC_DOS_DIR", "VPC_NATIVE_DIR", "--timeout", "--boot",
                            "--hdd", "--floppy-b", "--write-images", "--serial"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(Cli, ExitStatusFollowsTheLastProgramAndFailedBuiltins) {
    result r = run({"-c", guest("HELLO") + " 42"});
    EXPECT_EQ(r.out, "Hello! world\nT\n");
    EXPECT_EQ(r.status, 42);
    r = run({"-c", guest("HELLO") + " 7", "-c", "ECHO done"});
    EXPECT_EQ(r.out, "Hello! world\nT\ndone\n");
    EXPECT_EQ(r.status, 7);
    r = run({"-c", guest("HELLO") + " 7", "-c", "NOSUCH"});
    EXPECT_EQ(r.out, "Hello! world\nT\nBad command or file name\n");
    EXPECT_EQ(r.status, 1);
    r = run({"-c", "ECHO one", "-c", "EXIT", "-c", "ECHO two"});
    EXPECT_EQ(r.out, "one\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Cli, DosTakesTheTwoKernels) {
    for (const char* v : {"3.3", "5.0"}) {
        result r = run({"--dos", v, "-c", guest("HELLO") + " 3"});
        EXPECT_EQ(r.status, 3) << v;
        EXPECT_EQ(r.out, "Hello! world\nT\n") << v;
    }
    result r = run({"--dos", "4.0", "-c", "ECHO x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--dos takes 3.3 or 5.0"), std::string::npos) << r.err;
}

TEST(Cli, KeyWaitWithoutKeysEndsTheRun) {
    result r = run({"-c", guest("WAITKEY")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string(vpc::NO_KEY_MESSAGE) + "\n");
    r = run({"--keys", "q\\r", "-c", guest("WAITKEY"), "-c", guest("WAITKEY")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "q\r");
}

TEST(Cli, GuestFaultIsOneLineAndStatusTwo) {
    result r = run({"-c", guest("FAULT") + " u"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("invalid opcode at "), 0u);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(run({"--lastdrive", "B"}).status, 2);
    EXPECT_EQ(run({"--bogus"}).status, 2);
    EXPECT_EQ(run({"--share", "/nonexistent/dir", "-c", "ECHO x"}).status, 2);
}

TEST(Cli, ScreenAndHostOutputAndTrace) {
    scratch_dir share;
    std::string trace = (share.path / "trace.txt").string();
    result r = run({"--share", share.path.string(), "--trace-host", trace, "--screen", "-c", "ECHO abc", "-c",
                    guest("HOSTWRITE") + " 1"});
    EXPECT_EQ(r.status, 0);
    // The guest's output, what it wrote to host id 1, then the screen.
    EXPECT_EQ(r.out, "abc\nto host\nabc\n");
    std::stringstream t;
    t << std::ifstream(trace).rdbuf();
    EXPECT_FALSE(t.str().empty());
}

TEST(Cli, LinesFromStandardInputAfterAPrompt) {
    result r = run({}, "ECHO hi\nexit\nECHO not\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "C:\\>ECHO hi\nhi\nC:\\>exit\n");
}

TEST(Cli, EnvOptionChoosesWhatTheGuestSees) {
    result r = run({"--env", "VPC_CLI_TEST=shown", "-c", guest("GETENV") + " VPC_CLI_TEST"});
    EXPECT_EQ(r.out, "shown");
    EXPECT_EQ(r.status, 0);
    r = run({"-c", guest("GETENV") + " PATH"});
    EXPECT_EQ(r.out, "refused");
    EXPECT_EQ(r.status, 1);
}
