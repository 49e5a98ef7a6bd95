// BRIDGE over the serial line (BRIDGE -1 to -4, protocol/serial.h) as DOS drives it on the virtual
// PC's UART, in both builds: the port it takes or refuses, the session it starts, what stays
// resident, and a line that damages, loses or adds bytes or a host that stops answering, which
// the user sees as on the window or not at all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/serial_link.h"
#include "protocol/serial.h"
#include "tests/support/bridge_map.h"
#include "tests/support/builds.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;

// The frames crossing the line, taken apart byte by byte (the line between BRIDGE and the tap
// carries them whole). `edit` may change a reply's body as it passes: it gets the request the
// reply answers (its body), the body's byte index and the byte; the reply's CRC is made anew.
struct line_tap {
    struct frame {
        uint8_t kind;
        uint16_t seq;
        std::vector<uint8_t> body;
    };
    std::vector<frame> frames[2]; // [to_host]
    std::function<void(const std::vector<uint8_t>& request, size_t i, uint8_t& b)> edit;

    bool pass(bool to_host, uint8_t& b) {
        std::vector<uint8_t>& f = cur[to_host];
        if (f.empty() && b != SER_MARK0) return true;
        if (f.size() >= SER_HEAD && f.size() < SER_HEAD + len(f) && !to_host && edit && f[2] == SER_CALL &&
            !frames[1].empty())
            edit(frames[1].back().body, f.size() - SER_HEAD, b);
        if (f.size() == SER_HEAD + len(f) && !to_host) b = uint8_t(crc(f)); // the CRC anew
        if (f.size() == SER_HEAD + len(f) + 1 && !to_host) b = uint8_t(crc(f) >> 8);
        f.push_back(b);
        if (f.size() >= SER_HEAD && f.size() == SER_HEAD + len(f) + 2u) {
            frames[to_host].push_back(
                {f[2], uint16_t(f[3] | f[4] << 8), std::vector<uint8_t>(f.begin() + SER_HEAD, f.end() - 2)});
            f.clear();
        }
        return true;
    }

private:
    std::vector<uint8_t> cur[2];
    static size_t len(const std::vector<uint8_t>& f) {
        return f.size() < SER_HEAD ? 0 : size_t(f[5] | f[6] << 8);
    }
    static uint16_t crc(const std::vector<uint8_t>& f) { return ser_crc_over(&f[2], SER_HEAD - 2 + len(f)); }
};

class SerialLine : public ::testing::TestWithParam<test_support::build> {
protected:
    fs::path base, share;
    std::unique_ptr<vpc::machine> m;

