// The virtual PC's serial port: the 16550's registers as the emulated CPU's IN and OUT see them,
// the BIOS data of the port, a frame through the host link in the process and through a Unix
// socket, the time a polled wait takes, and the --serial option.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "protocol/serial.h"
#include "tests/support/command.h"
#include "tests/vpc/guest.h"

using namespace vpc_test;

namespace {

constexpr uint16_t COM2 = 0x2F8;

// Port I/O through the emulated CPU: IN AL,DX / OUT DX,AL and a far return, at a free segment.
struct port_io {
    static constexpr uint16_t SEG = 0x9000;
    vpc::machine& m;
    explicit port_io(vpc::machine& mm) : m(mm) {
        const uint8_t code[] = {0xEC, 0xCB, 0xEE, 0xCB};
        m.write(SEG, 0, code, sizeof code);
        m.code_changed(SEG, 0, sizeof code);
    }
    uint8_t in(uint16_t port) {
        vpc::regs r = call_regs(0);
        r.dx = port;
        m.far_call(SEG, 0, r);
        return uint8_t(r.ax);
    }
    void out(uint16_t port, uint8_t value) {
        vpc::regs r = call_regs(value);
        r.dx = port;
        m.far_call(SEG, 2, r);
    }
    void send(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) out(uint16_t(COM2 + UART_THR), b);
    }
    // What the FIFO holds now.
    std::vector<uint8_t> drain() {
        std::vector<uint8_t> got;
        while (in(uint16_t(COM2 + UART_LSR)) & LSR_DR) got.push_back(in(uint16_t(COM2 + UART_RBR)));
        return got;
    }
};

vpc::config serial_config(uint8_t com, const std::string& share = ".") {
    vpc::config c;
    c.serial_com = com;
    c.share = share;
    return c;
}

