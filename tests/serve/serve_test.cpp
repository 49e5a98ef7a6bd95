// hostbridge-serve as an emulator and a user meet it: the real binary run as a child process over
// a directory under the build tree, spoken to in frames of protocol/serial.h over each kind of
// endpoint, through its window's memory file and doorbell socket, or in datagrams of
// protocol/net.h from guests' sockets on 127.0.0.1, ended by a signal. Every read waits at most
// a few seconds, so a daemon that answers nothing fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "protocol/net.h"
#include "protocol/serial.h"
#include "protocol/window.h"
#include "tests/support/command.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

constexpr int WAIT_MS = 5000; // the longest any single answer may take

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct scratch {
    fs::path path;
    scratch() {
        std::string t = (fs::path(SCRATCH_DIR) / "serve-XXXXXX").string();
        path = mkdtemp(t.data());
        fs::create_directory(path / "share");
    }
    ~scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path share() const { return path / "share"; }
};

// ---- frames, as BRIDGE sends them ----

bytes frame(std::uint8_t kind, std::uint16_t seq, const bytes& body) {
    bytes f = {SER_MARK0,
               SER_MARK1,
               kind,
               std::uint8_t(seq),
               std::uint8_t(seq >> 8),
               std::uint8_t(body.size()),
               std::uint8_t(body.size() >> 8)};
    for (std::uint8_t c : body) f.push_back(c);
    std::uint16_t crc = ser_crc_over(&f[2], f.size() - 2);
    f.push_back(std::uint8_t(crc));
    f.push_back(std::uint8_t(crc >> 8));
    return f;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// A SER_CALL body: the control bytes 01 00 00 00, the header (rq_kind 1, rq_len, code, p1, p2)
// and the payload.
bytes call_body(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const std::string& payload) {
    bytes b(SER_CTL_BYTES + SRV_HDRLEN, 0);
    b[0] = 1;
    std::uint8_t* h = &b[SER_CTL_BYTES];
    h[0] = 1;
    h[4] = std::uint8_t(SRV_HDRLEN + payload.size());
    h[5] = std::uint8_t((SRV_HDRLEN + payload.size()) >> 8);
    put32(h + 16, code);
    put32(h + 20, p1);
    put32(h + 24, p2);
    for (char c : payload) b.push_back(std::uint8_t(c));
    return b;
}

std::string path(const char* p) { return std::string(p) + '\0'; }

struct reply {
    std::uint8_t kind = 0;
    std::uint16_t seq = 0;
    bytes body;
    bool ok() const {
        return body.size() >= SER_CTL_BYTES + SRV_HDRLEN && body[0] == 0 && body[1] && get32(&body[20]) == 0;
    }
    std::uint32_t p1() const { return body.size() >= 28 ? get32(&body[SER_CTL_BYTES + 20]) : 0xFFFFFFFF; }
    std::uint32_t err() const { return ok() ? 0 : p1(); }
    std::string data() const {
        return body.size() > SER_CTL_BYTES + SRV_HDRLEN
                   ? std::string(body.begin() + SER_CTL_BYTES + SRV_HDRLEN, body.end())
                   : std::string();
    }
};

// ---- the guest's end of the line: a socket, a pty's slave or a pty's master ----

class line {
public:
    explicit line(int fd) : fd_(fd) {}
    line(const line&) = delete;
    ~line() { close_it(); }
    void close_it() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    void send(const bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            ssize_t w = write(fd_, b.data() + done, b.size() - done);
            ASSERT_GT(w, 0) << std::strerror(errno);
            done += std::size_t(w);
        }
    }

    // n bytes, or fewer when the time is up or the other end has gone.
    bytes read_some(std::size_t n, int ms = WAIT_MS) {
        bytes b;
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (b.size() < n) {
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count());
            pollfd p = {fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            std::uint8_t buf[4096];
            ssize_t r = read(fd_, buf, std::min(sizeof buf, n - b.size()));
            if (r <= 0) {
                eof_ = true;
                break;
            }
            b.insert(b.end(), buf, buf + r);
        }
        return b;
    }
    bool saw_eof() const { return eof_; }

    // The next frame; an empty kind when none came whole in time.
    reply next() {
        reply r;
        bytes head = read_some(SER_HEAD);
        if (head.size() < SER_HEAD) return r;
        EXPECT_EQ(head[0], SER_MARK0);
        EXPECT_EQ(head[1], SER_MARK1);
        std::size_t len = head[5] | head[6] << 8;
        bytes rest = read_some(len + 2);
        if (rest.size() < len + 2) return r;
        bytes body(rest.begin(), rest.begin() + std::ptrdiff_t(len));
        bytes again = frame(head[2], std::uint16_t(head[3] | head[4] << 8), body);
        EXPECT_EQ(again[SER_HEAD + len], rest[len]) << "reply's CRC";
        EXPECT_EQ(again[SER_HEAD + len + 1], rest[len + 1]) << "reply's CRC";
        r.kind = head[2];
        r.seq = std::uint16_t(head[3] | head[4] << 8);
        r.body = body;
        return r;
    }

    void hello() {
        send(frame(SER_HELLO, seq_, {}));
        reply r = next();
        EXPECT_EQ(r.kind, SER_HELLO);
        EXPECT_EQ(r.seq, seq_);
    }
    reply call(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const std::string& payload = "") {
        ++seq_;
        send(frame(SER_CALL, seq_, call_body(code, p1, p2, payload)));
        reply r = next();
        EXPECT_EQ(r.kind, SER_CALL);
        EXPECT_EQ(r.seq, seq_);
        return r;
    }
    std::uint16_t seq_ = 100;

private:
    int fd_;
    bool eof_ = false;
};

// ---- the daemon ----