    void SetUp() override {
        char tmpl[] = "/tmp/dos-serial-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        share = base / "share";
        seed();
    }
    // The share as each test begins.
    void seed() {
        m.reset();
        fs::remove_all(share);
        fs::create_directories(share);
        put("A.TXT", "alpha\r\n");
        std::string big;
        for (int i = 0; i < 60000; i++) big += char('A' + i % 23);
        put("BIG.BIN", big);
    }
    void TearDown() override {
        m.reset();
        fs::remove_all(base);
    }
    // A machine of the build with its UART on COM com (0: none).
    void make(uint8_t com = 2, const std::string& endpoint = "") {
        vpc::config cfg;
        cfg.share = share.string();
        GetParam().configure(cfg);
        cfg.serial_com = com;
        cfg.serial_endpoint = endpoint;
        m = std::make_unique<vpc::machine>(cfg);
    }
    void put(const std::string& rel, const std::string& bytes) {
        std::ofstream(share / rel, std::ios::binary) << bytes;
    }
    std::string host_file(const std::string& rel) {
        std::ifstream in(share / rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string run(const std::string& line, int rc = 0) {
        size_t mark = m->output().size();
        EXPECT_EQ(m->run_line(line), rc) << line << "\n" << m->output().substr(mark);
        return m->output().substr(mark);
    }
    // BRIDGE -2 and drive D:.
    void install() {
        run("BRIDGE -2");
        run("HOSTDISK d:");
    }
    // Reads, writes, and the requests that must not be applied twice (make, rename, delete).
    std::string workload() {
        std::string out;
        for (const char* line : {"TYPE D:\\A.TXT", "COPY D:\\BIG.BIN D:\\BIG2.BIN", "MD D:\\NEW",
                                 "COPY D:\\A.TXT D:\\NEW\\B.TXT", "REN D:\\NEW\\B.TXT C.TXT", "DEL D:\\A.TXT",
                                 "DIR D:\\NEW\\*.TXT", "TYPE D:\\NEW\\C.TXT"})
            out += run(line);
        return out;
    }
};

TEST_P(SerialLine, InstallationNamesItsPortOrRefusesWithoutOne) {
    struct install_case {
        uint8_t uart;     // the PC's COM port with a UART (0: none)
        uint16_t bios;    // the BIOS data area's word for COM2, when not 0
        const char* tail; // BRIDGE's options
        const char* said; // what BRIDGE prints
        bool resident;
    };
    const install_case cases[] = {
        {2, 0, " -2", "Host link: COM2 at 2F8h\nRedirector Installed: Version 1.12\n", true},
        {4, 0, " -4", "Host link: COM4 at 2E8h\nRedirector Installed: Version 1.12\n", true},
        {0, 0, " -2", "No serial port at COM2 (2F8h)\nInstallation failed\n", false},
        {1, 0, " -2", "No serial port at COM2 (2F8h)\nInstallation failed\n", false},
        {2, 0x3E8, " -2", "No serial port at COM2 (3E8h)\nInstallation failed\n", false},
        {2, 0, "", "Redirector Installed: Version 1.12\n", true},
        {2, 0, " -5", "Unknown option '5'\nRedirector Installed: Version 1.12\n", true},
    };
    for (const install_case& c : cases) {
        SCOPED_TRACE(std::string("BRIDGE") + c.tail + " on COM" + std::to_string(c.uart));
        make(c.uart);
        if (c.bios) m->wr16(0x40, 2, c.bios);
        EXPECT_EQ(run(std::string("BRIDGE") + c.tail), c.said);
        EXPECT_EQ(run("BRIDGE").find("already installed") != std::string::npos, c.resident);
    }
    // With -O every message of the installation goes to the host, over the line from the first.
    make();
    m->on_doorbell([](uint8_t*, size_t) { ADD_FAILURE() << "a request in the window"; });
    EXPECT_EQ(run("BRIDGE -o -2"), "");
    EXPECT_EQ(m->host_output(1), "Redirector debug output redirected\r\nHost link: COM2 at "
                                 "2F8h\r\nRedirector Installed: Version 1.12\r\n");
}

// Each transport keeps what it needs: the window what lies below data_end, the serial line its
// code and data up to serial_end as well. (The native build keeps no image in guest memory.)
TEST(SerialEmulated, ResidentSizeKeepsTheLineOnlyWithAPort) {
    int kept[2] = {-1, -1};
    for (int serial = 0; serial < 2; serial++) {
        vpc::config cfg;
        cfg.serial_com = 2;
        vpc::machine m(cfg);
        vpc::int21_fn keep = m.dos().set_int21(0x31, [&](vpc::dos_call& c) {
            kept[serial] = c.r.dx;
            keep(c);
        });
        ASSERT_EQ(m.run_line(serial ? "BRIDGE -2" : "BRIDGE"), 0);
    }
    std::string map = vpc::config{}.dos_dir + "/BRIDGE.map";
    uint16_t data_end = test_support::map_symbol(map, "data_end");
    uint16_t serial_end = test_support::map_symbol(map, "serial_end");
    // The PSP, the image up to the end, one paragraph; DOS keeps one more.
    EXPECT_EQ(kept[0], (data_end >> 4) + 2);
    EXPECT_EQ(kept[1], (serial_end >> 4) + 2);
}

// The first frame starts the session with the low word of the tick count; every request after
// it takes the next number, and each is answered under its own.
TEST_P(SerialLine, HelloStartsTheSessionAndRequestsNumberOnFromIt) {
    make();
    line_tap tap;
    m->on_serial_byte([&](bool to_host, uint8_t& b) { return tap.pass(to_host, b); });
    uint16_t before = uint16_t(m->ticks());
    run("BRIDGE -2");
    uint16_t after = uint16_t(m->ticks());
    run("HOSTDISK d:");
    EXPECT_EQ(run("TYPE D:\\A.TXT"), "alpha\n");
    const std::vector<line_tap::frame>& out = tap.frames[1];
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0].kind, SER_HELLO);
    EXPECT_TRUE(out[0].body.empty());
    EXPECT_GE(uint16_t(out[0].seq - before), 0);
    EXPECT_LE(uint16_t(out[0].seq - before), uint16_t(after - before));
    for (size_t i = 1; i < out.size(); i++) {
        EXPECT_EQ(out[i].kind, SER_CALL) << i;
        EXPECT_EQ(out[i].seq, uint16_t(out[0].seq + i)) << i;
        ASSERT_GE(out[i].body.size(), SER_CTL_BYTES + SRV_HDRLEN);
        EXPECT_EQ(std::vector<uint8_t>(out[i].body.begin(), out[i].body.begin() + 4),
                  (std::vector<uint8_t>{1, 0, 0, 0}));
    }
    const std::vector<line_tap::frame>& back = tap.frames[0];
    ASSERT_EQ(back.size(), out.size());
    EXPECT_EQ(back[0].kind, SER_HELLO);
    for (size_t i = 0; i < back.size(); i++) EXPECT_EQ(back[i].seq, out[i].seq) << i;
}

