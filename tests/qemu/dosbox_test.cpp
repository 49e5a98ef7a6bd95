// Debian's DOSBox 0.74 boots the first image of HOSTBRIDGE_DOS_IMAGES (its `boot` command, the
// project's floppy as B:) headless, with its COM2 a null-modem cable over TCP to
// hostbridge-serve. DOSBox is the TCP client and connects once, when it starts: the daemon
// listens first. `transparent:1` sends the line's bytes only: without it DOSBox mixes its
// handshake lines' states into the data. DOSBox has no exit device: the test ends it once DOS
// has written the session's last file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/qemu/pc.h"
#include "tests/support/builds.h"

namespace {

using namespace qemu_tests;

TEST(DosboxEmulated, CarriesASessionOverTcp) {
    std::vector<std::string> images = test_support::dos_images();
    if (images.empty()) GTEST_SKIP() << "no image in HOSTBRIDGE_DOS_IMAGES";
    pc m(images[0]);
    put_file(m.share() / "HOST.TXT", "from the host\r\n");
    m.autoexec({"B:BRIDGE -2", "B:HOSTDISK D:", "ECHO from DOS> D:\\DOS.TXT",
                "COPY D:\\HOST.TXT D:\\BACK.TXT", "ECHO done> D:\\DONE.TXT"});
    int port = free_port();
    hostbridge_serve serve(m.share(), "tcp:" + std::to_string(port), m.temp("trace"));
    std::string conf = "[dosbox]\nmemsize=16\n"
                       "[cpu]\ncycles=max\n"
                       "[mixer]\nnosound=true\n"
                       "[serial]\nserial1=disabled\n";
    conf.append("serial2=nullmodem server:127.0.0.1 port:")
        .append(std::to_string(port))
        .append(" transparent:1\n");
    conf.append("[autoexec]\nmount c ").append(m.temp("").string()).append("\nc:\nboot A.img B.img -l a\n");
    put_file(m.temp("dosbox.conf"), conf);
    // SDL's dummy drivers: no display, no sound device.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    process dosbox({DOSBOX_BINARY, "-conf", m.temp("dosbox.conf").string()}, m.temp("dosbox.out"),
                   m.temp("dosbox.err"));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dosbox.running() && file_text(m.share() / "DONE.TXT") != "done\r\n" &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dosbox.kill(SIGKILL);
    ASSERT_EQ(file_text(m.share() / "DONE.TXT"), "done\r\n")
        << file_text(m.temp("dosbox.out")) << serve.counts();
    EXPECT_EQ(file_text(m.share() / "DOS.TXT"), "from DOS\r\n");
    EXPECT_EQ(file_text(m.share() / "BACK.TXT"), "from the host\r\n");
}

} // namespace
