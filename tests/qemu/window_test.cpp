// BRIDGE -M in Debian's QEMU beyond the sessions every kernel runs (session_test.cpp): the Q35
// chipset with network cards' boot ROMs in the upper memory area, JEMMEX running DOS in V86 mode
// with the window's segment excluded from its upper memory and not, each refusal with nothing left resident, and a reset of
// the PC from QEMU's monitor in the middle of a write. On the first image of
// HOSTBRIDGE_DOS_IMAGES (JEMMEX's on HOSTBRIDGE_UMB_IMAGE): the window is BRIDGE's and the PC's,
// the same on every kernel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/qemu/pc.h"
#include "tests/support/builds.h"

namespace {

using namespace qemu_tests;

#define NEED_IMAGE(image)                                                                                    \
    std::vector<std::string> images = test_support::dos_images();                                            \
    if (images.empty()) GTEST_SKIP() << "no image in HOSTBRIDGE_DOS_IMAGES";                                 \
    const std::string image = images[0]

const char* const NOT_INSTALLED = "Run the BRIDGE program before HOSTDISK";

// Without the blank line the shell may print after a program.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The segment of BRIDGE's "Host window: SSSSh, PCI ..." line; 0 without.
unsigned window_segment(const std::string& console) {
    std::smatch m;
    return std::regex_search(console, m, std::regex("Host window: ([0-9A-F]{4})h, PCI ")) ? std::stoul(m[1], nullptr, 16)
                                                                                          : 0;
}

// The option ROMs ROMS.COM listed: segment and paragraphs.
std::vector<std::pair<unsigned, unsigned>> roms_of(const std::string& listing) {
    std::vector<std::pair<unsigned, unsigned>> out;
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, std::regex("^rom ([0-9A-F]{4}) paragraphs ([0-9A-F]{4})")))
            out.emplace_back(std::stoul(m[1], nullptr, 16), std::stoul(m[2], nullptr, 16));
    }
    return out;
}
bool overlaps(std::pair<unsigned, unsigned> rom, unsigned seg, unsigned paragraphs) {
    return rom.first < seg + paragraphs && seg < rom.first + rom.second;
}

// The Q35 chipset (its PAM registers at 90h) with four e1000 cards, whose boot ROMs with QEMU's
// kvmvapic ROM reach past D000h: BRIDGE -M:C000 is refused (the VGA ROM) and leaves nothing
// resident, and BRIDGE -M then picks a segment clear of every ROM, where D: works.
TEST(QemuWindowEmulated, Q35AroundNetworkCardRoms) {
    NEED_IMAGE(image);
    pc m(image);
    m.options.machine = "q35";
    m.options.e1000_nics = 4;
    put_file(m.share() / "HOST.TXT", "from the host\r\n");
    m.put_a("ROMS.COM", program("ROMS.COM"));
    m.autoexec({"A:\\ROMS > A:\\ROMS.TXT", "B:BRIDGE -M:C000", "B:HOSTDISK E:", "B:BRIDGE -M", "B:HOSTDISK D:",
                "COPY D:\\HOST.TXT A:\\HOST.TXT", "ECHO from DOS> D:\\DOS.TXT"});
    hostbridge_serve serve(m.share(), endpoint_of(WINDOW_LINK, m), m.temp("trace"));
    boot_result r = m.boot(devices_of(WINDOW_LINK, m, serve), 60);
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_EQ(trimmed(m.shown(r.console, "B:BRIDGE -M:C000")), "Segment C000h is not free for the host window\nInstallation failed");
    EXPECT_TRUE(contains(m.shown(r.console, "B:HOSTDISK E:"), NOT_INSTALLED)) << r.console;
    unsigned seg = window_segment(m.shown(r.console, "B:BRIDGE -M"));
    ASSERT_NE(seg, 0u) << r.console;
    std::vector<std::pair<unsigned, unsigned>> roms = roms_of(lf(m.get_a("ROMS.TXT")));
    bool rom_at_d000 = false;
    for (const auto& rom : roms) {
        EXPECT_FALSE(overlaps(rom, seg, 0x400)) << std::hex << "window " << seg << ", ROM " << rom.first;
        rom_at_d000 = rom_at_d000 || overlaps(rom, 0xD000, 0x400);
    }
    EXPECT_TRUE(rom_at_d000) << "no ROM reaches D000h: the choice is not tested";
    EXPECT_EQ(m.get_a("HOST.TXT"), "from the host\r\n");
    EXPECT_EQ(file_text(m.share() / "DOS.TXT"), "from DOS\r\n");
    std::printf("window at %04Xh beside %zu ROMs\n", seg, roms.size());
}

