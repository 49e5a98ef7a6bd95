// BRIDGE -P in Debian's qemu-system-i386 with `-netdev user` and an emulated NE2000 (ne2k_isa),
// the real NE2000.COM packet driver loaded from the boot floppy (HOSTBRIDGE_PKTDRV names it; the
// suite is skipped without it), and hostbridge-serve on udp:PORT of the host's loopback, which
// slirp reaches as 10.0.2.2. Every datagram goes to that alias: no other address is used.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/qemu/pc.h"
#include "tests/support/builds.h"

namespace {

using namespace qemu_tests;
using test_support::build;

// A UDP port of the loopback that nothing holds now.
uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class QemuNetEmulated : public ::testing::TestWithParam<build> {
protected:
    void SetUp() override {
        SKIP_UNLESS_KERNEL(GetParam());
        const char* d = std::getenv("HOSTBRIDGE_PKTDRV");
        driver = d ? d : "";
        if (driver.empty() || !fs::exists(fs::path(driver) / "NE2000.COM"))
            GTEST_SKIP() << "no packet driver: HOSTBRIDGE_PKTDRV names the directory of NE2000.COM";
    }
    std::string driver;
};

// NE2000.COM at INT 60h, IRQ 10, port 300h; BRIDGE -P to the daemon's port; 1 MiB written by DOS
// and 1 MiB read by DOS, each checked byte for byte, and timed.
TEST_P(QemuNetEmulated, OneMiBEachWayOverThePacketDriver) {
    pc m(GetParam().image_path());
    std::string big = pattern(BIG_SIZE);
    put_file(m.share() / "HOST.DAT", big);
    put_file(m.share() / "A.TXT", "This file lives on the Unix host\r\n");
    m.put_a("BIGFILE.COM", program("BIGFILE.COM"));
    m.put_a("NE2000.COM", fs::path(driver) / "NE2000.COM");
    uint16_t port = free_udp_port();
    m.autoexec({"A:\\NE2000 0x60 10 0x300", "B:BRIDGE -P:10.0.2.2:" + std::to_string(port), "B:HOSTDISK D:",
                "TYPE D:\\A.TXT", "A:", "A:\\BIGFILE W D:\\DOS.DAT > A:\\W.TXT",
                "A:\\BIGFILE R D:\\HOST.DAT > A:\\R.TXT"});
    hostbridge_serve serve(m.share(), "udp:" + std::to_string(port), m.temp("trace"));
    boot_result r = m.boot({"-netdev", "user,id=n0", "-device", "ne2k_isa,iobase=0x300,irq=10,netdev=n0"}, 240);
    ASSERT_EQ(r.status, 3) << r.console;
    // The port's digits may come with the console's BEL of the next line among them.
    EXPECT_TRUE(contains(r.console, "Host link: packet driver at 60h, NE2000, 10.0.2.15 to 10.0.2.2:")) << r.console;
    EXPECT_TRUE(contains(r.console, "This file lives on the Unix host")) << r.console;
    std::string w = lf(m.get_a("W.TXT")), rd = lf(m.get_a("R.TXT"));
    EXPECT_EQ(untimed(w), WRITTEN);
    EXPECT_EQ(untimed(rd), READ);
    EXPECT_TRUE(file_text(m.share() / "DOS.DAT") == big);
    double up = seconds_of(w), down = seconds_of(rd);
    ASSERT_GT(up, 0);
    ASSERT_GT(down, 0);
    std::printf("packet driver, %s: DOS to host %.0f KiB/s, host to DOS %.0f KiB/s (1 MiB each, %.2f s and %.2f s)\n",
                m.kernel_name().c_str(), BIG_SIZE / 1024.0 / up, BIG_SIZE / 1024.0 / down, up,
                down);
}

INSTANTIATE_TEST_SUITE_P(Kernels, QemuNetEmulated, test_support::qemu_booted_builds(), test_support::build_name);

} // namespace
