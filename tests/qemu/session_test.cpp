// The real DOS kernels of HOSTBRIDGE_DOS_IMAGES booted in Debian's qemu-system-i386, BRIDGE on
// each of its host links with hostbridge-serve on the host end: the PC's COM2 (BRIDGE -2), and the
// shared window, an ivshmem-plain device on the daemon's memory file that BRIDGE -M moves below
// 1 MiB, with an isa-debugcon doorbell. Each test boots a copy of the image whose start-up batch
// file runs the session and ends QEMU (QEXIT.COM), then reads what DOS left on its A: and in the
// daemon's directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/clients/transcripts.h"
#include "tests/qemu/pc.h"
#include "tests/support/builds.h"
#include "tests/support/command.h"

namespace {

using namespace qemu_tests;
using test_support::build;

fs::path client(const std::string& name) { return fs::path(CLIENT_DIR) / name; }

// The README's demo session, as run-demo types it into the virtual PC.
std::vector<std::string> demo_lines() {
    std::string script = file_text(fs::path(SOURCE_DIR) / "run-demo"), body;
    size_t at = script.find("<<'DOS'\n");
    body = script.substr(at + 8, script.find("\nDOS\n", at) - at - 8);
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}
// The same session on a booted kernel: the programs from B:, BRIDGE on the link.
std::vector<std::string> on_link(const std::vector<std::string>& lines, const host_link& link) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l == "BRIDGE")
            out.push_back(std::string("B:BRIDGE ") + link.option);
        else if (l.rfind("HOSTDISK", 0) == 0)
            out.push_back("B:" + l);
        else
            out.push_back(l);
    }
    return out;
}

// Every file under `dir` with its bytes, "/" after a directory, in name order.
std::string tree_with_contents(const fs::path& dir) {
    std::string s;
    std::istringstream names(client_transcripts::host_tree(dir));
    for (std::string n; std::getline(names, n);) {
        s += n + "\n";
        if (n.back() != '/') s += file_text(dir / n) + "\n";
    }
    return s;
}

// What a figure is written as: bench/ reads FIGURES_DIR/LINK-WHAT-IMAGE.txt, "key value" lines.
void write_figures(const pc& m, const host_link& link, const std::string& what, const std::string& lines) {
    std::ofstream(fs::path(FIGURES_DIR) / (std::string(link.name) + "-" + what + "-" + m.image_name() + ".txt"))
        << "kernel " << m.kernel_name() << "\n" << lines;
}

class QemuEmulated : public ::testing::TestWithParam<std::tuple<build, host_link>> {
protected:
    void SetUp() override { SKIP_UNLESS_KERNEL(std::get<0>(GetParam())); }
    std::string image() const { return std::get<0>(GetParam()).image_path(); }
    const host_link& link() const { return std::get<1>(GetParam()); }
};

