// BRIDGE in upper memory: the FreeDOS floppy whose CONFIG.SYS loads JEMMEX (DOS=HIGH,UMB), named
// by HOSTBRIDGE_UMB_IMAGE, booted in QEMU, whose protected mode JEMMEX needs to run DOS in V86
// mode. Over COM2 with hostbridge-serve, as the window cannot work in QEMU. Without the image the
// test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/qemu/pc.h"

namespace {

using namespace qemu_tests;

std::string umb_image() {
    const char* env = std::getenv("HOSTBRIDGE_UMB_IMAGE");
    std::string image = env && *env ? env : UMB_IMAGE;
    return image.empty() || !fs::exists(image) ? "" : image;
}

// MEM /C's line of a module: its name, then its bytes in all, in conventional and in upper memory
// ("BRIDGE  22,672 (22K)  0 (0K)  22,672 (22K)", the kilobytes left out); empty when MEM names
// no such module. "Free" is the line of the free memory.
std::vector<std::string> mem_line(const std::string& report, const std::string& name) {
    std::istringstream lines(report);
    for (std::string l; std::getline(lines, l);) {
        std::istringstream words(l);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            if (x[0] != '(') w.push_back(x);
        if (w.size() == 4 && w[0] == name) return w;
    }
    return {};
}

// The number of MEM's "22,528" or "22528".
long mem_number(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    return digits.empty() ? -1 : std::stol(digits);
}

// One boot: LH B:BRIDGE -2 puts BRIDGE in upper memory, as MEM /C reports, and D: works there;
// BRIDGE -U then frees the upper memory block, MEM /C names BRIDGE no more, and D: is no drive.
TEST(QemuUmbEmulated, BridgeLoadedHighWorksAndIsRemoved) {
    std::string image = umb_image();
    if (image.empty()) GTEST_SKIP() << "no HOSTBRIDGE_UMB_IMAGE (a FreeDOS floppy that loads JEMMEX)";
    pc m(image);
    put_file(m.share() / "A.TXT", "from the host\r\n");
    m.autoexec({"LH B:BRIDGE -2", "B:HOSTDISK D:", "MEM /C > A:\\MEM1.TXT", "TYPE D:\\A.TXT",
                "COPY A:\\QEXIT.COM D:\\Q.COM", "B:BRIDGE -U", "MEM /C > A:\\MEM2.TXT", "DIR D:\\"});
    hostbridge_serve serve(m.share(), "unix:" + m.temp("com2").string(), m.temp("trace"));
    boot_result r = m.boot({"-serial", "unix:" + m.temp("com2").string()}, 120);
    ASSERT_EQ(r.status, 3) << r.console;
    std::string before = lf(m.get_a("MEM1.TXT")), after = lf(m.get_a("MEM2.TXT"));
    const std::string p = m.prompt();

    // MEM /C: BRIDGE's bytes, all of them in upper memory.
    std::vector<std::string> bridge = mem_line(before, "BRIDGE");
    ASSERT_GE(bridge.size(), 4u) << before;
    long total = mem_number(bridge[1]), conventional = mem_number(bridge[2]), upper = mem_number(bridge[3]);
    std::printf("MEM /C: BRIDGE %ld bytes, %ld conventional, %ld upper\n", total, conventional, upper);
    EXPECT_GT(total, 20000) << before;
    EXPECT_EQ(conventional, 0) << before;
    EXPECT_EQ(upper, total) << before;
    EXPECT_TRUE(contains(shown(r.console, p, "TYPE D:\\A.TXT"), "from the host")) << r.console;
    EXPECT_EQ(file_text(m.share() / "Q.COM"), m.get_a("QEXIT.COM"));

    EXPECT_TRUE(contains(shown(r.console, p, "B:BRIDGE -U"), "Redirector Removed")) << r.console;
    EXPECT_TRUE(mem_line(after, "BRIDGE").empty()) << after;
    // Its upper memory is free again.
    std::vector<std::string> free_before = mem_line(before, "Free"), free_after = mem_line(after, "Free");
    ASSERT_EQ(free_before.size(), 4u) << before;
    ASSERT_EQ(free_after.size(), 4u) << after;
    long upper_before = mem_number(free_before[3]), upper_after = mem_number(free_after[3]);
    std::printf("MEM /C: upper memory free %ld bytes with BRIDGE, %ld after BRIDGE -U\n", upper_before, upper_after);
    EXPECT_GE(upper_after, upper_before + total) << after;
    EXPECT_TRUE(contains(shown(r.console, p, "DIR D:\\"), "Invalid drive")) << r.console;
}

} // namespace
