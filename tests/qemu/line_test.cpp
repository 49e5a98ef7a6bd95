// The serial line's troubles on a real kernel in QEMU, and its other endpoints: bytes damaged or
// dropped between QEMU and the daemon, the daemon killed in the middle of a copy and a new one
// started, QEMU killed and booted again against the same daemon, and the daemon on a pty and on
// TCP. These run on the first image of HOSTBRIDGE_DOS_IMAGES: the line is BRIDGE's, the same on
// every kernel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/clients/transcripts.h"
#include "tests/qemu/pc.h"
#include "tests/qemu/proxy.h"
#include "tests/support/builds.h"

namespace {

using namespace qemu_tests;

#define NEED_IMAGE(image)                                                                                    \
    std::vector<std::string> images = test_support::dos_images();                                            \
    if (images.empty()) GTEST_SKIP() << "no image in HOSTBRIDGE_DOS_IMAGES";                                 \
    const std::string image = images[0]

// The length of the longest start of `got` that BIGFILE.COM's pattern holds.
size_t pattern_prefix(const std::string& got) {
    std::string want = pattern(got.size());
    size_t n = 0;
    while (n < got.size() && got[n] == want[n]) n++;
    return n;
}

// A copy from D: to D: of a host file of 24 KiB, and the file it gives.
const std::vector<std::string> COPY_SESSION = {"B:BRIDGE -2",
                                               "B:HOSTDISK D:", "COPY D:\\SRC.DAT D:\\DST.DAT"};
std::string copy_source() { return client_transcripts::pseudo_random(24 * 1024, 11); }

struct fault_case {
    const char* name;
    line_fault fault;
};
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }
class QemuLineEmulated : public ::testing::TestWithParam<fault_case> {};

// One byte in 9,001 each way spoiled: BRIDGE sends again where the daemon dropped a frame or
// where a reply did not arrive whole, and the copy arrives intact. The period is above two
// frames of the largest size (4,139 bytes), so a frame sent again after a fault arrives whole; at
// one byte in 4,099 every copy of a 4 KiB read's reply was damaged and the read timed out.
TEST_P(QemuLineEmulated, SpoiledBytesAreSentAgain) {
    NEED_IMAGE(image);
    pc m(image);
    put_file(m.share() / "SRC.DAT", copy_source());
    m.autoexec(COPY_SESSION);
    hostbridge_serve serve(m.share(), "unix:" + m.temp("daemon").string(), m.temp("trace"));
    boot_result r;
    unsigned faults = 0;
    {
        fault_proxy proxy(m.temp("com2"), m.temp("daemon"), GetParam().fault, 9001);
        r = m.boot({"-serial", "unix:" + m.temp("com2").string()}, 120);
        faults = proxy.faults();
    }
    serve.stop();
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_GT(faults, 0u);
    EXPECT_TRUE(file_text(m.share() / "DST.DAT") == copy_source()) << size_of(m.share() / "DST.DAT");
    std::string counts = serve.counts();
    std::printf("%u bytes %s: %s\n", faults, GetParam().name, counts.c_str());
    EXPECT_GT(count_of(counts, "bad_crc") + count_of(counts, "replays"), 0) << counts;
}

INSTANTIATE_TEST_SUITE_P(Faults, QemuLineEmulated,
                         ::testing::Values(fault_case{"damaged", line_fault::damage},
                                           fault_case{"dropped", line_fault::drop}),
                         [](const ::testing::TestParamInfo<fault_case>& i) {
                             return std::string(i.param.name);
                         });

class QemuDaemonEmulated : public ::testing::TestWithParam<host_link> {};

