// The serial port's line: bytes between the UART and the host's end, through the test hook;
// the Unix socket client; the port's entries in the BIOS data area; the --serial option.
#include "vpc/serial/line.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr int IDLE_WAIT_MS = 1;
constexpr size_t SEND_CHUNK = 4096; // bytes gathered before they must go out
constexpr int STALL_MS = 10000;     // a host that takes none of them for this long has hung

// A non-blocking client of a Unix stream socket. The guest's bytes are gathered and go out when
// the guest looks for its reply (an empty FIFO), at a tick, or by the chunk: one system call per
// byte would cost more than the rest of the virtual PC's work on a frame.
class unix_end : public line_end {
public:
    unix_end(int fd, serial_port& port) : fd_(fd), port_(port) {}
    ~unix_end() override {
        try {
            flush(); // the guest's last bytes, if the host takes them
        } catch (const failure&) {}
        ::close(fd_);
    }
    void send(uint8_t byte) override {
        if (!open_) return;
        out_.push_back(byte);
        if (out_.size() >= SEND_CHUNK) flush();
    }
    void poll(int wait_ms) override {
        flush();
        if (!open_) return;
        if (wait_ms > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0) return;
        }
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                port_.deliver(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) gone();
            return;
        }
    }
    bool connected() const override { return open_; }

private:
    // The host went away: the line goes quiet and the modem lines drop, as a cable pulled out.
    void gone() {
        open_ = false;
        out_.clear();
        port_.chip.connected(false);
    }
    void flush() {
        size_t done = 0;
        while (open_ && done < out_.size()) {
            ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The host reads slower than the guest writes; one that stops reading altogether
                // would hang the run.
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, STALL_MS) == 0)
                    throw failure("the host on the serial line stopped reading");
            } else if (n < 0 && errno != EINTR) {
                gone();
            }
        }
        out_.clear();
    }

    int fd_;
    serial_port& port_;
    std::vector<uint8_t> out_;
    bool open_ = true;
};

} // namespace

serial_port::serial_port(uint16_t base_port)
    : base(base_port), chip(
                           [this](uint8_t b) {
                               sent = true;
                               if (hook && !hook(true, b)) return;
                               if (end) end->send(b);
                           },
                           [this] {
                               starved = true;
                               if (end) end->poll(0);
                           }) {}

uint8_t serial_port::in(uint16_t port) { return chip.read(uint8_t(port - base)); }
void serial_port::out(uint16_t port, uint8_t value) { chip.write(uint8_t(port - base), value); }

void serial_port::deliver(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint8_t b = data[i];
        if (hook && !hook(false, b)) continue;
        chip.from_line(b);
    }
}

// A guest that sent this tick is still sending (the status reads between its bytes find no byte
// to read) or has just finished: the host has nothing to answer yet, and a wait would only slow
// the sending down (measured: a 4 KiB frame spans about 20 ticks).
void serial_port::tick() {
    bool waiting = starved && !sent;
    starved = sent = false;
    if (waiting && end) end->poll(IDLE_WAIT_MS);
}

std::unique_ptr<line_end> unix_line(const std::string& path, serial_port& port) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path)
        throw failure("the serial line's socket path \"" + path + "\" is empty or too long");
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw failure(std::string("cannot make a socket for the serial line: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        throw failure("cannot connect the serial line to unix:" + path + ": " + why);
    }
    return std::make_unique<unix_end>(fd, port);
}

// COM N's base port in the BIOS data area (the other COM ports' words stay 0) and one serial
// port in the equipment word's bits 9-11, on the model's BIOS as on a booted PC's.
void serial_install(machine& m) {
    machine::impl& p = m.internals();
    const config& c = p.cfg;
    if (c.serial_com == 0) return;
    if (c.serial_com > 4) throw failure("the serial port must be COM1 to COM4");
    uint16_t base = SER_COM_BASE[c.serial_com - 1];
    p.serial = std::make_unique<serial_port>(base);
    serial_port& s = *p.serial;
    if (c.serial_endpoint.empty())
        s.end = host_serial_link(p, s);
    else if (c.serial_endpoint.compare(0, 5, "unix:") == 0)
        s.end = unix_line(c.serial_endpoint.substr(5), s);
    else
        throw failure("the serial line's endpoint must be unix:PATH, not \"" + c.serial_endpoint + "\"");
    s.chip.connected(true);
    m.wr16(BDA_SEG, uint16_t(BDA_COM_PORTS + 2 * (c.serial_com - 1)), base);
    uint16_t equipment = m.rd16(BDA_SEG, BDA_EQUIPMENT);
    m.wr16(BDA_SEG, BDA_EQUIPMENT, uint16_t((equipment & ~0x0E00) | 1 << 9));
}

bool parse_serial(const std::string& option, config& cfg, std::string& why) {
    size_t eq = option.find('=');
    std::string com = option.substr(0, eq);
    std::string endpoint = eq == std::string::npos ? "" : option.substr(eq + 1);
    if (com.size() != 1 || com[0] < '1' || com[0] > '4') {
        why = "the COM port is 1, 2, 3 or 4";
        return false;
    }
    if (eq != std::string::npos && (endpoint.compare(0, 5, "unix:") != 0 || endpoint.size() == 5)) {
        why = "the endpoint is unix:PATH";
        return false;
    }
    cfg.serial_com = uint8_t(com[0] - '0');
    cfg.serial_endpoint = endpoint;
    return true;
}

void machine::on_serial_byte(std::function<bool(bool to_host, uint8_t& byte)> fn) {
    if (!p_->serial) throw failure("this virtual PC has no serial port");
    p_->serial->hook = std::move(fn);
}

} // namespace vpc
