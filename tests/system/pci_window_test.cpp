// BRIDGE -M as DOS drives it on the virtual PC with a PCI bus (vpc/pci), in both builds: the
// segment it chooses among ROMs and used memory on either host bridge or the one -M:SSSS names,
// the session it starts through the window there, what stays resident, and each refusal, after
// which nothing stays resident and the bus and the upper memory are as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/window.h"
#include "tests/support/bridge_map.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

constexpr uint32_t I440FX = 0x12378086, Q35 = 0x29C08086;
constexpr uint32_t DEVICE = 0x80000000u | 4 << 11, HOST = 0x80000000u;

uint32_t config(vpc::machine& m, uint32_t address) {
    m.port_write(0xCF8, address, 4);
    return m.port_read(0xCFC, 4);
}

// The host bridge's and the device's configuration space, then the upper memory C0000h-EFFFFh.
std::vector<uint8_t> bus_and_memory(vpc::machine& m) {
    std::vector<uint8_t> out;
    for (uint32_t f : {HOST, DEVICE})
        for (uint32_t reg = 0; reg < 256; reg += 4) {
            uint32_t v = config(m, f | reg);
            out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
        }
    out.insert(out.end(), m.mem() + 0xC0000, m.mem() + 0xF0000);
    return out;
}

struct block {
    const char* at; // SEG[:SIZE]
    bool rom;
};

class PciWindow : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<vpc::machine> m;
    void make(uint32_t ivshmem, uint32_t host = I440FX, const std::vector<block>& blocks = {}) {
        vpc::config cfg;
        cfg.native = GetParam();
        cfg.ivshmem = ivshmem;
        cfg.pci_host = host;
        std::string why;
        for (const block& b : blocks) ASSERT_TRUE(vpc::parse_upper(b.at, b.rom, cfg, why)) << b.at;
        m = std::make_unique<vpc::machine>(cfg);
    }
    std::string run(const std::string& line, int rc = 0) {
        size_t mark = m->output().size();
        EXPECT_EQ(m->run_line(line), rc) << line << "\n" << m->output().substr(mark);
        return m->output().substr(mark);
    }
};

const char* const INSTALLED = "Redirector Installed: Version 1.12\n";

TEST_P(PciWindow, InstallationChoosesAFreeSegmentOrRefusesAndPutsTheBusBack) {
    struct install_case {
        uint32_t ivshmem, host;
        std::vector<block> blocks;
        const char* tail;
        const char* said; // before INSTALLED, or before "Installation failed"
        uint16_t seg;     // where the window went (0: refused)
        bool host_answers = true;
    };
    const std::vector<install_case> cases = {
        {0x4000, I440FX, {}, " -M", "Host window: C000h, PCI 00:04.0\n", 0xC000},
        // A VGA ROM, a NIC ROM at C9800h, a ROM whose header claims D0000h-D3FFFh beyond its
        // code, used memory at D4000h: the first free segment is D8000h's.
        {0x4000,
         Q35,
         {{"C000:32K", true}, {"C980:8K", true}, {"CC00:32K", true}, {"D400:1", false}},
         " -M",
         "Host window: D800h, PCI 00:04.0\n",
         0xD800},
        // 32 KiB take two aligned segments, both free.
        {0x8000, I440FX, {{"C000:32K", true}, {"CC00:1", false}}, " -M", "Host window: D000h, PCI 00:04.0\n", 0xD000},
        {0x2000, I440FX, {{"C000:32K", true}}, " -m", "Host window: C800h, PCI 00:04.0\n", 0xC800},
        {0x4000, I440FX, {}, " -M:E400", "Host window: E400h, PCI 00:04.0\n", 0xE400},
        {0x4000, I440FX, {{"D000:1", false}}, " -M:D000", "Segment D000h is not free for the host window\n", 0},
        {0x4000, I440FX, {}, " -M:E800", "Segment E800h is not free for the host window\n", 0},
        {0x4000, I440FX, {}, " -M:D200", "Segment D200h is not free for the host window\n", 0},
        {0x4000,
         I440FX,
         {{"C000:64K", true}, {"D000:64K", false}, {"E000:32K", false}},
         " -M",
         "No free upper memory segment for the host window\n",
         0},
        {0, I440FX, {}, " -M", "No ivshmem PCI device for the host window\n", 0},
        {0x1000, I440FX, {}, " -M", "Host window memory of 4 KiB: 8 to 64 KiB needed\n", 0},
        {0x4000, 0x71908086, {}, " -M", "Unknown PCI host bridge 8086:7190\n", 0},
        {0x4000, I440FX, {}, " -M", "No answer from the host at C000h: exclude C000-C3FF from upper memory\n", 0, false},
        {0x4000, I440FX, {}, " -M:", "Invalid command line\n", 0},
        {0x4000, I440FX, {}, " -M -2", "Invalid command line\n", 0},
    };
    for (const install_case& c : cases) {
        SCOPED_TRACE(std::string("BRIDGE") + c.tail + ", " + std::to_string(c.ivshmem) + " bytes");
        make(c.ivshmem, c.host, c.blocks);
        if (!c.host_answers) m->on_doorbell([](uint8_t*, size_t) {});
        std::vector<uint8_t> before = bus_and_memory(*m);
        EXPECT_EQ(run(std::string("BRIDGE") + c.tail), std::string(c.said) + (c.seg ? INSTALLED : "Installation failed\n"));
        if (!c.seg) {
            EXPECT_TRUE(bus_and_memory(*m) == before) << "the bus and the upper memory as they were";
            EXPECT_EQ(run("BRIDGE").find("already installed"), std::string::npos) << "nothing resident";
            continue;
        }
        EXPECT_EQ(config(*m, DEVICE | 0x18), uint32_t(c.seg) << 4 | 0xC);
        EXPECT_EQ(config(*m, DEVICE | 0x1C), 0u);
        EXPECT_EQ(config(*m, DEVICE | 0x04) & 2, 2u);
        // Its segments' PAM attributes 0, the others' as SeaBIOS left them.
        uint8_t pam = c.host == Q35 ? 0x90 : 0x59;
        for (uint32_t s = 0xC000; s < 0xE800; s += 0x400) {
            unsigned i = (s - 0xC000) / 0x400 + 1;
            uint32_t reg = pam + (i + 1) / 2;
            uint8_t attr = uint8_t(config(*m, HOST | (reg & 0xFC)) >> 8 * (reg & 3));
            attr = (i & 1 ? attr : attr >> 4) & 3;
            bool own = s >= c.seg && (s - c.seg) * 16u < std::max(c.ivshmem, 0x4000u);
            EXPECT_EQ(attr, own ? 0 : 1) << std::hex << s;
        }
        EXPECT_EQ(m->rd8(c.seg, 1), 1) << "the host's answer to SRV_HELLO in the window";
        EXPECT_NE(run("BRIDGE").find("already installed"), std::string::npos);
    }
}

