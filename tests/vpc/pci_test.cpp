// The virtual PC's PCI bus (vpc/pci): configuration mechanism 1 through the emulated CPU's IN and
// OUT of each width, the host bridges and their PAM registers as SeaBIOS leaves them, the
// ivshmem function's BAR2 sized and moved, the device memory routed into a segment and out of
// it with the RAM it hid given back, and the options that configure all of it.
#include <cstring>
#include <vector>

#include "tests/support/command.h"
#include "tests/vpc/guest.h"

using namespace vpc_test;

namespace {

constexpr uint16_t ADDRESS = 0xCF8, DATA = 0xCFC;
constexpr uint32_t DEVICE = 0x80000000u | 4 << 11; // 00:04.0
constexpr uint32_t HOST = 0x80000000u;             // 00:00.0

// IN and OUT of 1, 2 and 4 bytes on the emulated CPU, each followed by a far return.
struct port_io {
    static constexpr uint16_t SEG = 0x9000;
    vpc::machine& m;
    explicit port_io(vpc::machine& mm) : m(mm) {
        const uint8_t code[] = {0xEC, 0xCB, 0xED, 0xCB, 0xEE, 0xCB, 0xEF, 0xCB}; // IN AL/AX, OUT AL/AX
        m.write(SEG, 0, code, sizeof code);
        m.code_changed(SEG, 0, sizeof code);
    }
    // A byte or a word.
    uint32_t in(uint16_t port, int size) {
        vpc::regs r = call_regs(0);
        r.dx = port;
        m.far_call(SEG, size == 1 ? 0 : 2, r);
        return size == 1 ? uint8_t(r.ax) : r.ax;
    }
    void out(uint16_t port, uint32_t value, int size) {
        vpc::regs r = call_regs(uint16_t(value));
        r.dx = port;
        if (size < 4) {
            m.far_call(SEG, size == 1 ? 4 : 6, r);
            return;
        }
        // EAX's high word from code of its own: MOV EAX, imm32, OUT DX,EAX, RETF.
        const uint8_t code[] = {0x66, 0xB8, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                uint8_t(value >> 24), 0x66, 0xEF, 0xCB};
        m.write(SEG, 0x20, code, sizeof code);
        m.code_changed(SEG, 0x20, sizeof code);
        m.far_call(SEG, 0x20, r);
    }
    // A dword of the guest's reading: IN EAX,DX, then MOV [9000:0040], EAX.
    uint32_t in32(uint16_t port) {
        const uint8_t code[] = {0x66, 0xED, 0x66, 0x2E, 0xA3, 0x40, 0x00, 0xCB};
        m.write(SEG, 0x30, code, sizeof code);
        m.code_changed(SEG, 0x30, sizeof code);
        vpc::regs r = call_regs(0);
        r.dx = port;
        m.far_call(SEG, 0x30, r);
        return m.rd32(SEG, 0x40);
    }
    uint32_t config(uint32_t address, int size = 4) {
        out(ADDRESS, address & ~3u, 4);
        uint16_t port = uint16_t(DATA + (address & 3));
        return size == 4 ? in32(port) : in(port, size);
    }
    void set(uint32_t address, uint32_t v, int size = 4) {
        out(ADDRESS, address & ~3u, 4);
        out(uint16_t(DATA + (address & 3)), v, size);
    }
};

vpc::config pci_config(uint32_t ivshmem, uint32_t host = 0) {
    vpc::config c;
    c.ivshmem = ivshmem;
    c.pci_host = host;
    return c;
}

} // namespace

