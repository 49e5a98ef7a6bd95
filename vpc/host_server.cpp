// The adapters between the guest's transports and the host file server library (hostfs): the
// doorbell of the shared window, and the serial line's host end in this process. Both are made
// from the same configuration fields.
#include "host/file_server.h"
#include "host/serial_link.h"
#include "host/udp_link.h"
#include "vpc/impl.h"
#include "vpc/serial/line.h"

namespace vpc {

namespace {

hostfs::options server_options(machine::impl& p) {
    hostfs::options o;
    o.root = p.cfg.share;
    o.read_only = p.cfg.read_only;
    o.write_output = [&p](const uint8_t* b, size_t n) { p.host_write(1, b, n); };
    o.write_error = [&p](const uint8_t* b, size_t n) { p.host_write(2, b, n); };
    o.trace = p.trace;
    o.names = p.cfg.codepage == 850 ? hostfs::codepage::cp850 : hostfs::codepage::cp437;
    return o;
}

// Makes T from the server's options; an unusable share is the virtual PC's failure.
template <class T, class... Args> std::unique_ptr<T> make_host(machine::impl& p, Args&&... args) {
    try {
        return std::make_unique<T>(server_options(p), std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        throw failure("cannot export " + p.cfg.share + " to the guest: " + e.what());
    }
}

// The link answers each frame from inside receive(): the reply reaches the UART before the
// guest's OUT instruction has finished.
class link_end : public line_end {
public:
    link_end(machine::impl& p, serial_port& port)
        : link_(make_host<hostfs::serial_link>(
              p, [&port](const uint8_t* data, size_t n) { port.deliver(data, n); })) {}
    void send(uint8_t byte) override { link_->receive(&byte, 1); }
    void poll(int) override {}
    bool connected() const override { return true; }

private:
    std::unique_ptr<hostfs::serial_link> link_;
};

} // namespace

std::shared_ptr<void> host_file_server(machine::impl& p, std::function<void(uint8_t*, size_t)>& doorbell) {
    std::shared_ptr<hostfs::server> s = make_host<hostfs::server>(p);
    doorbell = [s](uint8_t* window, size_t size) { s->doorbell(window, size); };
    return s;
}

std::unique_ptr<line_end> host_serial_link(machine::impl& p, serial_port& port) {
    return std::make_unique<link_end>(p, port);
}

} // namespace vpc

namespace vpc {

// 64 sessions and an hour's silence, as hostbridge-serve holds by default.
std::shared_ptr<void> host_udp_link(machine::impl& p,
                                    std::function<void(const uint8_t*, size_t, const std::string& peer)> send) {
    return std::shared_ptr<hostfs::udp_link>(
        make_host<hostfs::udp_link>(p, std::move(send), size_t(64), std::chrono::hours(1)));
}

} // namespace vpc