// BRIDGE and HOSTDISK from B:, the README's demo session on D: and E: (its host tree then as the
// virtual PC leaves it over the window), 1 MiB written by DOS and 1 MiB read by DOS, each checked
// byte for byte (on the host, and by BIGFILE.COM) and timed; then D: is remote to INT 21h AX=4409h
// where the kernel's own A: is not (tests/boot's REMOTE.COM), and BRIDGE -U removes BRIDGE.
TEST_P(QemuEmulated, DemoSessionAndOneMiBEachWay) {
    pc m(image());
    fs::copy(fs::path(SOURCE_DIR) / "demo", m.share(), fs::copy_options::recursive);
    std::string big = pattern(BIG_SIZE);
    put_file(m.share() / "HOST.DAT", big);
    m.put_a("BIGFILE.COM", program("BIGFILE.COM"));
    m.put_a("REMOTE.COM", fs::path(BOOT_PROGRAM_DIR) / "REMOTE.COM");
    std::vector<std::string> lines = on_link(demo_lines(), link());
    // The session ends with BRIDGE's trace on (HOSTDISK +t), which writes on the screen: off for the
    // transfers, so that their times are the link's.
    for (const char* l : {"A:", "B:HOSTDISK -t", "A:\\BIGFILE W D:\\DOS.DAT > A:\\W.TXT",
                          "A:\\BIGFILE R D:\\HOST.DAT > A:\\R.TXT", "A:\\REMOTE > A:\\REMOTE.TXT", "B:BRIDGE -U",
                          "DIR D:\\"})
        lines.push_back(l);
    m.autoexec(lines);
    hostbridge_serve serve(m.share(), endpoint_of(link(), m), m.temp("trace"));
    // About 45 s over COM2 with the other tests beside it, most of it the read of 1 MiB.
    boot_result r = m.boot(devices_of(link(), m, serve), 240);
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_TRUE(contains(r.console, "Redirector Installed")) << r.console;
    EXPECT_EQ(contains(r.console, "Host window: "), link().window()) << r.console;
    EXPECT_TRUE(contains(r.console, "This file lives on the Unix host")) << r.console;

    std::string w = lf(m.get_a("W.TXT")), rd = lf(m.get_a("R.TXT"));
    EXPECT_EQ(untimed(w), WRITTEN);
    EXPECT_EQ(untimed(rd), READ);
    EXPECT_TRUE(file_text(m.share() / "DOS.DAT") == big);
    double up = seconds_of(w), down = seconds_of(rd);
    ASSERT_GT(up, 0);
    ASSERT_GT(down, 0);
    std::printf("%s, %s: DOS to host %.0f KiB/s, host to DOS %.0f KiB/s (1 MiB each, %.3f s and %.3f s)\n",
                link().name, m.kernel_name().c_str(), BIG_SIZE / 1024.0 / up, BIG_SIZE / 1024.0 / down, up, down);
    // For the benchmarks: bytes per second each way.
    write_figures(m, link(), "throughput",
                  "dos_to_host_bytes_per_second " + std::to_string(long(BIG_SIZE / up)) +
                      "\nhost_to_dos_bytes_per_second " + std::to_string(long(BIG_SIZE / down)) + "\n");
    for (const char* f : {"DOS.DAT", "HOST.DAT"}) fs::remove(m.share() / f);

    std::string remote = lf(m.get_a("REMOTE.TXT"));
    EXPECT_TRUE(contains(remote, "4409h on A: ok\nA: attributes=")) << remote;
    EXPECT_TRUE(contains(remote, "4409h on D: ok\nD: attributes=")) << remote;
    size_t a = remote.find("A: attributes="), d = remote.find("D: attributes=");
    if (a != std::string::npos && d != std::string::npos) {
        EXPECT_EQ(std::stoul(remote.substr(a + 14, 4), nullptr, 16) & 0x1000, 0u) << remote;
        EXPECT_EQ(std::stoul(remote.substr(d + 14, 4), nullptr, 16) & 0x1000, 0x1000u) << remote;
    }
    EXPECT_EQ(m.shown(r.console, "B:BRIDGE -U"), "Redirector Removed\n") << r.console;
    EXPECT_TRUE(contains(shown(r.console, m.prompt(), "DIR D:\\"), "Invalid drive")) << r.console;

    // The same session in the virtual PC over the window leaves the same host tree.
    fs::path model = m.temp("model");
    fs::copy(fs::path(SOURCE_DIR) / "demo", model, fs::copy_options::recursive);
    std::string input;
    for (const std::string& l : demo_lines()) input += l + "\n";
    test_support::command_result v = test_support::run_command(
        test_support::shell_quote(VPC_BINARY) + " --share " + test_support::shell_quote(model.string()),
        input);
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(tree_with_contents(m.share()), tree_with_contents(model));
}

// For the benchmarks only (tools/bench.py runs it; the test run leaves it out for its time): a
// COPY of 1 MiB from D: to D:, timed between two readings of the guest's clock.
TEST_P(QemuEmulated, DISABLED_CopyOfOneMiBTimed) {
    pc m(image());
    std::string big = pattern(BIG_SIZE);
    put_file(m.share() / "HOST.DAT", big);
    m.put_a("BIGFILE.COM", program("BIGFILE.COM"));
    m.autoexec({std::string("B:BRIDGE ") + link().option, "B:HOSTDISK D:", "A:\\BIGFILE T > A:\\T0.TXT",
                "COPY D:\\HOST.DAT D:\\COPY.DAT", "A:\\BIGFILE T > A:\\T1.TXT"});
    hostbridge_serve serve(m.share(), endpoint_of(link(), m), m.temp("trace"));
    boot_result r = m.boot(devices_of(link(), m, serve), 240);
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_TRUE(file_text(m.share() / "COPY.DAT") == big);
    double copy = seconds_between(m.get_a("T0.TXT"), m.get_a("T1.TXT"));
    ASSERT_GT(copy, 0);
    std::printf("%s, %s: COPY D: to D: %.0f KiB/s (1 MiB, %.3f s)\n", link().name, m.kernel_name().c_str(),
                BIG_SIZE / 1024.0 / copy, copy);
    write_figures(m, link(), "copy", "copy_bytes_per_second " + std::to_string(long(BIG_SIZE / copy)) + "\n");
}