// The daemon killed while DOS writes 1 MiB: BRIDGE gives up after its time-out with "Fileserver
// timeout..." and waits for a key (the test types one each time), the write fails in DOS, the
// host file holds a start of what DOS wrote, and a new daemon on the same socket (and memory
// file), started at the first complaint, serves the next command (QEMU connects again by itself:
// reconnect=1, which the daemon's printed options for the window hold).
TEST_P(QemuDaemonEmulated, KilledInTheMiddleOfACopy) {
    NEED_IMAGE(image);
    pc m(image);
    const host_link& link = GetParam();
    m.put_a("BIGFILE.COM", program("BIGFILE.COM"));
    m.autoexec({std::string("B:BRIDGE ") + link.option, "B:HOSTDISK D:", "A:\\BIGFILE W D:\\BIG.DAT > A:\\W.TXT",
                "ECHO next> D:\\NEXT.TXT"});
    fs::path big = m.share() / "BIG.DAT";
    auto first = std::make_unique<hostbridge_serve>(m.share(), endpoint_of(link, m), m.temp("trace1"));
    std::vector<std::string> devices = devices_of(link, m, *first);
    if (!link.window())
        devices = {"-chardev", "socket,id=com2,path=" + m.temp("com2").string() + ",reconnect=1", "-serial",
                   "chardev:com2"};
    std::unique_ptr<hostbridge_serve> second;
    size_t at_kill = 0, answered = 0;
    const std::string complaint = "Fileserver timeout...";
    boot_result r;
    {
        pause_at_size pause(*first, big, 256 * 1024);
        r = m.boot(devices, 120, [&](process& qemu, const std::string& console) {
            if (first && pause.paused()) {
                at_kill = size_of(big);
                first->kill();
                first.reset();
            }
            size_t complaints = 0;
            for (size_t at = console.find(complaint); at != std::string::npos; at = console.find(complaint, at + 1))
                complaints++;
            if (complaints > answered) {
                if (!second) {
                    second = std::make_unique<hostbridge_serve>(m.share(), endpoint_of(link, m), m.temp("trace2"));
                    // As a user would, the key once QEMU is connected again (it tries every
                    // second): a request BRIDGE sent before would go nowhere and time out too.
                    for (int i = 0; i < 300 && !contains(file_text(m.temp("trace2").string() + ".err"),
                                                         "guest connected");
                         i++)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                qemu.type(" ");
                answered = complaints;
            }
        });
    }
    ASSERT_EQ(r.status, 3) << r.console;
    ASSERT_GT(at_kill, 0u);
    EXPECT_GE(answered, 1u);
    std::string w = lf(m.get_a("W.TXT"));
    EXPECT_TRUE(contains(w, "write: error")) << w;
    std::string host = file_text(big);
    EXPECT_EQ(host.size(), at_kill);
    EXPECT_LT(host.size(), BIG_SIZE);
    EXPECT_EQ(pattern_prefix(host), host.size());
    EXPECT_EQ(file_text(m.share() / "NEXT.TXT"), "next\r\n");
    std::printf("%s: killed at %zu bytes; BRIDGE complained %zu times; W.TXT: %s\n", link.name, at_kill,
                answered, w.c_str());
}

INSTANTIATE_TEST_SUITE_P(Links, QemuDaemonEmulated, ::testing::Values(SERIAL_LINK, WINDOW_LINK),
                         [](const ::testing::TestParamInfo<host_link>& i) { return std::string(i.param.name); });

// QEMU killed in the middle of a write and booted again against the same daemon: the second
// boot's BRIDGE -2 and HOSTDISK work, and the file the first boot held open is closed on the
// host, so DOS deletes it.
TEST(QemuRebootEmulated, ServesTheNextBootAfterQemuWasKilled) {
    NEED_IMAGE(image);
    pc m(image);
    m.put_a("BIGFILE.COM", program("BIGFILE.COM"));
    m.autoexec({"B:BRIDGE -2", "B:HOSTDISK D:", "A:\\BIGFILE W D:\\BIG.DAT > A:\\W.TXT"});
    hostbridge_serve serve(m.share(), "unix:" + m.temp("com2").string(), m.temp("trace"));
    std::vector<std::string> com2 = {"-serial", "unix:" + m.temp("com2").string()};
    boot_result first = m.boot(com2, 120, [&](process& qemu, const std::string&) {
        if (size_of(m.share() / "BIG.DAT") >= 128 * 1024) qemu.kill(SIGKILL);
    });
    EXPECT_EQ(first.status, -1) << first.console;
    ASSERT_GE(size_of(m.share() / "BIG.DAT"), 128 * 1024u);

    m.autoexec({"B:BRIDGE -2", "B:HOSTDISK D:", "DEL D:\\BIG.DAT", "ECHO second> D:\\SECOND.TXT"});
    boot_result second = m.boot(com2, 60);
    ASSERT_EQ(second.status, 3) << second.console;
    EXPECT_EQ(file_text(m.share() / "SECOND.TXT"), "second\r\n");
    EXPECT_FALSE(fs::exists(m.share() / "BIG.DAT"));
    serve.stop();
    EXPECT_EQ(count_of(serve.counts(), "hellos"), 2) << serve.counts();
}

// The daemon's other endpoints with QEMU's matching COM2: a pty that QEMU opens as its serial
// device, and TCP with QEMU as the client.
struct endpoint_case {
    const char* name;
};
void PrintTo(const endpoint_case& c, std::ostream* os) { *os << c.name; }
class QemuEndpointEmulated : public ::testing::TestWithParam<endpoint_case> {};

TEST_P(QemuEndpointEmulated, CarriesASession) {
    NEED_IMAGE(image);
    pc m(image);
    put_file(m.share() / "HOST.TXT", "from the host\r\n");
    m.autoexec(
        {"B:BRIDGE -2", "B:HOSTDISK D:", "COPY D:\\HOST.TXT A:\\HOST.TXT", "ECHO from DOS> D:\\DOS.TXT"});
    std::string name = GetParam().name, endpoint;
    std::vector<std::string> com2;
    int port = free_port();
    if (name == "pty")
        endpoint = "pty";
    else
        endpoint = "tcp:" + std::to_string(port);
    hostbridge_serve serve(m.share(), endpoint, m.temp("trace"));
    if (name == "pty") {
        const std::string prefix = "hostbridge-serve: pty ";
        ASSERT_EQ(serve.ready().rfind(prefix, 0), 0u) << serve.ready();
        com2 = {"-serial", serve.ready().substr(prefix.size())};
    } else {
        com2 = {"-serial", "tcp:127.0.0.1:" + std::to_string(port)};
    }
    boot_result r = m.boot(com2, 60);
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_EQ(m.get_a("HOST.TXT"), "from the host\r\n");
    EXPECT_EQ(file_text(m.share() / "DOS.TXT"), "from DOS\r\n");
}

INSTANTIATE_TEST_SUITE_P(Endpoints, QemuEndpointEmulated,
                         ::testing::Values(endpoint_case{"pty"}, endpoint_case{"tcp"}),
                         [](const ::testing::TestParamInfo<endpoint_case>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