class daemon_process {
public:
    daemon_process(const std::vector<std::string>& args, const fs::path& err_file) : err_(err_file) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out[1], 1);
            dup2(e, 2);
            close(out[0]);
            std::vector<char*> argv = {const_cast<char*>(SERVE_BIN)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(SERVE_BIN, argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~daemon_process() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }

    // The first line of standard output, "hostbridge-serve: ...".
    std::string ready_line() {
        line out(dup(out_));
        std::string s;
        for (;;) {
            bytes b = out.read_some(1);
            if (b.empty() || b[0] == '\n') break;
            s += char(b[0]);
        }
        return s;
    }

    // The exit status after `sig`; -1 when it did not exit by itself in time.
    int stop(int sig = SIGTERM) {
        kill(pid_, sig);
        auto end = clock_type::now() + std::chrono::milliseconds(WAIT_MS);
        while (clock_type::now() < end) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string err() const { return slurp(err_); }

    // The CPU time it has used, in clock ticks (user and system, /proc/PID/stat fields 14, 15).
    long cpu_ticks() const {
        std::string st = slurp("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream in(st.substr(st.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; i++) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    fs::path err_;
};

int connect_unix(const fs::path& p) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP address's family and text without brackets ("127.0.0.1", "::1").
int connect_tcp(const std::string& addr, int port) {
    bool v6 = addr.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(std::uint16_t(port));
        inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(std::uint16_t(port));
        inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port the system has just given out and taken back, free for the daemon to bind to; 0 when
// the address cannot be bound here (no IPv6).
int free_port(const std::string& addr) {
    bool v6 = addr.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    }
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    close(fd);
    return port;
}

void make_raw(int fd) {
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

// ---- the same session over every endpoint ----

enum class via { unix_socket, tcp_default, tcp_v4, tcp_v6, pty, device };

struct endpoint_case {
    const char* name;
    via kind;
};

void PrintTo(const endpoint_case& c, std::ostream* os) { *os << c.name; }

class EveryEndpoint : public ::testing::TestWithParam<endpoint_case> {};

// A guest's first requests after installing: the root is a directory, a file made, written and
// closed, opened again and read back; the file is in DIR on the host.
TEST_P(EveryEndpoint, ServesAGuestsFiles) {
    scratch s;
    std::string endpoint, addr;
    int port = 0;
    int pty_master = -1, pty_slave = -1;
    switch (GetParam().kind) {
    case via::unix_socket: endpoint = "unix:" + (s.path / "sock").string(); break;
    case via::tcp_default:
        addr = "127.0.0.1";
        port = free_port(addr);
        endpoint = "tcp:" + std::to_string(port);
        break;
    case via::tcp_v4:
        addr = "127.0.0.1";
        port = free_port(addr);
        endpoint = "tcp:127.0.0.1:" + std::to_string(port);
        break;
    case via::tcp_v6:
        addr = "::1";
        port = free_port(addr);
        if (!port) GTEST_SKIP() << "no IPv6 loopback here";
        endpoint = "tcp:[::1]:" + std::to_string(port);
        break;
    case via::pty: endpoint = "pty"; break;
    case via::device: {
        // A pty's slave stands in for a real port; the test holds the master, as the cable.
        char name[256];
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(openpty(&pty_master, &pty_slave, name, &raw, nullptr), 0);
        endpoint = std::string("device:") + name;
        break;
    }
    }
    daemon_process d({s.share().string(), endpoint}, s.path / "err");
    std::string ready = d.ready_line();
    int fd = -1;
    if (GetParam().kind == via::pty) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ready, m, std::regex("hostbridge-serve: pty (/dev/\\S+)"))) << ready;
        fd = open(m[1].str().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0) << m[1];
        make_raw(fd);
    } else {
        ASSERT_EQ(ready, "hostbridge-serve: listening on " + endpoint) << d.err();
        if (GetParam().kind == via::unix_socket) fd = connect_unix(s.path / "sock");
        if (GetParam().kind == via::device) {
            fd = pty_master;
            close(pty_slave);
        }
        if (port) fd = connect_tcp(addr, port);
    }
    ASSERT_GE(fd, 0);
    line l(fd);
    l.hello();
    EXPECT_TRUE(l.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
    reply made = l.call(SRV_CREATE, SRV_OPEN_HANDLE, SRV_MODE_WRITABLE, path("\\NEW.TXT"));
    ASSERT_TRUE(made.ok());
    std::uint32_t id = made.p1() & 0xFFFF;
    std::string text = "over the line\r\n";
    reply wrote = l.call(SRV_WRITE, id, std::uint32_t(text.size()), text);
    EXPECT_TRUE(wrote.ok());
    EXPECT_EQ(wrote.p1(), text.size());
    EXPECT_TRUE(l.call(SRV_CLOSE, id, 0).ok());
    reply opened = l.call(SRV_OPEN, 0x40, 0, path("\\new.txt"));
    ASSERT_TRUE(opened.ok());
    reply got = l.call(SRV_READ, opened.p1() & 0xFFFF, 4096);
    EXPECT_EQ(got.data(), text);
    EXPECT_EQ(slurp(s.share() / "NEW.TXT"), text);
    EXPECT_EQ(d.stop(), 0) << d.err();
}

INSTANTIATE_TEST_SUITE_P(
    Serve, EveryEndpoint,
    ::testing::Values(endpoint_case{"unix", via::unix_socket}, endpoint_case{"tcp_port", via::tcp_default},
                      endpoint_case{"tcp_ipv4", via::tcp_v4}, endpoint_case{"tcp_ipv6", via::tcp_v6},
                      endpoint_case{"pty", via::pty}, endpoint_case{"device", via::device}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one guest at a time, sessions, signals, the trace ----

class Serve : public ::testing::Test {
protected:
    scratch s;
    fs::path sock = s.path / "sock";
    fs::path trace = s.path / "trace";

    std::unique_ptr<daemon_process> start(std::vector<std::string> opts = {}) {
        opts.push_back("--trace");
        opts.push_back(trace.string());
        opts.push_back(s.share().string());
        opts.push_back("unix:" + sock.string());
        auto d = std::make_unique<daemon_process>(opts, s.path / "err");
        EXPECT_EQ(d->ready_line(), "hostbridge-serve: listening on unix:" + sock.string()) << d->err();
        return d;
    }
    std::string last_counts() {
        std::string t = slurp(trace), last;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("counts:", 0) == 0) last = l;
        return last;
    }
};

TEST_F(Serve, ASecondGuestIsRefusedWhileOneIsServed) {
    auto d = start();
    line first(connect_unix(sock));
    first.hello();
    for (int i = 0; i < 2; i++) {
        line second(connect_unix(sock));
        ASSERT_GE(second.fd(), 0);
        EXPECT_TRUE(second.read_some(1).empty());
        EXPECT_TRUE(second.saw_eof()) << "the second guest's connection stays open";
    }
    EXPECT_TRUE(first.call(SRV_CHKDIR, 0, 0, path("\\")).ok()) << "the first guest lost its line";
    EXPECT_EQ(d->stop(), 0);
    std::string err = d->err();
    std::size_t at = err.find("refused");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("refused", at + 1), std::string::npos) << "said more than once: " << err;
}

// The next guest after a dropped connection gets a fresh server: the earlier guest's file id
// is unknown to it (error 6), and its file is closed on the host.
TEST_F(Serve, AGuestAfterADropStartsAfresh) {
    std::ofstream(s.share() / "OLD.TXT") << "old";
    auto d = start();
    std::uint32_t id;
    {
        line first(connect_unix(sock));
        first.hello();
        reply r = first.call(SRV_OPEN, 0x12 /* read-write, deny all */, 0, path("\\OLD.TXT"));
        ASSERT_TRUE(r.ok());
        id = r.p1() & 0xFFFF;
    }
    line next(connect_unix(sock));
    ASSERT_GE(next.fd(), 0);
    next.hello();
    EXPECT_EQ(next.call(SRV_READ, id, 16).err(), 6u);
    // Deny-all held by a live id would refuse this open with 32.
    EXPECT_TRUE(next.call(SRV_OPEN, 0x12, 0, path("\\OLD.TXT")).ok());
    EXPECT_EQ(d->stop(), 0);
    EXPECT_NE(slurp(trace).find("serial: dropped"), std::string::npos);
}

// SIGTERM and SIGINT end the daemon with status 0 with a guest still connected: its socket file
// is gone and the trace ends with the counts.
TEST_F(Serve, ASignalEndsItCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        auto d = start();
        line l(connect_unix(sock));
        l.hello();
        EXPECT_TRUE(l.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
        EXPECT_EQ(d->stop(sig), 0) << strsignal(sig) << d->err();
        EXPECT_FALSE(fs::exists(fs::symlink_status(sock))) << strsignal(sig);
        EXPECT_EQ(last_counts(),
                  "counts: calls=1 replays=0 hellos=1 bad_crc=0 too_long=0 skipped=0 sessions=2")
            << strsignal(sig);
    }
}

// A damaged frame is dropped unread, and a request sent twice with one number is applied once:
// the write's bytes are in the file once, and both answers are the same.
TEST_F(Serve, DamageAndRepeatsAreCountedAndNeverActedOn) {
    auto d = start();
    line l(connect_unix(sock));
    l.hello();
    reply made = l.call(SRV_CREATE, SRV_OPEN_HANDLE, SRV_MODE_WRITABLE, path("\\TWICE.TXT"));
    ASSERT_TRUE(made.ok());
    std::uint32_t id = made.p1() & 0xFFFF;
    bytes write = frame(SER_CALL, 7, call_body(SRV_WRITE, id, 3, "abc"));
    bytes damaged = write;
    damaged[damaged.size() - 3] ^= 0x01; // the last payload byte: "abb"
    l.send(damaged);
    l.send(write);
    reply once = l.next();
    l.send(write);
    reply again = l.next();
    EXPECT_EQ(once.seq, 7);
    EXPECT_TRUE(once.ok());
    EXPECT_EQ(once.body, again.body);
    l.seq_ = 7;
    EXPECT_TRUE(l.call(SRV_CLOSE, id, 0).ok());
    EXPECT_EQ(slurp(s.share() / "TWICE.TXT"), "abc");
    EXPECT_EQ(d->stop(), 0);
    EXPECT_TRUE(std::regex_match(last_counts(), std::regex("counts: calls=3 replays=1 hellos=1 bad_crc=1 "
                                                           "too_long=0 skipped=[0-9]+ sessions=2")))
        << last_counts();
    EXPECT_NE(slurp(trace).find("serial: bad crc"), std::string::npos);
}

// The daemon's options reach the server, and DIR is its root: --read-only refuses a change with
// 5, --codepage 850 names a host file in 850 (Ø is 9Dh there; 437 has no Ø, so no such name),
// and no path leads out of DIR.
TEST_F(Serve, OptionsAndConfinementReachTheServer) {
    std::ofstream(s.path / "SECRET.TXT") << "outside";
    std::ofstream(s.share() / "\xC3\x98.txt") << "o slash"; // "Ø.txt" in UTF-8
    struct {
        std::vector<std::string> opts;
        std::uint32_t code, p1, p2;
        const char* path;
        std::uint32_t err;
    } cases[] = {
        {{"--read-only"}, SRV_CREATE, 0, SRV_MODE_WRITABLE, "\\NEW.TXT", 5},
        {{"--read-only"}, SRV_MKDIR, SRV_MODE_WRITABLE, 0, "\\SUB", 5},
        {{"--codepage", "850"}, SRV_OPEN, 0x40, 0, "\\\x9D.TXT", 0},
        {{}, SRV_OPEN, 0x40, 0, "\\\x9D.TXT", 2},
        {{}, SRV_OPEN, 0x40, 0, "\\..\\SECRET.TXT", 5},
        {{}, SRV_OPEN, 0x40, 0, "/../../SECRET.TXT", 5},
    };
    for (const auto& c : cases) {
        auto d = start(c.opts);
        line l(connect_unix(sock));
        l.hello();
        std::string opts;
        for (const std::string& o : c.opts) opts += o + " ";
        EXPECT_EQ(l.call(c.code, c.p1, c.p2, path(c.path)).err(), c.err) << opts << c.path;
        EXPECT_EQ(d->stop(), 0);
    }
    EXPECT_FALSE(fs::exists(s.share() / "NEW.TXT"));
    EXPECT_FALSE(fs::exists(s.share() / "SUB"));
}

// A pty's guest is whoever has its slave open. While nobody has, the daemon waits without
// spinning; a guest that opens it again after closing it gets a fresh session.
TEST_F(Serve, APtyGuestComesAndGoes) {
    daemon_process d({"--trace", trace.string(), s.share().string(), "pty"}, s.path / "err");
    std::smatch m;
    std::string ready = d.ready_line();
    ASSERT_TRUE(std::regex_match(ready, m, std::regex("hostbridge-serve: pty (/dev/\\S+)"))) << ready;
    std::string slave = m[1];
    std::uint32_t id;
    {
        line first(open(slave.c_str(), O_RDWR | O_NOCTTY));
        ASSERT_GE(first.fd(), 0);
        make_raw(first.fd());
        first.hello();
        reply r = first.call(SRV_CREATE, SRV_OPEN_HANDLE, SRV_MODE_WRITABLE, path("\\KEPT.TXT"));
        ASSERT_TRUE(r.ok());
        id = r.p1() & 0xFFFF;
    }
    long before = d.cpu_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Measured: 0 ticks over the half second; a loop on the hang-up takes 49 of the 50.
    EXPECT_LT(d.cpu_ticks() - before, 10) << "the daemon spins while no guest has the pty";
    line next(open(slave.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_GE(next.fd(), 0);
    next.hello();
    EXPECT_EQ(next.call(SRV_WRITE, id, 1, "x").err(), 6u);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(last_counts(), "counts: calls=2 replays=0 hellos=2 bad_crc=0 too_long=0 skipped=0 sessions=4");
}

// ---- the shared window: a memory file and the doorbell's socket, as QEMU uses them ----

// QEMU's side of a window endpoint: the memory file mapped shared (ivshmem's BAR), and the
// socket that isa-debugcon writes the doorbell port's bytes to. Requests are posted in the
// mapping as BRIDGE posts them, and the reply is polled for in ctl_done.
class window_guest {
public:
    window_guest(const fs::path& mem, const fs::path& sock) : bell_(connect_unix(sock)) {
        int fd = open(mem.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            size_ = std::size_t(st.st_size);
            void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) w_ = static_cast<volatile std::uint8_t*>(m);
        }
        if (fd >= 0) close(fd);
    }
    window_guest(const window_guest&) = delete;
    ~window_guest() {
        if (w_) munmap(const_cast<std::uint8_t*>(w_), size_);
    }
    bool ready() const { return w_ && bell_.fd() >= 0; }
    line& bell() { return bell_; }
    volatile std::uint8_t* window() { return w_; }

    void post(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const std::string& payload = "") {
        bytes b = call_body(code, p1, p2, payload);
        for (std::size_t i = 0; i < SER_CTL_BYTES; i++) w_[i] = b[i];
        for (std::size_t i = SER_CTL_BYTES; i < b.size(); i++) w_[SRV_REQ_OFFSET + i - SER_CTL_BYTES] = b[i];
    }
    // Waits for ctl_done; false when no reply came in time.
    bool wait_done(int ms = WAIT_MS) {
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (!w_[1]) {
            if (clock_type::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }
    // The window's reply as a frame body would carry it: control bytes, header, payload.
    reply take() {
        reply r;
        r.kind = SER_CALL;
        for (std::size_t i = 0; i < SER_CTL_BYTES; i++) r.body.push_back(std::uint8_t(w_[i]));
        std::size_t len = w_[SRV_REQ_OFFSET + 4] | w_[SRV_REQ_OFFSET + 5] << 8;
        for (std::size_t i = 0; i < len && SRV_REQ_OFFSET + i < size_; i++)
            r.body.push_back(std::uint8_t(w_[SRV_REQ_OFFSET + i]));
        return r;
    }
    reply call(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const std::string& payload = "") {
        post(code, p1, p2, payload);
        bell_.send({SRV_DOORBELL_VALUE});
        EXPECT_TRUE(wait_done()) << "no reply to request " << code;
        return take();
    }

private:
    line bell_;
    volatile std::uint8_t* w_ = nullptr;
    std::size_t size_ = 0;
};

class Window : public ::testing::Test {
protected:
    scratch s;
    fs::path mem = s.path / "mem";
    fs::path sock = s.path / "bell";
    fs::path trace = s.path / "trace";
    std::string size = "16K"; // as the QEMU options give it

    std::unique_ptr<daemon_process> start(std::vector<std::string> opts = {}) {
        opts.push_back("--trace");
        opts.push_back(trace.string());
        opts.push_back(s.share().string());
        opts.push_back("window:" + mem.string() + "," + sock.string());
        auto d = std::make_unique<daemon_process>(opts, s.path / "err");
        std::string qemu = d->ready_line();
        EXPECT_EQ(qemu, "hostbridge-serve: qemu -object memory-backend-file,id=hb,share=on,mem-path=" +
                            mem.string() + ",size=" + size +
                            " -device ivshmem-plain,memdev=hb -chardev socket,id=hbdb,path=" + sock.string() +
                            ",reconnect=1 -device isa-debugcon,iobase=0xfce0,chardev=hbdb")
            << d->err();
        EXPECT_EQ(d->ready_line(),
                  "hostbridge-serve: listening on window:" + mem.string() + "," + sock.string());
        return d;
    }
    std::string last_counts() {
        std::string t = slurp(trace), last;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("counts:", 0) == 0) last = l;
        return last;
    }
};

// A guest's first requests through the window; at the end the socket is gone and the memory
// file stays, mode 0600 and 16 KiB, for a daemon started again.
TEST_F(Window, ServesAGuestsFilesInTheMemoryFile) {
    auto d = start();
    window_guest g(mem, sock);
    ASSERT_TRUE(g.ready()) << d->err();
    EXPECT_TRUE(g.call(SRV_HELLO, 1, 0).ok());
    EXPECT_TRUE(g.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
    reply made = g.call(SRV_CREATE, SRV_OPEN_HANDLE, SRV_MODE_WRITABLE, path("\\NEW.TXT"));
    ASSERT_TRUE(made.ok());
    std::uint32_t id = made.p1() & 0xFFFF;
    std::string text(4096, 'w');
    EXPECT_EQ(g.call(SRV_WRITE, id, 4096, text).p1(), 4096u);
    EXPECT_TRUE(g.call(SRV_SEEK, id, SRV_SEEK_SET, std::string(4, '\0')).ok());
    EXPECT_EQ(g.call(SRV_READ, id, 4096).data(), text);
    EXPECT_TRUE(g.call(SRV_CLOSE, id, 0).ok());
    EXPECT_EQ(slurp(s.share() / "NEW.TXT"), text);
    EXPECT_EQ(d->stop(), 0) << d->err();
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    struct stat st;
    ASSERT_EQ(stat(mem.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 16384);
    EXPECT_EQ(last_counts(), "counts: calls=7 hellos=1 stale=0 ignored=0 sessions=2");
}

// Only a 3 that finds a request posted (ctl_code 1, ctl_done 0) serves it: another byte, a 3
// after the reply, and a 3 with ctl_code other than 1 leave the window as it was and are counted.
TEST_F(Window, StaleDoorbellsAndOtherBytesServeNothing) {
    auto d = start();
    window_guest g(mem, sock);
    ASSERT_TRUE(g.ready()) << d->err();
    g.post(SRV_CREATE_NEW, 0, SRV_MODE_WRITABLE, path("\\ONCE.TXT"));
    g.bell().send({'A', 0xE9});
    EXPECT_FALSE(g.wait_done(300)) << "a byte other than 3 served the request";
    g.bell().send({SRV_DOORBELL_VALUE});
    ASSERT_TRUE(g.wait_done());
    reply first = g.take();
    ASSERT_TRUE(first.ok());
    // The same request again would be error 80 (file exists), a second file id or a changed
    // window: a stale 3 must leave the reply as it is.
    g.bell().send({SRV_DOORBELL_VALUE});
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // nothing rings while it is posted
    g.post(SRV_CREATE_NEW, 0, SRV_MODE_WRITABLE, path("\\TWO.TXT"));
    g.window()[0] = 2;
    g.bell().send({SRV_DOORBELL_VALUE});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g.window()[1], 0) << "a request with ctl_code 2 was served";
    EXPECT_FALSE(fs::exists(s.share() / "TWO.TXT"));
    EXPECT_EQ(g.call(SRV_CLOSE, first.p1() & 0xFFFF, 0).err(), 0u) << "the file's id went";
    EXPECT_EQ(d->stop(), 0) << d->err();
    EXPECT_EQ(last_counts(), "counts: calls=2 hellos=0 stale=2 ignored=2 sessions=1");
    EXPECT_NE(slurp(trace).find("window: 1 stale, 0 other bytes ignored (ctl_code 0 ctl_done 1)"),
              std::string::npos)
        << slurp(trace);
}

// A guest that installs again (SRV_HELLO, as after QEMU's system_reset, which keeps the socket
// connected) and a new connection on the socket (QEMU started again) both start a fresh
// session: the file the guest before held deny-all is closed.
TEST_F(Window, AHelloOrANewConnectionClosesTheGuestsFiles) {
    std::ofstream(s.share() / "HELD.TXT") << "held";
    auto d = start();
    for (int how = 0; how < 2; how++) {
        std::uint32_t id;
        {
            window_guest g(mem, sock);
            ASSERT_TRUE(g.ready()) << d->err();
            reply r = g.call(SRV_OPEN, 0x12 /* read-write, deny all */, 0, path("\\HELD.TXT"));
            ASSERT_TRUE(r.ok());
            id = r.p1() & 0xFFFF;
            EXPECT_EQ(g.call(SRV_OPEN, 0x40, 0, path("\\HELD.TXT")).err(), 32u);
            if (how == 0) {
                EXPECT_TRUE(g.call(SRV_HELLO, 4660, 0).ok());
                EXPECT_EQ(g.call(SRV_READ, id, 1).err(), 6u);
                EXPECT_TRUE(g.call(SRV_OPEN, 0x12, 0, path("\\HELD.TXT")).ok());
            }
        }
        // A connection that is refused while the one before is still served would not answer.
        window_guest next(mem, sock);
        ASSERT_TRUE(next.ready());
        EXPECT_EQ(next.call(SRV_READ, id, 1).err(), 6u) << how;
        reply again = next.call(SRV_OPEN, 0x12, 0, path("\\HELD.TXT"));
        EXPECT_TRUE(again.ok()) << how;
        EXPECT_TRUE(next.call(SRV_CLOSE, again.p1() & 0xFFFF, 0).ok());
    }
    window_guest last(mem, sock); // served once the connection before is seen to have ended
    ASSERT_TRUE(last.ready());
    EXPECT_TRUE(last.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
    EXPECT_EQ(d->stop(), 0) << d->err();
    std::string t = slurp(trace);
    EXPECT_NE(t.find("hostfs: session 4660: closed 1 files"), std::string::npos) << t;
    EXPECT_NE(t.find("window: dropped after"), std::string::npos) << t;
    EXPECT_EQ(last_counts(), "counts: calls=14 hellos=1 stale=0 ignored=0 sessions=6");
}

// A memory file already there (QEMU started first makes it 0644) is used as it is, never made
// again, and made private.
TEST_F(Window, AFileFoundThereIsKeptAndMadePrivate) {
    std::string kept(16384, '\0');
    kept[0x2000] = 'K';
    std::ofstream(mem, std::ios::binary) << kept;
    ASSERT_EQ(chmod(mem.c_str(), 0644), 0);
    struct stat before, after;
    ASSERT_EQ(stat(mem.c_str(), &before), 0);
    auto d = start();
    ASSERT_EQ(stat(mem.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    window_guest g(mem, sock);
    ASSERT_TRUE(g.ready()) << d->err();
    EXPECT_EQ(g.window()[0x2000], 'K');
    EXPECT_TRUE(g.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
    EXPECT_EQ(d->stop(), 0);
}

// --window-size makes a larger file, named so in the options; the reply is the same.
TEST_F(Window, TheSizeChosenIsTheFilesAndQemus) {
    for (auto [given, shown, bytes] : {std::tuple{"32K", "32K", 32768}, std::tuple{"65536", "64K", 65536}}) {
        size = shown;
        fs::remove(mem);
        auto d = start({"--window-size", given});
        EXPECT_EQ(fs::file_size(mem), std::uintmax_t(bytes));
        window_guest g(mem, sock);
        ASSERT_TRUE(g.ready()) << d->err();
        EXPECT_TRUE(g.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
        EXPECT_EQ(d->stop(), 0);
    }
}

TEST_F(Window, ReadOnlyRefusesChanges) {
    auto d = start({"--read-only"});
    window_guest g(mem, sock);
    ASSERT_TRUE(g.ready()) << d->err();
    EXPECT_EQ(g.call(SRV_CREATE, 0, SRV_MODE_WRITABLE, path("\\NEW.TXT")).err(), 5u);
    EXPECT_TRUE(g.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
    EXPECT_EQ(d->stop(), 0);
    EXPECT_FALSE(fs::exists(s.share() / "NEW.TXT"));
}

// A signal ends it cleanly with QEMU still connected: the socket goes, the memory file stays.
// A daemon started again maps that same file (QEMU's memory: the same inode, what the guest
// left in it kept), so a guest that timed out meanwhile is served again.
TEST_F(Window, ASignalEndsItAndADaemonStartedAgainMapsTheSameFile) {
    struct stat before, after;
    for (int sig : {SIGTERM, SIGINT}) {
        auto d = start();
        window_guest g(mem, sock);
        ASSERT_TRUE(g.ready()) << d->err();
        EXPECT_TRUE(g.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
        g.window()[0x1000] = std::uint8_t(sig); // beyond anything a reply writes
        ASSERT_EQ(stat(mem.c_str(), &before), 0);
        EXPECT_EQ(d->stop(sig), 0) << strsignal(sig) << d->err();
        EXPECT_FALSE(fs::exists(fs::symlink_status(sock))) << strsignal(sig);
        EXPECT_EQ(last_counts(), "counts: calls=1 hellos=0 stale=0 ignored=0 sessions=1") << strsignal(sig);
        // The guest rings while no daemon runs: nobody answers.
        g.post(SRV_CHKDIR, 0, 0, path("\\"));
        auto again = start();
        ASSERT_EQ(stat(mem.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the memory file was made again";
        window_guest back(mem, sock);
        ASSERT_TRUE(back.ready());
        EXPECT_EQ(back.window()[0x1000], std::uint8_t(sig)) << "the guest's memory was not kept";
        EXPECT_TRUE(back.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
        EXPECT_EQ(again->stop(), 0);
    }
}

// A memory file removed and made again is not the memory the emulator mapped (QEMU keeps the
// file it opened at its start): the guest's requests are not seen and time out, and the daemon
// says so once.
TEST_F(Window, AMemoryFileMadeAgainIsNotTheGuests) {
    auto d = start();
    window_guest g(mem, sock);
    ASSERT_TRUE(g.ready()) << d->err();
    EXPECT_TRUE(g.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
    EXPECT_EQ(d->stop(), 0);
    fs::remove(mem);
    d = start();
    window_guest old(mem, sock);
    ASSERT_TRUE(old.ready());
    for (int i = 0; i < 2; i++) {
        g.post(SRV_CHKDIR, 0, 0, path("\\"));
        old.bell().send({SRV_DOORBELL_VALUE});
        EXPECT_FALSE(g.wait_done(300));
    }
    EXPECT_EQ(d->stop(), 0);
    std::string err = d->err();
    std::size_t at = err.find("does QEMU map this memory file?");
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("does QEMU", at + 1), std::string::npos) << "said more than once: " << err;
    EXPECT_EQ(last_counts(), "counts: calls=0 hellos=0 stale=2 ignored=0 sessions=1");
}

// What the daemon refuses before it serves, each with one line and status 2: memory files that
// are no regular file, of another size, that cannot be mapped shared and writable (a memfd
// sealed against writes, opened through the test's own link in /proc), that another daemon
// holds, or that belong to another user or are reached through another user's link; sizes that
// are no power of two or out of range. A file it refuses is left as it was.
TEST(WindowCommandLine, RefusalsExitWith2AndSayWhy) {
    scratch s;
    std::string share = s.share().string();
    std::string bell = (s.path / "bell").string();
    std::ofstream(s.path / "small") << std::string(8192, 'x');
    chmod((s.path / "small").c_str(), 0644);
    int sealed = memfd_create("sealed", MFD_ALLOW_SEALING | MFD_CLOEXEC);
    ASSERT_GE(sealed, 0);
    ASSERT_EQ(ftruncate(sealed, 16384), 0);
    ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), 0);
    std::string sealed_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(sealed);
    std::ofstream(s.path / "held") << std::string(16384, '\0');
    int held = open((s.path / "held").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ASSERT_EQ(mkfifo((s.path / "fifo").c_str(), 0600), 0);
    // Another user's file, and another user's link to a file of this one's (only root can
    // make them here).
    std::ofstream(s.path / "theirs") << std::string(16384, '\0');
    std::ofstream(s.path / "target") << std::string(16384, '\0');
    fs::create_symlink(s.path / "target", s.path / "their-link");
    bool theirs = geteuid() == 0 && chown((s.path / "theirs").c_str(), 65534, 65534) == 0 &&
                  lchown((s.path / "their-link").c_str(), 65534, 65534) == 0;
    auto window = [&](const std::string& mem) { return share + " window:" + mem + "," + bell; };
    struct {
        std::string args;
        const char* says;
        bool needs_root = false;
    } cases[] = {
        {window(s.path.string()), "not a regular file"},
        {window("/dev/null"), "/dev/null: not a regular file"},
        {window((s.path / "fifo").string()), "fifo: not a regular file"},
        {window((s.path / "small").string()), "small: 8192 bytes, not the window's 16384 (--window-size)"},
        {"--window-size 8K " + window((s.path / "small").string()), "must be 16K, 32K or 64K"},
        {"--window-size 24K " + window((s.path / "new").string()), "must be 16K, 32K or 64K"},
        {"--window-size 128K " + window((s.path / "new").string()), "must be 16K, 32K or 64K"},
        {"--window-size 16Q " + window((s.path / "new").string()), "bytes, or a number with K"},
        {"--window-size 32K " + window((s.path / "small").string()), "8192 bytes, not the window's 32768"},
        {"--window-size 16K " + share + " unix:" + bell, "--window-size is for a window: endpoint"},
        {window(sealed_path), "cannot be mapped: Operation not permitted"},
        {window((s.path / "held").string()), "held: in use by another hostbridge-serve"},
        {window((s.path / "no" / "mem").string()), "No such file or directory"},
        {window((s.path / "theirs").string()), "theirs: belongs to another user", true},
        {window((s.path / "their-link").string()), "their-link: a symbolic link of another user", true},
        {share + " window:" + bell, "window:MEMFILE,SOCKET"},
        {share + " window:a,b,c", "window:MEMFILE,SOCKET"},
        {share + " window:," + bell, "window:MEMFILE,SOCKET"},
        {window((s.path / "new").string()) + "/x/y", "No such file or directory"},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !theirs) continue;
        auto r = test_support::run_command("timeout 10 " + std::string(SERVE_BIN) + " " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.rfind("hostbridge-serve: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
    EXPECT_EQ(slurp(s.path / "small"), std::string(8192, 'x'));
    EXPECT_EQ(fs::status(s.path / "small").permissions(), fs::perms(0644)) << "a file refused was changed";
    EXPECT_FALSE(fs::exists(s.path / "new")) << "a memory file made for a daemon that did not start";
    EXPECT_FALSE(fs::exists(fs::symlink_status(bell)));
    close(held);
    close(sealed);
}

// ---- the command line ----

// ---- the network: a guest's datagrams over a UDP socket on the loopback ----

int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// The datagrams of one message (protocol/net.h), in index order.
std::vector<bytes> net_message(std::uint8_t kind, std::uint32_t session, std::uint16_t seq, const bytes& body) {
    std::vector<bytes> v;
    std::uint8_t count = net_pieces(std::uint16_t(body.size()));
    for (std::uint8_t i = 0; i < count; i++) {
        bytes d(NET_HEAD, 0);
        d[NET_AT_MAGIC] = NET_MAGIC;
        d[NET_AT_VERSION] = NET_VERSION;
        d[NET_AT_KIND] = kind;
        d[NET_AT_INDEX] = i;
        d[NET_AT_COUNT] = count;
        d[NET_AT_SEQ] = std::uint8_t(seq);
        d[NET_AT_SEQ + 1] = std::uint8_t(seq >> 8);
        put32(&d[NET_AT_SESSION], session);
        d[NET_AT_LENGTH] = std::uint8_t(body.size());
        d[NET_AT_LENGTH + 1] = std::uint8_t(body.size() >> 8);
        std::size_t from = std::size_t(i) * NET_PIECE_MAX;
        d.insert(d.end(), body.begin() + std::ptrdiff_t(from),
                 body.begin() + std::ptrdiff_t(from + net_piece_length(std::uint16_t(body.size()), i)));
        v.push_back(d);
    }
    return v;
}

// A guest on the network as BRIDGE -P is one: a UDP socket of its own on 127.0.0.1, sending to
// the daemon's port on 127.0.0.1 only.
class udp_guest {
public:
    udp_guest(int port, std::uint32_t session, bool v6 = false) : session_(session) {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(port));
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(std::uint16_t(port));
        int rc = v6 ? connect(fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                    : connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        EXPECT_EQ(rc, 0) << std::strerror(errno);
    }
    udp_guest(const udp_guest&) = delete;
    ~udp_guest() { close(fd_); }

    void send(const bytes& d) { EXPECT_EQ(::send(fd_, d.data(), d.size(), 0), ssize_t(d.size())); }
    void send(const std::vector<bytes>& v) {
        for (const bytes& d : v) send(d);
    }
    // The next datagram; empty when none came in `ms`.
    bytes next(int ms = WAIT_MS) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        bytes b(2048);
        ssize_t r = recv(fd_, b.data(), b.size(), 0);
        b.resize(r > 0 ? std::size_t(r) : 0);
        return b;
    }
    // The pieces of one reply, as they came.
    std::vector<bytes> pieces() {
        std::vector<bytes> v;
        for (;;) {
            bytes d = next();
            if (d.size() < NET_HEAD) break;
            v.push_back(d);
            if (d[NET_AT_INDEX] + 1 == d[NET_AT_COUNT]) break;
        }
        return v;
    }
    // The kind of the one answer to a hello or to a call the host does not serve.
    std::uint8_t answer(std::uint16_t seq) {
        bytes d = next();
        if (d.size() != NET_HEAD) return 0;
        EXPECT_EQ(get32(&d[NET_AT_SESSION]), session_);
        EXPECT_EQ(d[NET_AT_SEQ] | d[NET_AT_SEQ + 1] << 8, seq);
        return d[NET_AT_KIND];
    }
    void hello(std::uint16_t seq = 100) {
        seq_ = seq;
        send(net_message(NET_HELLO, session_, seq_, {}));
        EXPECT_EQ(answer(seq_), NET_HELLO);
    }
    std::vector<bytes> request(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const std::string& payload = "") {
        return net_message(NET_CALL, session_, ++seq_, call_body(code, p1, p2, payload));
    }
    // The reply of the pieces, put together as the serial line's reply.
    reply gather(const std::vector<bytes>& v) {
        reply r;
        r.kind = SER_CALL;
        for (std::size_t i = 0; i < v.size(); i++) {
            EXPECT_EQ(v[i][NET_AT_KIND], NET_CALL);
            EXPECT_EQ(v[i][NET_AT_INDEX], i);
            EXPECT_EQ(get32(&v[i][NET_AT_SESSION]), session_);
            EXPECT_LE(v[i].size(), 1472u);
            r.seq = std::uint16_t(v[i][NET_AT_SEQ] | v[i][NET_AT_SEQ + 1] << 8);
            r.body.insert(r.body.end(), v[i].begin() + NET_HEAD, v[i].end());
        }
        return r;
    }
    reply call(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const std::string& payload = "") {
        send(request(code, p1, p2, payload));
        reply r = gather(pieces());
        EXPECT_EQ(r.seq, seq_);
        return r;
    }
    std::uint32_t session_;
    std::uint16_t seq_ = 100;

private:
    int fd_ = -1;
};

class Udp : public ::testing::Test {
protected:
    scratch s;
    fs::path trace = s.path / "trace";
    int port = free_udp_port();

    std::unique_ptr<daemon_process> start(std::vector<std::string> opts = {}) {
        std::string endpoint = "udp:" + std::to_string(port);
        opts.push_back("--trace");
        opts.push_back(trace.string());
        opts.push_back(s.share().string());
        opts.push_back(endpoint);
        auto d = std::make_unique<daemon_process>(opts, s.path / "err");
        EXPECT_EQ(d->ready_line(), "hostbridge-serve: listening on " + endpoint) << d->err();
        return d;
    }
    std::string last_counts() {
        std::string t = slurp(trace), last;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("counts:", 0) == 0) last = l;
        return last;
    }
};

std::string pattern_4k() {
    std::string data;
    for (int i = 0; i < 4096; i++) data += char('A' + (i * 13 + i / 256) % 26);
    return data;
}

// A guest's session over the socket: 4 KiB each way in three datagrams, a request sent with its
// pieces out of order, a repeated number answered from the reply already sent (the write is
// not applied twice), a lost reply piece got back by sending the request again.
TEST_F(Udp, ServesAGuestsSessionInDatagrams) {
    auto d = start();
    udp_guest g(port, 0x5EED0001);
    g.hello();
    reply made = g.call(SRV_CREATE, SRV_OPEN_HANDLE, SRV_MODE_WRITABLE, path("\\BIG.DAT"));
    ASSERT_TRUE(made.ok()) << d->err();
    std::uint32_t id = made.p1() & 0xFFFF;

    std::string data = pattern_4k();
    std::vector<bytes> write = g.request(SRV_WRITE, id, 4096, data);
    ASSERT_EQ(write.size(), 3u);
    g.send(write[2]);
    g.send(write[0]);
    g.send(write[1]);
    reply once = g.gather(g.pieces());
    EXPECT_TRUE(once.ok());
    EXPECT_EQ(once.p1(), 4096u);
    g.send(write); // its reply lost: the whole request again
    reply again = g.gather(g.pieces());
    EXPECT_EQ(again.body, once.body);
    EXPECT_EQ(fs::file_size(s.share() / "BIG.DAT"), 4096u) << "a write applied twice";

    EXPECT_TRUE(g.call(SRV_SEEK, id, SRV_SEEK_SET, std::string(4, '\0')).ok());
    std::vector<bytes> read = g.request(SRV_READ, id, 4096);
    g.send(read);
    std::vector<bytes> got = g.pieces();
    ASSERT_EQ(got.size(), 3u);
    got.erase(got.begin() + 1); // the middle piece lost on the way
    g.send(read);
    std::vector<bytes> resent = g.pieces();
    ASSERT_EQ(resent.size(), 3u);
    EXPECT_EQ(resent[0], got[0]);
    EXPECT_EQ(resent[2], got[1]);
    reply r = g.gather(resent);
    EXPECT_EQ(r.p1(), 4096u);
    EXPECT_EQ(r.data(), data);
    EXPECT_TRUE(g.call(SRV_CLOSE, id, 0).ok());
    EXPECT_EQ(slurp(s.share() / "BIG.DAT"), data);
    EXPECT_EQ(d->stop(), 0);
    EXPECT_TRUE(std::regex_match(last_counts(),
                                 std::regex("counts: datagrams=12 calls=5 replays=2 hellos=1 sessions=1 held=1 "
                                            "ended=0 expired=0 full=0 gone=0 stale=0 short=0 long=0 foreign=0 "
                                            "malformed=0 refused=0 refused_peers=0")))
        << last_counts();
    EXPECT_NE(slurp(trace).find("udp 5eed0001: hostfs 13 WRITE"), std::string::npos);
}

// Two guests at once, each with its own files: neither can close the other's id. A guest's
// new hello (it rebooted) ends its earlier session and closes its files; the other's stays.
TEST_F(Udp, TwoGuestsSessionsAreApart) {
    std::ofstream(s.share() / "A.TXT") << "guest a";
    std::ofstream(s.share() / "B.TXT") << "guest b";
    auto d = start();
    udp_guest a(port, 0xA), b(port, 0xB);
    a.hello();
    b.hello(200);
    reply ra = a.call(SRV_OPEN, 0x12 /* read-write, deny all */, 0, path("\\A.TXT"));
    ASSERT_TRUE(ra.ok());
    std::uint32_t ia = ra.p1() & 0xFFFF;
    // b has no such id: it can neither close nor read a's file.
    EXPECT_EQ(b.call(SRV_CLOSE, ia, 0).err(), 6u);
    EXPECT_EQ(b.call(SRV_READ, ia, 16).err(), 6u);
    reply rb = b.call(SRV_OPEN, 0x12, 0, path("\\B.TXT"));
    ASSERT_TRUE(rb.ok());
    std::uint32_t ib = rb.p1() & 0xFFFF;
    EXPECT_EQ(ia, ib) << "each session gives out its own ids from 3";
    EXPECT_EQ(b.call(SRV_READ, ib, 16).data(), "guest b");
    EXPECT_EQ(a.call(SRV_READ, ia, 16).data(), "guest a") << "b's calls touched a's file";

    // b reboots: a new session number from the same socket.
    udp_guest& rebooted = b;
    rebooted.session_ = 0xB2;
    rebooted.hello(300);
    // Deny-all still held by b's old id would refuse this open with 32.
    EXPECT_TRUE(rebooted.call(SRV_OPEN, 0x12, 0, path("\\B.TXT")).ok());
    EXPECT_EQ(a.call(SRV_OPEN, 0x12, 0, path("\\A.TXT")).err(), 32u) << "a's file was closed";
    rebooted.session_ = 0xB;
    rebooted.send(rebooted.request(SRV_READ, ib, 16));
    EXPECT_EQ(rebooted.answer(rebooted.seq_), NET_GONE);
    EXPECT_EQ(d->stop(), 0);
    EXPECT_TRUE(std::regex_search(last_counts(), std::regex(" hellos=3 sessions=3 held=2 ended=1 .* gone=1 ")))
        << last_counts();
    std::string t = slurp(trace);
    EXPECT_NE(t.find("udp: session 0000000b from 127.0.0.1:"), std::string::npos) << t;
    EXPECT_NE(t.find("ended: a new hello"), std::string::npos) << t;
}

// A session silent for longer than --session-timeout ends and closes its files; --sessions
// caps the guests served at once, and a refused hello is answered NET_FULL.
TEST_F(Udp, SilenceEndsASessionAndTheCapRefusesMore) {
    std::ofstream(s.share() / "A.TXT") << "a";
    auto d = start({"--session-timeout", "1", "--sessions", "1"});
    udp_guest a(port, 1), b(port, 2);
    a.hello();
    ASSERT_TRUE(a.call(SRV_OPEN, 0x12, 0, path("\\A.TXT")).ok());
    b.send(net_message(NET_HELLO, 2, 7, {}));
    EXPECT_EQ(b.answer(7), NET_FULL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    a.send(a.request(SRV_CHKDIR, 0, 0, path("\\")));
    EXPECT_EQ(a.answer(a.seq_), NET_GONE);
    b.hello(8);
    EXPECT_TRUE(b.call(SRV_OPEN, 0x12, 0, path("\\A.TXT")).ok()) << "a's file is still open";
    EXPECT_EQ(d->stop(), 0);
    EXPECT_TRUE(std::regex_search(last_counts(), std::regex(" expired=1 full=1 gone=1 "))) << last_counts();
    EXPECT_NE(slurp(trace).find("ended: silent for"), std::string::npos);
    EXPECT_NE(d->err().find("guest session ended"), std::string::npos) << d->err();
}

// Datagrams that are not the protocol's, too short, too long or with broken headers are counted
// and dropped; the session they come in beside goes on; --read-only and the export's bounds hold.
TEST_F(Udp, BadDatagramsAreCountedAndTheServersRulesHold) {
    std::ofstream(s.path / "SECRET.TXT") << "outside";
    auto d = start({"--read-only"});
    udp_guest g(port, 3);
    g.hello();
    bytes good = g.request(SRV_CHKDIR, 0, 0, path("\\"))[0];
    bytes broken = good;
    broken[NET_AT_COUNT] = 2;
    g.send(bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'});
    g.send(bytes(8, NET_MAGIC));
    g.send(bytes(1600, NET_MAGIC));
    g.send(broken);
    EXPECT_TRUE(g.next(300).empty());
    g.send(good);
    EXPECT_TRUE(g.gather(g.pieces()).ok());
    EXPECT_EQ(g.call(SRV_MKDIR, SRV_MODE_WRITABLE, 0, path("\\SUB")).err(), 5u);
    EXPECT_EQ(g.call(SRV_OPEN, 0x40, 0, path("\\..\\SECRET.TXT")).err(), 5u);
    EXPECT_FALSE(fs::exists(s.share() / "SUB"));
    EXPECT_EQ(d->stop(), 0);
    EXPECT_TRUE(std::regex_search(last_counts(), std::regex(" short=1 long=1 foreign=1 malformed=1 "))) << last_counts();
}

// --allow names who is served: a network that leaves out 127.0.0.1 refuses the test's guests
// (named once in the log, however many datagrams and ports), 127.0.0.0/8 and --allow-any serve.
TEST_F(Udp, AllowDecidesWhoIsServed) {
    {
        auto d = start({"--allow", "10.0.0.0/8", "--allow", "fd00::/8"});
        udp_guest g(port, 4), h(port, 5);
        for (int i = 0; i < 3; i++) {
            g.send(net_message(NET_HELLO, 4, 1, {}));
            h.send(net_message(NET_HELLO, 5, 1, {}));
        }
        EXPECT_TRUE(g.next(300).empty());
        EXPECT_TRUE(h.next(10).empty());
        EXPECT_EQ(d->stop(), 0);
        std::string err = d->err();
        std::size_t at = err.find("refused 127.0.0.1: not allowed");
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find("refused", at + 1), std::string::npos) << "named more than once: " << err;
        EXPECT_TRUE(std::regex_search(last_counts(), std::regex("datagrams=0 .* refused=6 refused_peers=1$")))
            << last_counts();
    }
    for (std::vector<std::string> allow : {std::vector<std::string>{"--allow", "127.0.0.0/8"},
                                           std::vector<std::string>{"--allow-any"}}) {
        auto d = start(allow);
        udp_guest g(port, 6);
        g.hello();
        EXPECT_TRUE(g.call(SRV_CHKDIR, 0, 0, path("\\")).ok()) << allow[0];
        EXPECT_EQ(d->stop(), 0);
    }
}

// The IPv6 loopback serves too, and --allow matches IPv6 networks.
TEST(ServeAllow, UdpOverTheIpv6Loopback) {
    scratch s;
    int port = free_port("::1");
    if (!port) GTEST_SKIP() << "no IPv6 loopback here";
    std::string endpoint = "udp:[::1]:" + std::to_string(port);
    for (bool served : {true, false}) {
        daemon_process d({"--allow", served ? "::1/128" : "fd00::/8", s.share().string(), endpoint}, s.path / "err");
        ASSERT_EQ(d.ready_line(), "hostbridge-serve: listening on " + endpoint) << d.err();
        udp_guest g(port, 9, true);
        if (served) {
            g.hello();
            EXPECT_TRUE(g.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
        } else {
            g.send(net_message(NET_HELLO, 9, 1, {}));
            EXPECT_TRUE(g.next(300).empty());
        }
        EXPECT_EQ(d.stop(), 0);
        EXPECT_EQ(d.err().find("refused [::1]: not allowed") != std::string::npos, !served) << d.err();
    }
}

// A TCP endpoint on an address beyond the loopback needs --allow or --allow-any: without one it
// does not start; with --allow 127.0.0.0/8 it serves a loopback guest, and one that leaves the
// loopback out closes the guest's connection. (The test's own bytes go to 127.0.0.1 only.)
TEST(ServeAllow, TcpBeyondTheLoopbackNeedsAllow) {
    scratch s;
    int port = free_port("127.0.0.1");
    std::string endpoint = "tcp:0.0.0.0:" + std::to_string(port);
    auto r = test_support::run_command("timeout 10 " + std::string(SERVE_BIN) + " " + s.share().string() + " " +
                                       endpoint);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("reachable from beyond this machine"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--allow"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    {
        daemon_process d({"--allow", "127.0.0.0/8", s.share().string(), endpoint}, s.path / "err");
        ASSERT_EQ(d.ready_line(), "hostbridge-serve: listening on " + endpoint) << d.err();
        line l(connect_tcp("127.0.0.1", port));
        l.hello();
        EXPECT_TRUE(l.call(SRV_CHKDIR, 0, 0, path("\\")).ok());
        EXPECT_EQ(d.stop(), 0);
    }
    daemon_process d({"--allow", "192.0.2.0/24", s.share().string(), endpoint}, s.path / "err");
    ASSERT_EQ(d.ready_line(), "hostbridge-serve: listening on " + endpoint) << d.err();
    for (int i = 0; i < 2; i++) {
        line l(connect_tcp("127.0.0.1", port));
        EXPECT_TRUE(l.read_some(1).empty());
        EXPECT_TRUE(l.saw_eof());
    }
    EXPECT_EQ(d.stop(), 0);
    std::string err = d.err();
    std::size_t at = err.find("refused 127.0.0.1: not allowed");
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("refused", at + 1), std::string::npos) << err;
}

TEST(ServeCommandLine, ErrorsExitWith2AndSayWhy) {
    scratch s;
    std::ofstream(s.path / "file") << "x";
    // A port held by a listening socket of this test.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::string share = s.share().string();
    struct {
        std::string args;
        int status;
        const char* says; // on standard error, or for status 0 on standard output
    } cases[] = {
        {"", 2, "needs DIR and ENDPOINT"},
        {share, 2, "needs DIR and ENDPOINT"},
        {"--bogus " + share + " pty", 2, "unknown option --bogus"},
        {"--codepage 866 " + share + " pty", 2, "437 or 850"},
        {"--trace", 2, "--trace needs a value"},
        {(s.path / "none").string() + " pty", 2, "No such file or directory"},
        {(s.path / "file").string() + " pty", 2, "not a directory"},
        {share + " com1", 2, "unknown endpoint com1"},
        {share + " tcp:0", 2, "not 1 to 65535"},
        {share + " tcp:65536", 2, "not 1 to 65535"},
        {share + " tcp::1:80", 2, "tcp:[ADDR]:PORT"},
        {share + " unix:", 2, "no path"},
        {share + " unix:" + (s.path / "file").string(), 2, "not a socket"},
        {share + " tcp:" + std::to_string(ntohs(a.sin_port)), 2, "Address already in use"},
        {share + " device:" + (s.path / "file").string(), 2, "not a serial port"},
        {"--trace " + (s.path / "no/trace").string() + " " + share + " pty", 2, "No such file or directory"},
        {share + " a b", 2, "one DIR and one ENDPOINT"},
        {share + " udp:0", 2, "not 1 to 65535"},
        {share + " udp:0.0.0.0:" + std::to_string(free_udp_port()), 2, "--allow"},
        {"--allow 10.0.0.1/8 " + share + " udp:5599", 2, "bits set beyond its prefix"},
        {"--allow 10.0.0.0/33 " + share + " udp:5599", 2, "0 to 32"},
        {"--allow lan " + share + " udp:5599", 2, "numeric"},
        {"--allow 10.0.0.0/8 --allow-any " + share + " udp:5599", 2, "exclude each other"},
        {"--allow-any " + share + " pty", 2, "for tcp: and udp:"},
        {"--sessions 0 " + share + " udp:5599", 2, "--sessions takes a number from 1"},
        {"--session-timeout 1 " + share + " pty", 2, "for udp:"},
        {"--help", 0, "usage: hostbridge-serve"},
        {"--version", 0, "hostbridge-serve (hostbridge) " VERSION},
    };
    for (const auto& c : cases) {
        // `timeout`: a daemon that starts where it should have refused must not hold the test.
        auto r = test_support::run_command("timeout 10 " + std::string(SERVE_BIN) + " " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        const std::string& said = c.status ? r.err : r.out;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.args << ": " << said;
        if (c.status) {
            EXPECT_EQ(r.err.rfind("hostbridge-serve: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        }
    }
    close(held);
    EXPECT_EQ(slurp(s.path / "file"), "x") << "a file at the socket's path was changed";
}

} // namespace