// The client programs that run in one process (tests/clients), from A: on D: over COM2, each in
// a boot of its own so that each finds D: empty; their transcripts are the virtual PC's kernels'.
struct client_case {
    const char* program;
    const char* tail;
};
const client_case CLIENTS[] = {
    {"STDIO.COM", " one  two"}, {"SEEKEND.COM", ""}, {"FILEOPS.COM", ""}, {"DEVICES.COM", ""}};

void PrintTo(const client_case& c, std::ostream* os) { *os << c.program; }
class QemuClientsEmulated : public ::testing::TestWithParam<std::tuple<build, client_case, host_link>> {};

TEST_P(QemuClientsEmulated, RunsOnDriveD) {
    const build& b = std::get<0>(GetParam());
    const client_case& c = std::get<1>(GetParam());
    const host_link& link = std::get<2>(GetParam());
    SKIP_UNLESS_KERNEL(b);
    pc m(b.image_path());
    if (std::string(c.program) == "DEVICES.COM" && !m.freedos())
        GTEST_SKIP() << m.kernel_name() << "'s 4400h and 4409h answers for D: are not measured";
    m.put_a(c.program, client(c.program));
    // Its output from the console: a redirection would take one of the kernel's file table entries
    // and a handle, which the transcripts count.
    std::string run = std::string("A:\\") + c.program + c.tail;
    m.autoexec({std::string("B:BRIDGE ") + link.option, "B:HOSTDISK D:", run});
    hostbridge_serve serve(m.share(), endpoint_of(link, m), m.temp("trace"));
    boot_result r = m.boot(devices_of(link, m, serve), 60);
    ASSERT_EQ(r.status, 3) << r.console;
    std::string out = m.shown(r.console, run);
    using namespace client_transcripts;
    const fs::path& share = m.share();
    std::string name = c.program;
    if (name == "STDIO.COM") {
        EXPECT_EQ(out, stdio_transcript());
        expect_stdio_files(share);
    } else if (name == "SEEKEND.COM") {
        EXPECT_EQ(out, SEEKEND_TRANSCRIPT);
        EXPECT_EQ(host_file(share, "SHARED.DAT"), SEEKEND_FILE);
    } else if (name == "FILEOPS.COM") {
        EXPECT_EQ(out, kernel_fileops_transcript(m.freedos()));
        expect_fileops_files(share);
    } else {
        EXPECT_EQ(out.substr(0, out.find("D:\\DEV\\CON.DAT")), DEVICE_NAMES);
        // FreeDOS 2046 gives only the flags' low byte for 4400h of a file (tests/clients).
        std::string ioctl = DEVICE_IOCTL;
        if (test_support::freedos_build(r.console) >= 2046) ioctl.replace(ioctl.find("=C043"), 5, "=0043");
        EXPECT_TRUE(contains(out, ioctl)) << out;
        EXPECT_EQ(host_tree(share), "DEV/\nDEV/FILE.TXT\n");
    }
}

std::string client_name(const ::testing::TestParamInfo<std::tuple<build, client_case, host_link>>& i) {
    std::string p = std::get<1>(i.param).program;
    return "kernel" + std::to_string(std::get<0>(i.param).image + 1) + "_" + p.substr(0, p.find('.')) + "_" +
           std::get<2>(i.param).name;
}

const host_link LINKS[] = {SERIAL_LINK, WINDOW_LINK};

INSTANTIATE_TEST_SUITE_P(Kernels, QemuEmulated,
                         ::testing::Combine(test_support::qemu_booted_builds(), ::testing::ValuesIn(LINKS)),
                         [](const ::testing::TestParamInfo<std::tuple<build, host_link>>& i) {
                             return test_support::build_name(::testing::TestParamInfo<build>(
                                        std::get<0>(i.param), i.index)) +
                                    "_" + std::get<1>(i.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(Kernels, QemuClientsEmulated,
                         ::testing::Combine(test_support::qemu_booted_builds(), ::testing::ValuesIn(CLIENTS),
                                            ::testing::ValuesIn(LINKS)),
                         client_name);

} // namespace
