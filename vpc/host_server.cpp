// The adapter between the doorbell and the host file server library (hostfs).
#include "host/file_server.h"
#include "vpc/impl.h"

namespace vpc {

std::shared_ptr<void> host_file_server(machine::impl& p, std::function<void(uint8_t*, size_t)>& doorbell) {
    hostfs::options o;
    o.root = p.cfg.share;
    o.read_only = p.cfg.read_only;
    o.write_output = [&p](const uint8_t* b, size_t n) { p.host_write(1, b, n); };
    o.write_error = [&p](const uint8_t* b, size_t n) { p.host_write(2, b, n); };
    o.trace = p.trace;
    o.names = p.cfg.codepage == 850 ? hostfs::codepage::cp850 : hostfs::codepage::cp437;
    std::shared_ptr<hostfs::server> s;
    try {
        s = std::make_shared<hostfs::server>(std::move(o));
    } catch (const std::exception& e) {
        throw failure("cannot export " + p.cfg.share + " to the guest: " + e.what());
    }
    doorbell = [s](uint8_t* window, size_t size) { s->doorbell(window, size); };
    return s;
}

} // namespace vpc