// The first request starts the session with the low word of the tick count, through the window
// at its new segment; a host that answers it with an error knows no sessions and is still there.
// Then every request goes there, and with -O the installation's messages after the window's.
TEST_P(PciWindow, HelloStartsTheSessionThroughTheMovedWindow) {
    make(0x4000);
    std::vector<srv_req> got;
    m->on_doorbell([&](uint8_t* w, size_t size) {
        EXPECT_EQ(w, m->mem() + 0xC0000);
        EXPECT_EQ(size, 0x4000u);
        srv_req rq;
        std::memcpy(&rq, w + SRV_REQ_OFFSET, sizeof rq);
        got.push_back(rq);
        rq.rq_code = 1; // what a host that knows no SRV_HELLO answers
        rq.rq_p1 = 1;
        rq.rq_len = SRV_HDRLEN;
        std::memcpy(w + SRV_REQ_OFFSET, &rq, sizeof rq);
        w[0] = 0;
        w[1] = 1;
    });
    uint16_t before = uint16_t(m->ticks());
    EXPECT_EQ(run("BRIDGE -M -o"), "Host window: C000h, PCI 00:04.0\n");
    uint16_t after = uint16_t(m->ticks());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].rq_code, SRV_HELLO);
    EXPECT_EQ(got[0].rq_kind, 1);
    EXPECT_EQ(got[0].rq_len, SRV_HDRLEN);
    EXPECT_LE(uint16_t(got[0].rq_p1 - before), uint16_t(after - before));
    EXPECT_EQ(got[1].rq_code, SRV_WRITE) << "-O's output through the same window";
}

// A second BRIDGE -M finds the first one before it touches anything: the first keeps its window,
// its segment and its session (no request reaches the host), and its drive goes on working.
TEST_P(PciWindow, SecondInstallationLeavesTheFirstsWindowAlone) {
    make(0x4000);
    run("BRIDGE -M");
    run("HOSTDISK D:");
    std::vector<uint8_t> before = bus_and_memory(*m);
    EXPECT_EQ(run("BRIDGE -M"), "The Redirector is already installed\nInstallation failed\n");
    EXPECT_TRUE(bus_and_memory(*m) == before);
    EXPECT_NE(run("DIR D:").find("Volume in drive D"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Builds, PciWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "native" : "emulated"; });

// The window's segment costs what stays resident nothing beyond the window's: -M keeps what
// BRIDGE without it keeps, up to data_end.
TEST(PciWindowEmulated, ResidentSizeIsTheWindows) {
    int kept[2] = {-1, -1};
    for (int pci = 0; pci < 2; pci++) {
        vpc::config cfg;
        cfg.ivshmem = 0x4000;
        vpc::machine m(cfg);
        vpc::int21_fn keep = m.dos().set_int21(0x31, [&](vpc::dos_call& c) {
            kept[pci] = c.r.dx;
            keep(c);
        });
        ASSERT_EQ(m.run_line(pci ? "BRIDGE -M" : "BRIDGE"), 0) << m.output();
    }
    uint16_t data_end = test_support::map_symbol(vpc::config{}.dos_dir + "/BRIDGE.map", "data_end");
    EXPECT_EQ(kept[0], (data_end >> 4) + 2);
    EXPECT_EQ(kept[1], kept[0]);
}

} // namespace