// BRIDGE -M where it cannot work: its complaint and "Installation failed", and HOSTDISK then
// finds no BRIDGE.
struct refusal_case {
    const char* name;
    const char* complaint;
};
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }
class QemuWindowRefusalEmulated : public ::testing::TestWithParam<refusal_case> {};

TEST_P(QemuWindowRefusalEmulated, LeavesNothingResident) {
    NEED_IMAGE(image);
    pc m(image);
    std::string name = GetParam().name;
    std::string memory = "memory-backend-file,id=hb,share=on,mem-path=" + m.temp("window.mem").string();
    std::vector<std::string> devices;
    if (name == "small_memory")
        devices = {"-object", memory + ",size=4K", "-device", "ivshmem-plain,memdev=hb"};
    else if (name == "no_daemon") // the doorbell's bytes go nowhere
        devices = {"-object", memory + ",size=16K", "-device", "ivshmem-plain,memdev=hb", "-chardev", "null,id=hbdb",
                   "-device", "isa-debugcon,iobase=0xfce0,chardev=hbdb"};
    m.autoexec({"B:BRIDGE -M", "B:HOSTDISK D:"});
    boot_result r = m.boot(devices, 60);
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_EQ(trimmed(m.shown(r.console, "B:BRIDGE -M")), std::string(GetParam().complaint) + "\nInstallation failed");
    EXPECT_TRUE(contains(m.shown(r.console, "B:HOSTDISK D:"), NOT_INSTALLED)) << r.console;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QemuWindowRefusalEmulated,
    ::testing::Values(refusal_case{"no_device", "No ivshmem PCI device for the host window"},
                      refusal_case{"small_memory", "Host window memory of 4 KiB: 8 to 64 KiB needed"},
                      refusal_case{"no_daemon", "No answer from the host at D000h: exclude D000-D3FF from upper memory"}),
    [](const ::testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

// JEMMEX (DOS=HIGH,UMB, upper memory blocks) with the window's segment excluded from them
// (X=D000-D3FF on its line in CONFIG.SYS): BRIDGE -M:D000 installs and D: works, under DOS in V86
// mode. Without the exclusion JEMMEX maps upper memory over D000h, the window's stores miss the
// device, and BRIDGE -M says so and stays out of memory. The floppy of HOSTBRIDGE_UMB_IMAGE
// carries JEMMEX.EXE.
class QemuJemmexEmulated : public ::testing::TestWithParam<bool> {};

TEST_P(QemuJemmexEmulated, WindowSegmentExcluded) {
    const char* image = std::getenv("HOSTBRIDGE_UMB_IMAGE");
    if (!image || !*image) GTEST_SKIP() << "no HOSTBRIDGE_UMB_IMAGE (a floppy with JEMMEX.EXE in CONFIG.SYS)";
    bool excluded = GetParam();
    pc m(image);
    if (excluded) {
        std::string config = m.get_a("CONFIG.SYS");
        const std::string jemmex = "JEMMEX.EXE NOEMS";
        size_t at = config.find(jemmex);
        ASSERT_NE(at, std::string::npos) << config;
        config.insert(at + jemmex.size(), " X=D000-D3FF");
        put_file(m.temp("CONFIG.SYS"), config);
        m.put_a("CONFIG.SYS", m.temp("CONFIG.SYS"));
    }
    put_file(m.share() / "HOST.TXT", "from the host\r\n");
    std::string bridge = excluded ? "B:BRIDGE -M:D000" : "B:BRIDGE -M";
    m.autoexec({bridge, "B:HOSTDISK D:", "COPY D:\\HOST.TXT A:\\HOST.TXT", "ECHO from DOS> D:\\DOS.TXT", "DIR D:\\"});
    hostbridge_serve serve(m.share(), endpoint_of(WINDOW_LINK, m), m.temp("trace"));
    boot_result r = m.boot(devices_of(WINDOW_LINK, m, serve), 90);
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_TRUE(contains(r.console, "JemmEx")) << r.console;
    if (!excluded) {
        EXPECT_EQ(trimmed(m.shown(r.console, bridge)),
                  "No answer from the host at D000h: exclude D000-D3FF from upper memory\nInstallation failed");
        EXPECT_TRUE(contains(m.shown(r.console, "B:HOSTDISK D:"), NOT_INSTALLED)) << r.console;
        EXPECT_FALSE(fs::exists(m.share() / "DOS.TXT"));
        return;
    }
    EXPECT_EQ(window_segment(r.console), 0xD000u) << r.console;
    EXPECT_TRUE(contains(r.console, "Redirector Installed")) << r.console;
    EXPECT_EQ(m.get_a("HOST.TXT"), "from the host\r\n");
    EXPECT_EQ(file_text(m.share() / "DOS.TXT"), "from DOS\r\n");
    EXPECT_TRUE(contains(m.shown(r.console, "DIR D:\\"), "HOST     TXT")) << r.console;
}

INSTANTIATE_TEST_SUITE_P(Exclusion, QemuJemmexEmulated, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "excluded" : "not_excluded");
                         });