// A host that is not there yet: BRIDGE tries a few times, says so and stays; once the host
// answers, the drive works.
TEST_P(SerialLine, HostThatDoesNotAnswerYetIsSaidAndBridgeStays) {
    make();
    bool line_up = false;
    line_tap tap;
    m->on_serial_byte([&](bool to_host, uint8_t& b) { return tap.pass(to_host, b) && line_up; });
    EXPECT_EQ(run("BRIDGE -2"), "Host link: COM2 at 2F8h\nHost does not answer on COM2 yet\n"
                                "Redirector Installed: Version 1.12\n");
    ASSERT_EQ(tap.frames[1].size(), 3u) << "a try and two more";
    for (const line_tap::frame& f : tap.frames[1]) {
        EXPECT_EQ(f.kind, SER_HELLO);
        EXPECT_EQ(f.seq, tap.frames[1][0].seq);
    }
    line_up = true;
    run("HOSTDISK d:");
    EXPECT_EQ(run("TYPE D:\\A.TXT"), "alpha\n");
}

// A DIR listing's dates and times are the host's clock when the files were made: runs a minute
// apart differ there and nowhere else.
std::string undated(const std::string& transcript) {
    static const std::regex stamp(R"(\d{1,2}-\d\d-\d\d +\d{1,2}:\d\d[ap])");
    return std::regex_replace(transcript, stamp, "(stamp)");
}

// Bytes damaged or lost one in N, either way: the same transcript and the same host files as on
// a clean line, each request applied once (a second MD, REN or DEL would fail and say so).
TEST_P(SerialLine, LineFaultsChangeNothingTheUserSees) {
    make();
    install();
    std::string clean = undated(workload());
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(share))
        if (e.is_regular_file())
            files[fs::relative(e.path(), share).string()] = host_file(fs::relative(e.path(), share));

    enum fault { damage, loss, both };
    struct fault_case {
        const char* name;
        bool to_host, to_guest;
        fault kind;
        unsigned every;
    };
    // At random (seeded), one byte in N: a write or a read's 4135-byte frame gets through at
    // least half the time.
    const fault_case cases[] = {
        {"damaged to the host", true, false, damage, 6000},
        {"damaged to the guest", false, true, damage, 6000},
        {"lost to the host", true, false, loss, 6000},
        {"lost to the guest", false, true, loss, 6000},
        {"damaged and lost both ways", true, true, both, 8000},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        seed();
        make();
        install();
        uint32_t random = 12345;
        unsigned made = 0;
        m->on_serial_byte([&](bool to_host, uint8_t& b) {
            random = random * 1103515245u + 12345u;
            if (!(to_host ? c.to_host : c.to_guest) || (random >> 8) % c.every) return true;
            made++;
            if (c.kind == loss || (c.kind == both && made % 2)) return false;
            b ^= 0x24;
            return true;
        });
        EXPECT_EQ(undated(workload()), clean);
        EXPECT_GE(made, 8u) << "faults made";
        for (const auto& [rel, bytes] : files) EXPECT_TRUE(host_file(rel) == bytes) << rel;
        EXPECT_FALSE(fs::exists(share / "A.TXT"));
    }
}

// Noise before every frame from the host: bytes without a marker, a marker begun twice, and a
// marker whose length is beyond any frame. Served by a host link of the test's own behind a Unix
// socket, as hostbridge-serve serves the line.
TEST_P(SerialLine, NoiseBeforeEachReplyIsSkipped) {
    fs::path sock = base / "line.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    hostfs::options opts;
    opts.root = share.string();
    uint64_t replies = 0;
    std::thread host([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        const uint8_t noise[] = {0x00,      0xFF, 0x5A, SER_MARK0, SER_MARK0, SER_MARK1,
                                 SER_HELLO, 0,    0,    0xFF,      0xFF,      0x13};
        hostfs::serial_link link(opts, [&](const uint8_t* p, size_t n) {
            replies++;
            (void)!::write(fd, noise, sizeof noise);
            (void)!::write(fd, p, n);
        });
        uint8_t buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) link.receive(buf, size_t(n));
        ::close(fd);
    });
    make(2, "unix:" + sock.string());
    install();
    EXPECT_EQ(run("TYPE D:\\A.TXT"), "alpha\n");
    EXPECT_EQ(run("COPY D:\\BIG.BIN D:\\BIG2.BIN"), "        1 File(s) copied\n");
    EXPECT_TRUE(host_file("BIG2.BIN") == host_file("BIG.BIN"));
    m.reset();
    host.join();
    ::close(listener);
    EXPECT_GT(replies, 10u);
}

