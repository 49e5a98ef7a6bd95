// BRIDGE over the network (BRIDGE -P, protocol/net.h) through the virtual PC's packet driver and
// its model of an emulator's NAT, in both builds: what the installation finds or refuses, ARP
// both ways, frames lost, duplicated, reordered or damaged either way, and foreign frames and
// floods, none of which the user sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/ether.h"
#include "tests/support/bridge_map.h"
#include "tests/support/builds.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;
using frame = std::vector<uint8_t>;

uint16_t be(const frame& f, size_t at) { return uint16_t(f[at] << 8 | f[at + 1]); }
bool is_udp(const frame& f) { return f.size() >= UDP_DATA + NET_HEAD && be(f, ETH_TYPE) == ETH_TYPE_IPV4; }
bool is_arp(const frame& f, uint16_t op) {
    return f.size() >= ARP_END && be(f, ETH_TYPE) == ETH_TYPE_ARP && be(f, ARP_OP) == op;
}

class NetLink : public ::testing::TestWithParam<test_support::build> {
protected:
    fs::path base, share;
    std::unique_ptr<vpc::machine> m;

    void SetUp() override {
        char tmpl[] = "/tmp/dos-net-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        share = base / "share";
        seed();
    }
    void TearDown() override {
        m.reset();
        fs::remove_all(base);
    }
    void seed() {
        m.reset();
        fs::remove_all(share);
        fs::create_directories(share);
        std::ofstream(share / "A.TXT", std::ios::binary) << "alpha\r\n";
        std::string big;
        for (int i = 0; i < 60000; i++) big += char('A' + i % 23);
        std::ofstream(share / "BIG.BIN", std::ios::binary) << big;
    }
    void make(bool card = true, std::function<void(vpc::config&)> adjust = {}) {
        vpc::config cfg;
        cfg.share = share.string();
        GetParam().configure(cfg);
        cfg.net = card;
        if (adjust) adjust(cfg);
        m = std::make_unique<vpc::machine>(cfg);
        m->on_doorbell([](uint8_t*, size_t) { ADD_FAILURE() << "a request in the window"; });
    }
    std::string run(const std::string& line, int rc = 0) {
        size_t mark = m->output().size();
        EXPECT_EQ(m->run_line(line), rc) << line << "\n" << m->output().substr(mark);
        return m->output().substr(mark);
    }
    std::string host_file(const std::string& rel) {
        std::ifstream in(share / rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void install() {
        run("BRIDGE -P");
        run("HOSTDISK d:");
    }
    // Reads, writes, and the requests that must not be applied twice (make, rename, delete).
    std::string workload() {
        std::string out;
        for (const char* line : {"TYPE D:\\A.TXT", "COPY D:\\BIG.BIN D:\\BIG2.BIN", "MD D:\\NEW",
                                 "COPY D:\\A.TXT D:\\NEW\\B.TXT", "REN D:\\NEW\\B.TXT C.TXT", "DEL D:\\A.TXT",
                                 "TYPE D:\\NEW\\C.TXT", "DIR D:\\NEW\\*.TXT /B"})
            out += run(line);
        return out;
    }
};

constexpr const char* FOUND = "Host link: packet driver at 60h, VPC NE2000, 10.0.2.15 to 10.0.2.2:5599\n"
                              "Redirector Installed: Version 1.12\n";

TEST_P(NetLink, InstallationSaysWhatItFoundOrRefusesAndKeepsNothing) {
    struct install_case {
        bool card, refuse;
        uint16_t port;    // the host's UDP port in the NAT
        const char* tail; // BRIDGE's options
        const char* said;
    };
    const install_case cases[] = {
        {true, false, 5599, " -P", FOUND},
        {true, false, 6000, " -P:10.0.2.2:6000",
         "Host link: packet driver at 60h, VPC NE2000, 10.0.2.15 to 10.0.2.2:6000\nRedirector Installed: Version 1.12\n"},
        {true, false, 5599, " -P -N:10.0.2.20/8 -V:60",
         "Host link: packet driver at 60h, VPC NE2000, 10.0.2.20 to 10.0.2.2:5599\nRedirector Installed: Version 1.12\n"},
        {false, false, 5599, " -P", "No packet driver at INT 60h-80h\nInstallation failed\n"},
        {true, false, 5599, " -P -V:61", "No packet driver at INT 61h\nInstallation failed\n"},
        {true, true, 5599, " -P", "The packet driver at 60h refuses IPv4 and ARP (error 9)\nInstallation failed\n"},
        {true, false, 5599, " -P:10.0.2.2:6000", "No host answers at 10.0.2.2:6000\nInstallation failed\n"},
        {true, false, 5599, " -P:10.0.3.2",
         "Host 10.0.3.2:5599 is beyond this PC's network: give a gateway (-G)\nInstallation failed\n"},
        {true, false, 5599, " -P:10.0.3.2 -G:10.0.2.9", "No ARP answer from 10.0.2.9\nInstallation failed\n"},
        {true, false, 5599, " -P:10.0.2.256", "Invalid value of option 'P'\nInstallation failed\n"},
        {true, false, 5599, " -P:10.0.2.2:0", "Invalid value of option 'P'\nInstallation failed\n"},
        {true, false, 5599, " -P -V:59", "Invalid value of option 'V'\nInstallation failed\n"},
        // One host link at a time.
        {true, false, 5599, " -2 -P", "Invalid command line\nInstallation failed\n"},
        {true, false, 5599, " -P -M", "Invalid command line\nInstallation failed\n"},
    };
    for (const install_case& c : cases) {
        SCOPED_TRACE(std::string("BRIDGE") + c.tail);
        make(c.card, [&](vpc::config& cfg) {
            cfg.net_refuse_types = c.refuse;
            cfg.net_port = c.port;
        });
        bool installs = std::string(c.said).find("Installed") != std::string::npos;
        EXPECT_EQ(run(std::string("BRIDGE") + c.tail), c.said);
        if (installs) {
            EXPECT_NE(run("BRIDGE").find("already installed"), std::string::npos);
        } else if (c.card && !c.refuse && c.port == 5599) {
            EXPECT_EQ(run("BRIDGE -P"), FOUND); // the refusal gave the driver its types back
        }
    }
}

// The NAT as a LAN's host: it asks for the PC's address before it answers; BRIDGE answers from
// its poll loop, and also a request of another host on the network, once it runs again.
TEST_P(NetLink, ArpBothWays) {
    make(true, [](vpc::config& cfg) { cfg.net_ask_arp = true; });
    std::vector<frame> replies;
    m->on_net_frame([&](bool to_host, frame f) {
        if (to_host && is_arp(f, ARP_REPLY)) replies.push_back(f);
        return std::vector<frame>{f};
    });
    EXPECT_EQ(run("BRIDGE -P"), FOUND);
    EXPECT_GE(m->net_counts().arp_asked, 1u);
    EXPECT_GE(m->net_counts().arp_answered, 1u);
    run("HOSTDISK d:");
    // Another host asks, by broadcast.
    frame ask(ETH_MIN, 0);
    const uint8_t lan_mac[6] = {0x02, 0, 0, 0, 0, 0x77}, lan_ip[4] = {10, 0, 2, 77}, pc_ip[4] = {10, 0, 2, 15};
    std::memset(&ask[ETH_DST], 0xFF, 6);
    std::memcpy(&ask[ETH_SRC], lan_mac, 6);
    const uint8_t head[10] = {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, ARP_REQUEST};
    std::memcpy(&ask[ETH_TYPE], head, 10);
    std::memcpy(&ask[ARP_SHA], lan_mac, 6);
    std::memcpy(&ask[ARP_SPA], lan_ip, 4);
    std::memcpy(&ask[ARP_TPA], pc_ip, 4);
    // The frame comes in at the card's next interrupt with interrupts on, which may fall while
    // BRIDGE builds a frame of its own: it refuses the frame then (its one buffer is in use), and
    // the asker asks again, as ARP does. Each ask is either refused or answered once.
    replies.clear();
    for (int ask_count = 0; ask_count < 3 && replies.empty(); ask_count++) {
        uint64_t refused = m->net_counts().refused;
        m->net_inject(ask);
        EXPECT_EQ(run("TYPE D:\\A.TXT"), "alpha\n");
        EXPECT_EQ(replies.size() + (m->net_counts().refused - refused), 1u);
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(frame(replies[0].begin() + ARP_THA, replies[0].begin() + ARP_THA + 10),
              frame({0x02, 0, 0, 0, 0, 0x77, 10, 0, 2, 77}));
    EXPECT_EQ(frame(replies[0].begin() + ARP_SPA, replies[0].begin() + ARP_SPA + 4), frame({10, 0, 2, 15}));
}

// Each fault on the frames of datagrams, one way or the other: the user sees what a clean link
// shows, and the host's files are the same (nothing applied twice, nothing lost).
TEST_P(NetLink, FaultsEachWayChangeNothingTheUserSees) {
    make();
    install();
    std::string clean = workload();
    std::string big2 = host_file("BIG2.BIN");
    ASSERT_EQ(big2.size(), 60000u);
    ASSERT_EQ(host_file("NEW/C.TXT"), "alpha\r\n");
    enum fault { lose, duplicate, reorder, damage_ip, damage_net, damage_data };
    struct fault_case {
        const char* name;
        fault what;
        bool to_host;
    };
    const fault_case cases[] = {
        {"lost to the host", lose, true},           {"lost to the PC", lose, false},
        {"duplicated to the host", duplicate, true}, {"duplicated to the PC", duplicate, false},
        {"reordered to the host", reorder, true},    {"reordered to the PC", reorder, false},
        {"IP header damaged to the host", damage_ip, true}, {"IP header damaged to the PC", damage_ip, false},
        {"datagram header damaged to the PC", damage_net, false},
        {"payload damaged to the PC (its UDP checksum)", damage_data, false},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        seed();
        make();
        install();
        int n = 0;
        frame held;
        uint64_t hit = 0;
        m->on_net_frame([&](bool to_host, frame f) -> std::vector<frame> {
            if (to_host != c.to_host || !is_udp(f) || ++n % 5) return {f};
            hit++;
            switch (c.what) {
            case lose: return {};
            case duplicate: return {f, f};
            case reorder:
                if (held.empty()) {
                    held = f;
                    return {};
                }
                return {f, std::exchange(held, {})};
            case damage_ip: f[IPV4_SRC + 3] ^= 0x40; return {f};
            case damage_net: f[UDP_DATA + NET_AT_SEQ] ^= 1; return {f};
            case damage_data: f[f.size() - 1] ^= 0x10; return {f};
            }
            return {f};
        });
        EXPECT_EQ(workload(), clean);
        EXPECT_GT(hit, 10u);
        EXPECT_EQ(host_file("BIG2.BIN"), big2);
        EXPECT_EQ(host_file("NEW/C.TXT"), "alpha\r\n");
        EXPECT_FALSE(fs::exists(share / "A.TXT"));
    }
}

// Frames for other hosts, other ports, broadcasts and a flood between the transactions: dropped
// without harm, the driver's ring overflowing as a real one's does.
TEST_P(NetLink, ForeignFramesAndFloodsAreDropped) {
    make();
    install();
    std::string clean = workload();
    seed();
    make();
    install();
    auto udp = [](const uint8_t* src, uint16_t sport, uint16_t dport, bool broadcast) {
        frame f(UDP_DATA + NET_HEAD + 8, 0);
        std::memset(&f[ETH_DST], broadcast ? 0xFF : 0x52, 6);
        f[ETH_TYPE] = 8;
        f[IPV4_VER_IHL] = IPV4_V4_NO_OPTIONS;
        f[IPV4_TOTAL + 1] = uint8_t(IPV4_HEAD + 8 + NET_HEAD + 8);
        f[IPV4_TTL] = 64;
        f[IPV4_PROTO] = IPV4_PROTO_UDP;
        std::memcpy(&f[IPV4_SRC], src, 4);
        const uint8_t pc[4] = {10, 0, 2, 15};
        std::memcpy(&f[IPV4_DST], pc, 4);
        f[UDP_SPORT] = uint8_t(sport >> 8);
        f[UDP_SPORT + 1] = uint8_t(sport);
        f[UDP_DPORT] = uint8_t(dport >> 8);
        f[UDP_DPORT + 1] = uint8_t(dport);
        f[UDP_LEN + 1] = uint8_t(8 + NET_HEAD + 8);
        f[UDP_DATA] = NET_MAGIC;
        f[UDP_DATA + 1] = NET_VERSION;
        f[UDP_DATA + 2] = NET_CALL;
        f[UDP_DATA + 4] = 1;
        return f;
    };
    const uint8_t host[4] = {10, 0, 2, 2}, other[4] = {10, 0, 2, 3};
    std::string out;
    int line = 0;
    for (const char* l : {"TYPE D:\\A.TXT", "COPY D:\\BIG.BIN D:\\BIG2.BIN", "MD D:\\NEW",
                          "COPY D:\\A.TXT D:\\NEW\\B.TXT", "REN D:\\NEW\\B.TXT C.TXT", "DEL D:\\A.TXT",
                          "TYPE D:\\NEW\\C.TXT", "DIR D:\\NEW\\*.TXT /B"}) {
        for (int i = 0; i < 40; i++) {
            switch ((line + i) % 5) {
            case 0: m->net_inject(udp(other, 5599, 1024 + 0x5599 % 1000, false)); break;
            case 1: m->net_inject(udp(host, 5598, 1024 + 0x5599 % 1000, false)); break;
            case 2: m->net_inject(udp(host, 5599, 1234, true)); break;
            case 3: m->net_inject(frame(ETH_MIN, 0xA5)); break;
            default: m->net_inject(udp(host, 5599, 1024 + 0x5599 % 1000, false)); break; // a stale piece
            }
        }
        line++;
        out += run(l);
    }
    EXPECT_EQ(out, clean);
    EXPECT_GT(m->net_counts().ring_full, 0u);
    EXPECT_EQ(host_file("NEW/C.TXT"), "alpha\r\n");
}

// The network link's code and data stay resident up to pktdrv_end with -P only; the window keeps
// what lies below data_end. (The native build keeps no image in guest memory.)
TEST(NetEmulated, ResidentSizeKeepsTheLinkOnlyWithP) {
    int kept[2] = {-1, -1};
    for (int net = 0; net < 2; net++) {
        vpc::config cfg;
        cfg.net = true;
        vpc::machine m(cfg);
        vpc::int21_fn keep = m.dos().set_int21(0x31, [&](vpc::dos_call& c) {
            kept[net] = c.r.dx;
            keep(c);
        });
        ASSERT_EQ(m.run_line(net ? "BRIDGE -P" : "BRIDGE"), 0);
    }
    std::string map = vpc::config{}.dos_dir + "/BRIDGE.map";
    uint16_t data_end = test_support::map_symbol(map, "data_end");
    uint16_t pktdrv_end = test_support::map_symbol(map, "pktdrv_end");
    EXPECT_EQ(kept[0], (data_end >> 4) + 2);
    EXPECT_EQ(kept[1], (pktdrv_end >> 4) + 2);
    std::printf("resident with -P: %d bytes more than with the window\n", (kept[1] - kept[0]) * 16);
}

INSTANTIATE_TEST_SUITE_P(Net, NetLink, test_support::net_builds(), test_support::build_name);

} // namespace