// What a guest reads: the host bridge and the device by dword, word and byte; no function
// elsewhere; the address register read back only as a dword.
TEST(Pci, ConfigurationSpaceAnswersEachWidthAsTheHardwareDoes) {
    vpc::machine m(pci_config(0x4000));
    port_io io(m);
    struct read_case {
        uint32_t address;
        int size;
        uint32_t value;
    };
    for (const read_case& c : std::vector<read_case>{{HOST, 4, 0x12378086},
                                                     {HOST + 2, 2, 0x1237},
                                                     {HOST + 0x5A, 1, 0x11},
                                                     {HOST + 0x59, 1, 0x10},
                                                     {HOST + 0x5F, 1, 0x33},
                                                     {DEVICE, 4, 0x11101AF4},
                                                     {DEVICE + 1, 1, 0x1A},
                                                     {DEVICE + 2, 2, 0x1110},
                                                     {DEVICE + 0x18, 4, 0xFE00000C},
                                                     {DEVICE + 0x1C, 4, 0},
                                                     {0x80000000u | 3 << 11, 4, 0xFFFFFFFF},
                                                     {0x80010000u, 4, 0xFFFFFFFF},
                                                     {DEVICE | 1 << 8, 2, 0xFFFF}}) {
        EXPECT_EQ(io.config(c.address, c.size), c.value) << std::hex << c.address << " " << c.size;
    }
    io.out(ADDRESS, DEVICE, 4);
    EXPECT_EQ(io.in32(ADDRESS), DEVICE);
    EXPECT_EQ(io.in(ADDRESS, 1), 0xFFu);
    // Without the enable bit nothing answers.
    io.out(ADDRESS, 0x00002000, 4);
    EXPECT_EQ(io.in32(DATA), 0xFFFFFFFFu);
    // The Q35 and another host bridge.
    vpc::machine q35(pci_config(0x4000, 0x29C08086));
    port_io qio(q35);
    EXPECT_EQ(qio.config(HOST), 0x29C08086u);
    EXPECT_EQ(qio.config(HOST + 0x93, 1), 0x11u);
    EXPECT_EQ(qio.config(HOST + 0x96, 1), 0x33u);
    vpc::machine other(pci_config(0, 0x71908086));
    EXPECT_EQ(port_io(other).config(HOST), 0x71908086u);
    EXPECT_EQ(port_io(other).config(DEVICE), 0xFFFFFFFFu);
    // No PCI bus at all without either.
    vpc::machine none;
    EXPECT_EQ(none.port_read(DATA, 4), 0xFFFFFFFFu);
}

// BAR2 sizes as any BAR does; moved into D0000h with decoding on and that segment's PAM 0, the
// guest's D000:0000 is the device memory, which the doorbell's server gets; moved out again, the
// RAM that was there comes back and the device memory keeps what the guest wrote.
TEST(Pci, DeviceMemoryReachesTheSegmentThatPamRoutesToIt) {
    for (uint32_t size : {0x2000u, 0x4000u, 0x8000u}) {
        SCOPED_TRACE(size);
        vpc::machine m(pci_config(size));
        port_io io(m);
        io.set(DEVICE + 0x18, 0xFFFFFFFF);
        EXPECT_EQ(io.config(DEVICE + 0x18), (~(size - 1)) | 0xC);
        m.wr32(0xD000, 0, 0x12345678); // read-only RAM as PAM leaves it, but RAM in the model
        uint8_t* seen = nullptr;
        size_t seen_size = 0;
        m.on_doorbell([&](uint8_t* w, size_t n) {
            seen = w;
            seen_size = n;
        });
        io.set(DEVICE + 4, 0, 1); // decoding off
        io.set(DEVICE + 0x1C, 0);
        io.set(DEVICE + 0x18, 0xD0000);
        io.set(HOST + 0x5C, 0x10, 1); // D0000h: PAM 0; D4000h stays read-only RAM
        EXPECT_EQ(m.rd32(0xD000, 0), 0xFFFFFFFFu) << "routed to PCI, where nothing decodes yet";
        io.set(DEVICE + 4, 2, 1);
        EXPECT_EQ(m.rd32(0xD000, 0), 0u) << "the device memory";
        // Beyond an 8 KiB device nothing decodes in the routed segment.
        EXPECT_EQ(m.rd8(0xD000, 0x3FFF), size < 0x4000 ? 0xFF : 0x00);
        m.wr32(0xD000, 0x40, 0xCAFEF00D);
        m.port_write(0xFCE0, 3);
        EXPECT_EQ(seen, m.mem() + 0xD0000);
        EXPECT_EQ(seen_size, std::min(size, 0x4000u));
        // Routed away and back: the RAM again, then the device memory as the guest left it.
        io.set(HOST + 0x5C, 0x11, 1);
        EXPECT_EQ(m.rd32(0xD000, 0), 0x12345678u);
        EXPECT_EQ(m.rd32(0xD000, 0x40), 0u);
        m.port_write(0xFCE0, 3);
        EXPECT_NE(seen, m.mem() + 0xD0000) << "the server still gets the device memory";
        EXPECT_EQ(std::memcmp(seen + 0x40, "\x0D\xF0\xFE\xCA", 4), 0);
        io.set(HOST + 0x5C, 0x10, 1);
        EXPECT_EQ(m.rd32(0xD000, 0x40), 0xCAFEF00Du);
        // A BAR3 above 4 GiB takes it away.
        io.set(DEVICE + 0x1C, 1);
        EXPECT_EQ(m.rd32(0xD000, 0x40), 0xFFFFFFFFu);
    }
}