// An empty frame of protocol/serial.h.
std::vector<uint8_t> frame(uint8_t kind, uint16_t seq) {
    std::vector<uint8_t> f = {SER_MARK0, SER_MARK1, kind, uint8_t(seq), uint8_t(seq >> 8), 0, 0};
    uint16_t crc = ser_crc_over(&f[2], f.size() - 2);
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(Serial, RegistersAnswerAsA16550) {
    vpc::machine m(serial_config(2));
    port_io io(m);
    int crossed = 0;
    m.on_serial_byte([&](bool, uint8_t&) { return ++crossed, true; });
    struct step {
        uint8_t reg;
        int write; // -1: a read, expecting `value`
        uint8_t value;
        const char* what;
    };
    const step steps[] = {
        {UART_LSR, -1, 0x60, "idle: THRE and TEMT, no byte"},
        {UART_IIR, -1, 0x01, "no interrupt, no FIFO"},
        {UART_FCR, 0x07, 0, ""},
        {UART_IIR, -1, 0xC1, "the FIFO on"},
        {UART_SCR, 0x5A, 0, ""},
        {UART_SCR, -1, 0x5A, "scratch"},
        {UART_LCR, LCR_DLAB | LCR_8N1, 0, ""},
        {UART_DLL, 0x0C, 0, ""},
        {UART_DLM, 0x01, 0, ""},
        {UART_DLL, -1, 0x0C, "divisor latch low"},
        {UART_DLM, -1, 0x01, "divisor latch high"},
        {UART_LCR, -1, 0x83, "LCR"},
        {UART_LCR, LCR_8N1, 0, ""},
        {UART_IER, 0x05, 0, ""},
        {UART_IER, -1, 0x05, "IER kept apart from the latch"},
        {UART_LCR, LCR_DLAB | LCR_8N1, 0, ""},
        {UART_DLL, -1, 0x0C, "the latch kept apart from THR and IER"},
        {UART_LCR, LCR_8N1, 0, ""},
        {UART_MSR, -1, 0xBB, "connected: CTS, DSR, DCD and their changes"},
        {UART_MSR, -1, 0xB0, "the changes read once"},
        {UART_MCR, MCR_LOOP | MCR_OUT2 | MCR_RTS | MCR_DTR, 0, ""},
        {UART_MSR, -1, 0xB0, "loopback: RTS, DTR, OUT2 as CTS, DSR, DCD"},
        {UART_MCR, MCR_LOOP, 0, ""},
        {UART_MSR, -1, 0x0B, "loopback: all dropped"},
        {UART_THR, 0x41, 0, ""},
        {UART_LSR, -1, 0x61, "loopback: the byte received"},
        {UART_RBR, -1, 0x41, "loopback: the byte"},
        {UART_LSR, -1, 0x60, "loopback: read"},
    };
    for (const step& s : steps) {
        if (s.write >= 0)
            io.out(uint16_t(COM2 + s.reg), uint8_t(s.write));
        else
            EXPECT_EQ(io.in(uint16_t(COM2 + s.reg)), s.value) << s.what;
    }
    // Seventeen bytes looped back: the FIFO keeps sixteen, LSR shows the overrun once.
    for (int i = 0; i < 17; i++) io.out(uint16_t(COM2 + UART_THR), uint8_t(i));
    EXPECT_EQ(io.in(uint16_t(COM2 + UART_LSR)), LSR_DR | LSR_OE | LSR_THRE | LSR_TEMT);
    std::vector<uint8_t> got = io.drain();
    EXPECT_EQ(got.size(), 16u);
    EXPECT_EQ(got.back(), 15);
    EXPECT_EQ(crossed, 0) << "a byte looped back went onto the line";
}

TEST(Serial, BiosDataNamesOnlyTheConfiguredPort) {
    for (uint8_t com = 0; com <= 4; com++) {
        vpc::machine m(serial_config(com));
        port_io io(m);
        for (uint8_t n = 1; n <= 4; n++) {
            uint16_t base = SER_COM_BASE[n - 1];
            EXPECT_EQ(m.rd16(vpc::BDA_SEG, uint16_t(2 * (n - 1))), n == com ? base : 0)
                << int(com) << " " << int(n);
            EXPECT_EQ(io.in(uint16_t(base + UART_LSR)), n == com ? 0x60 : 0xFF) << int(com) << " " << int(n);
        }
        vpc::regs r = call_regs(0);
        m.interrupt(0x11, r);
        EXPECT_EQ((r.ax >> 9) & 7, com ? 1 : 0) << int(com);
        EXPECT_EQ(r.ax & 0x1FF, 0x21) << int(com);
    }
    // A booted PC's BIOS data the same, beside its floppy drives.
    scratch_dir dir;
    std::filesystem::path img = dir.path / "empty.img";
    std::filesystem::resize_file((std::ofstream(img), img), 1474560);
    vpc::config c = serial_config(3);
    c.boot_floppy = img.string();
    c.floppy_b = "none";
    vpc::machine m(c);
    EXPECT_EQ(m.rd16(vpc::BDA_SEG, 4), 0x3E8);
    EXPECT_EQ(m.rd16(vpc::BDA_SEG, 0), 0);
    EXPECT_EQ(m.rd16(vpc::BDA_SEG, 0x10), 0x0261); // two floppy drives, colour text, one serial port
}

TEST(Serial, HelloFrameGetsItsReplyThroughTheLinkInTheProcess) {
    scratch_dir dir;
    vpc::config c = serial_config(2, dir.path.string());
    c.trace_host = (dir.path / "trace.txt").string();
    c.trace_guest = vpc::TRACE_PORT;
    c.trace_guest_file = (dir.path / "guest.txt").string();
    auto mp = std::make_unique<vpc::machine>(c);
    vpc::machine& m = *mp;
    port_io io(m);
    size_t to_host = 0, to_guest = 0;
    m.on_serial_byte([&](bool up, uint8_t&) { return ++(up ? to_host : to_guest), true; });
    io.send(frame(SER_HELLO, 7));
    EXPECT_EQ(io.drain(), frame(SER_HELLO, 7));
    EXPECT_EQ(to_host, 9u);
    EXPECT_EQ(to_guest, 9u);

    // The fault hook: a byte lost or changed on the way gets no reply, and the link says why.
    m.on_serial_byte([](bool up, uint8_t& b) { return !(up && b == SER_MARK0); });
    io.send(frame(SER_HELLO, 8));
    EXPECT_TRUE(io.drain().empty());
    m.on_serial_byte([](bool up, uint8_t& b) {
        if (up && b == 9) b = 10;
        return true;
    });
    io.send(frame(SER_HELLO, 9));
    EXPECT_TRUE(io.drain().empty());
    mp.reset(); // the trace files complete
    std::string trace = file_text(c.trace_host);
    EXPECT_NE(trace.find("serial: hello 7"), std::string::npos) << trace;
    EXPECT_NE(trace.find("serial: bad crc"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("serial: hello 9"), std::string::npos) << trace;
    std::string ports = file_text(c.trace_guest_file);
    EXPECT_NE(ports.find("port out 02F8 A5 at 9000:0002"), std::string::npos) << ports;
    EXPECT_NE(ports.find("port in 02FD -> 61 at 9000:0000"), std::string::npos) << ports;
}

// The native build reaches the same UART through its port services.
TEST(Serial, NativeProgramsReadAndWriteTheUart) {
    vpc::config c = serial_config(2);
    c.trace_guest = vpc::TRACE_PORT;
    scratch_dir dir;
    c.trace_guest_file = (dir.path / "guest.txt").string();
    {
        vpc::machine m(c);
        EXPECT_EQ(m.exec_native(NATIVE_PROBE, "C:\\NPROBE.COM", " uart"), 0);
        EXPECT_NE(m.output().find("scratch 5A, COM1 status FF\n"), std::string::npos) << m.output();
    }
    EXPECT_NE(file_text(c.trace_guest_file).find("port in 02FF -> 5A at host"), std::string::npos);
}

namespace {

// A peer on a listening Unix socket: `serve` gets the accepted connection.
struct socket_peer {
    std::string path;
    int listener = -1;
    std::thread thread;
    socket_peer(const std::filesystem::path& dir, std::function<void(int fd)> serve)
        : path((dir / "line.sock").string()) {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        thread = std::thread([this, serve] {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        });
    }
    ~socket_peer() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
};

std::vector<uint8_t> read_n(int fd, size_t n) {
    std::vector<uint8_t> got(n);
    size_t have = 0;
    while (have < n) {
        ssize_t k = ::read(fd, got.data() + have, n - have);
        if (k <= 0) break;
        have += size_t(k);
    }
    got.resize(have);
    return got;
}

} // namespace

TEST(Serial, UnixEndpointCarriesBytesBothWaysWithoutLoss) {
    scratch_dir dir;
    // The peer answers the frame with it and 31 bytes more: more than the FIFO holds.
    std::vector<uint8_t> reply = frame(SER_HELLO, 3);
    for (uint8_t i = 0; i < 31; i++) reply.push_back(i);
    std::vector<uint8_t> heard;
    socket_peer peer(dir.path, [&](int fd) {
        heard = read_n(fd, 9);
        EXPECT_EQ(::write(fd, reply.data(), reply.size()), ssize_t(reply.size()));
    });
    vpc::config c = serial_config(2);
    c.serial_endpoint = "unix:" + peer.path;
    vpc::machine m(c);
    port_io io(m);
    io.send(frame(SER_HELLO, 3));
    std::vector<uint8_t> got;
    for (int i = 0; i < 2000 && got.size() < reply.size(); i++) {
        uint8_t lsr = io.in(uint16_t(COM2 + UART_LSR));
        EXPECT_FALSE(lsr & LSR_OE);
        if (lsr & LSR_DR)
            got.push_back(io.in(uint16_t(COM2 + UART_RBR)));
        else
            m.advance_to_next_tick(); // the guest idles: the line gets its moment
    }
    EXPECT_EQ(got, reply);
    EXPECT_EQ(heard, frame(SER_HELLO, 3));
    // The peer has closed: the modem lines drop once the line has been looked at.
    for (int i = 0; i < 100 && (io.in(uint16_t(COM2 + UART_MSR)) & 0xB0); i++) m.advance_to_next_tick();
    EXPECT_EQ(io.in(uint16_t(COM2 + UART_MSR)) & 0xB0, 0);
}

TEST(Serial, UnixEndpointThatCannotBeReachedIsAFailure) {
    scratch_dir dir;
    vpc::config c = serial_config(1);
    c.serial_endpoint = "unix:" + (dir.path / "none.sock").string();
    try {
        vpc::machine m(c);
        FAIL() << "a machine was made without its serial line";
    } catch (const vpc::failure& e) {
        EXPECT_NE(std::string(e.what()).find("cannot connect the serial line to unix:"), std::string::npos)
            << e.what();
    }
}

// A guest that polls an empty line reaches its time-out in virtual time: at once on the link in
// the process, within about a millisecond a tick on a socket whose host says nothing (the wait
// gives the host its chance without spinning); a byte that comes later ends the wait.
TEST(SerialEmulated, PolledWaitEndsByTicksOrByTheByte) {
    scratch_dir dir;
    {
        vpc::machine m(serial_config(2));
        uint32_t t0 = m.ticks();
        EXPECT_EQ(m.exec(guest("UARTWAIT"), ""), 1);
        EXPECT_GE(m.ticks() - t0, 360u);
    }
    for (bool answer : {false, true}) {
        socket_peer peer(dir.path, [&](int fd) {
            if (!answer) {
                read_n(fd, 1); // until the machine closes the line
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(::write(fd, "x", 1), 1);
        });
        vpc::config c = serial_config(2);
        c.serial_endpoint = "unix:" + peer.path;
        vpc::machine m(c);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m.exec(guest("UARTWAIT"), ""), answer ? 2 : 1);
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(ms, 900) << answer;
        if (!answer) {
            EXPECT_GT(ms, 300) << "the wait did not give the host its moment per tick";
        }
        std::filesystem::remove(peer.path);
    }
}

TEST(Serial, OptionTakesAPortAndAnEndpoint) {
    struct option_case {
        const char* text;
        bool good;
        uint8_t com;
        const char* endpoint;
    };
    for (const option_case& c :
         std::vector<option_case>{{"2", true, 2, ""},
                                  {"4=unix:/run/hb.sock", true, 4, "unix:/run/hb.sock"},
                                  {"0", false, 0, ""},
                                  {"5", false, 0, ""},
                                  {"12", false, 0, ""},
                                  {"2=tcp:5555", false, 0, ""},
                                  {"2=unix:", false, 0, ""},
                                  {"", false, 0, ""}}) {
        vpc::config cfg;
        std::string why;
        EXPECT_EQ(vpc::parse_serial(c.text, cfg, why), c.good) << c.text;
        EXPECT_EQ(cfg.serial_com, c.com) << c.text;
        EXPECT_EQ(cfg.serial_endpoint, c.endpoint) << c.text;
        EXPECT_EQ(why.empty(), c.good) << c.text;
    }
    std::string vpc = test_support::shell_quote(VPC_BINARY);
    test_support::command_result r = test_support::run_command(vpc + " --serial 5 -c 'ECHO x'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--serial: the COM port is 1, 2, 3 or 4"), std::string::npos) << r.err;
    r = test_support::run_command(vpc + " --serial 2=unix:/nonexistent/sock -c 'ECHO x'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot connect the serial line to unix:/nonexistent/sock"), std::string::npos)
        << r.err;
    r = test_support::run_command(vpc + " --serial 1 -c 'ECHO x'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "x\n");
}