// QEMU's system_reset (its monitor) while DOS writes 1 MiB over the window: the new boot's
// BRIDGE -M says hello again, which closes what the old session left open, so DOS deletes the
// file the killed program held open; the daemon counts two hellos.
TEST(QemuWindowEmulated, SystemResetStartsANewSession) {
    NEED_IMAGE(image);
    pc m(image);
    m.options.monitor = "unix:" + m.temp("monitor").string() + ",server=on,wait=off";
    m.options.reboot = true;
    m.put_a("BIGFILE.COM", program("BIGFILE.COM"));
    m.autoexec({"B:BRIDGE -M", "B:HOSTDISK D:", "A:\\BIGFILE W D:\\BIG.DAT"});
    fs::path big = m.share() / "BIG.DAT";
    hostbridge_serve serve(m.share(), endpoint_of(WINDOW_LINK, m), m.temp("trace"));
    bool reset = false;
    size_t at_reset = 0;
    boot_result r;
    {
        // The daemon held while the reset happens, so that the write is in the middle.
        pause_at_size pause(serve, big, 128 * 1024);
        r = m.boot(devices_of(WINDOW_LINK, m, serve), 90, [&](process&, const std::string&) {
            if (reset || !pause.paused()) return;
            at_reset = size_of(big);
            // The next boot's session; DOS, held in the write, does not touch A: meanwhile.
            m.autoexec({"B:BRIDGE -M", "B:HOSTDISK D:", "DEL D:\\BIG.DAT", "ECHO second> D:\\SECOND.TXT"});
            monitor(m.temp("monitor"), "system_reset");
            serve.resume();
            reset = true;
        });
    }
    ASSERT_TRUE(reset) << r.console;
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_LT(at_reset, BIG_SIZE);
    EXPECT_EQ(file_text(m.share() / "SECOND.TXT"), "second\r\n");
    EXPECT_FALSE(fs::exists(big)) << r.console;
    serve.stop();
    EXPECT_EQ(count_of(serve.counts(), "hellos"), 2) << serve.counts();
    std::printf("reset at %zu bytes: %s\n", at_reset, serve.counts().c_str());
}

} // namespace