// The transport's failures as the window has them, the same transcript either way: a host that
// falls silent (the 20 s time-out, in virtual time), and replies with a bad transport code or
// with more payload than the call asked for, into a buffer or to a call without one. On the
// window a host file server of the test's own serves and then changes its reply; on the line
// the tap changes the reply as it passes (and makes its CRC anew).
TEST_P(SerialLine, FailuresAreTheWindowsOnes) {
    struct reply_case {
        const char* what;
        uint32_t code; // the request whose first reply is changed; 0: the host says nothing
        size_t at;     // the byte of the reply's control bytes and header changed
        uint8_t value;
        const char* line;
        const char* complaint;
    };
    const size_t RQ_LEN = SER_CTL_BYTES + offsetof(srv_req, rq_len);
    const reply_case cases[] = {
        {"silent host", 0, 0, 0, "TYPE D:\\A.TXT", "Fileserver timeout...\n"},
        {"bad transport code", SRV_OPEN, 0, 0x7F, "TYPE D:\\A.TXT",
         "Improper return code from fileserver-net...\n"},
        {"more than asked", SRV_FNEXT, RQ_LEN, SRV_HDRLEN + sizeof(srv_findrec) + 4, "DIR D:\\",
         "RX too big...\n"},
        // A close has no buffer (0:0, the vectors): the payload goes nowhere.
        {"payload to a call without a buffer", SRV_CLOSE, RQ_LEN, SRV_HDRLEN + 4, "TYPE D:\\A.TXT",
         "RX too big...\n"},
    };
    for (const reply_case& c : cases) {
        std::string said[2];
        for (int serial = 0; serial < 2; serial++) {
            SCOPED_TRACE(std::string(c.what) + (serial ? " on the line" : " in the window"));
            seed();
            make();
            hostfs::options opts;
            opts.root = share.string();
            hostfs::server srv(opts);
            bool armed = false, silent = false;
            line_tap tap;
            // Changes byte i of a reply (control bytes, header, payload) to the request `code`.
            auto change = [&](uint32_t code, size_t i, uint8_t& b) {
                if (!armed || code != c.code || i != c.at) return;
                b = c.value;
                armed = false;
            };
            if (serial) {
                m->on_serial_byte(
                    [&](bool to_host, uint8_t& b) { return tap.pass(to_host, b) && !(to_host && silent); });
                tap.edit = [&](const std::vector<uint8_t>& request, size_t i, uint8_t& b) {
                    srv_req rq;
                    std::memcpy(&rq, request.data() + SER_CTL_BYTES, SRV_HDRLEN);
                    change(rq.rq_code, i, b);
                };
            } else {
                m->on_doorbell([&](uint8_t* w, size_t n) {
                    if (silent) return;
                    srv_req rq;
                    std::memcpy(&rq, w + SRV_REQ_OFFSET, SRV_HDRLEN);
                    srv.doorbell(w, n);
                    for (size_t i = 0; i < SER_CTL_BYTES + SRV_HDRLEN; i++)
                        change(rq.rq_code, i, w[i < SER_CTL_BYTES ? i : SRV_REQ_OFFSET + i - SER_CTL_BYTES]);
                });
            }
            run(serial ? "BRIDGE -2" : "BRIDGE");
            run("HOSTDISK d:");
            armed = c.code != 0;
            silent = c.code == 0;
            m->queue_keys("k");
            size_t mark = m->output().size();
            m->run_line(c.line);
            said[serial] = m->output().substr(mark);
            EXPECT_NE(said[serial].find(c.complaint), std::string::npos) << said[serial];
            EXPECT_FALSE(m->key_available()) << "the key went to the transport's complaint";
            EXPECT_FALSE(armed) << "the reply was changed";
        }
        EXPECT_EQ(said[1], said[0]) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Serial, SerialLine,
                         ::testing::Values(test_support::build{false, vpc::dos_version::v330},
                                           test_support::build{true, vpc::dos_version::v330}),
                         test_support::build_name);

} // namespace