TEST(Pci, OptionsTakeSizesHostBridgesAndUpperMemoryBlocks) {
    struct option_case {
        const char* option;
        const char* value;
        bool good;
    };
    for (const option_case& c : std::vector<option_case>{{"ivshmem", "", true},
                                                         {"ivshmem", "8K", true},
                                                         {"ivshmem", "65536", true},
                                                         {"ivshmem", "12K", false},
                                                         {"ivshmem", "2K", false},
                                                         {"ivshmem", "x", false},
                                                         {"pci-host", "q35", true},
                                                         {"pci-host", "i440fx", true},
                                                         {"pci-host", "8086:7190", true},
                                                         {"pci-host", "8086-7190", false},
                                                         {"pci-host", "isapc", false},
                                                         {"rom", "C800:32K", true},
                                                         {"rom", "C800:100", false},
                                                         {"rom", "B800", false},
                                                         {"fill", "E400:16K", true},
                                                         {"fill", "E400:64K", false}}) {
        vpc::config cfg;
        std::string why, o = c.option;
        bool got = o == "ivshmem"    ? vpc::parse_ivshmem(c.value, cfg, why)
                   : o == "pci-host" ? vpc::parse_pci_host(c.value, cfg, why)
                                     : vpc::parse_upper(c.value, o == "rom", cfg, why);
        EXPECT_EQ(got, c.good) << o << " " << c.value;
        EXPECT_EQ(why.empty(), c.good) << o << " " << c.value;
    }
    // A ROM's header and code, zeros after its first 512 bytes; a block non-zero throughout.
    vpc::config cfg;
    std::string why;
    ASSERT_TRUE(vpc::parse_upper("C800:4K", true, cfg, why));
    ASSERT_TRUE(vpc::parse_upper("D000:16K", false, cfg, why));
    vpc::machine m(cfg);
    EXPECT_EQ(m.rd16(0xC800, 0), 0xAA55);
    EXPECT_EQ(m.rd8(0xC800, 2), 8);
    EXPECT_EQ(m.rd8(0xC800, 0x200), 0);
    EXPECT_NE(m.rd8(0xD000, 0x3FFF), 0);
    std::string vpc = test_support::shell_quote(VPC_BINARY);
    test_support::command_result r = test_support::run_command(vpc + " --ivshmem=12K -c 'ECHO x'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--ivshmem: takes a power of two from 4K to 1M"), std::string::npos) << r.err;
    r = test_support::run_command(vpc + " --ivshmem --pci-host q35 --rom C000:32K -c 'ECHO x'");
    EXPECT_EQ(r.status, 0) << r.err;
}
