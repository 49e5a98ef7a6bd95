#include "tests/qemu/proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace qemu_tests {

namespace {

sockaddr_un address(const std::filesystem::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    return a;
}

bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

fault_proxy::fault_proxy(const std::filesystem::path& listen, const std::filesystem::path& daemon,
                         line_fault fault, unsigned every)
    : daemon_(daemon), fault_(fault), every_(every) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(listen);
    if (listen_ < 0 || bind(listen_, (sockaddr*)&a, sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("proxy socket " + listen.string());
    thread_ = std::thread([this] { run(); });
}

fault_proxy::~fault_proxy() {
    if (write(stop_[1], "x", 1) != 1) std::terminate();
    thread_.join();
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
}

void fault_proxy::run() {
    for (;;) {
        pollfd w[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        poll(w, 2, -1);
        if (w[1].revents) return;
        int guest = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int host = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(daemon_);
        if (guest < 0 || host < 0 || connect(host, (sockaddr*)&a, sizeof a) != 0) {
            close(guest);
            close(host);
            continue;
        }
        // Each way its own count: [0] guest to host, [1] host to guest.
        unsigned count[2] = {0, 0};
        bool open = true, stop = false;
        while (open) {
            pollfd p[3] = {{guest, POLLIN, 0}, {host, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            poll(p, 3, -1);
            if (p[2].revents) open = false, stop = true;
            for (int way = 0; way < 2 && open; way++) {
                if (!p[way].revents) continue;
                unsigned char in[4096], out[4096];
                ssize_t n = read(p[way].fd, in, sizeof in);
                if (n <= 0) {
                    open = false;
                    break;
                }
                size_t m = 0;
                for (ssize_t i = 0; i < n; i++) {
                    if (++count[way] % every_ != 0) {
                        out[m++] = in[i];
                        continue;
                    }
                    faults_++;
                    if (fault_ == line_fault::damage) out[m++] = (unsigned char)~in[i];
                }
                open = write_all(way == 0 ? host : guest, out, m);
            }
        }
        close(guest);
        close(host);
        if (stop) return;
    }
}

} // namespace qemu_tests
