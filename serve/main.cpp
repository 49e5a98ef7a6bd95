// hostbridge-serve: one host directory served to one guest's BRIDGE over a serial line, for
// emulators (QEMU, Bochs, DOSBox, 86Box, VirtualBox) and real PCs on a null-modem cable, or over
// a shared window in QEMU (a memory file as ivshmem's memory, the doorbell port's bytes on a
// socket); or to many guests at once over UDP (a packet driver behind an emulator's NAT, a LAN).
//
// One thread, one poll loop over the signal descriptor, the listening socket (if any) and the
// line. Bytes from the line go into a hostfs::serial_link, which sends its replies from inside
// receive(), or for the window into a hostfs::window_link, which replies in the shared memory;
// the line's end (the peer closing, a pty's slave closed) drops the link's session. A second
// guest connecting while one is served is closed at once: the link serves one session. Over UDP
// each datagram from a peer the --allow rule admits goes into one hostfs::udp_link, which holds
// a session per guest; the poll's time-out wakes it to end the silent ones.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "host/serial_link.h"
#include "host/udp_link.h"
#include "host/window_link.h"
#include "protocol/net.h"
#include "serve/allow.h"
#include "serve/endpoint.h"

namespace {

const char* const HELP =
    "usage: hostbridge-serve [--read-only] [--codepage 437|850] [--trace FILE]\n"
    "                        [--window-size SIZE] [--allow NET]... [--allow-any]\n"
    "                        [--sessions N] [--session-timeout SECONDS] DIR ENDPOINT\n"
    "\n"
    "Serves the host directory DIR, as the guest's \"/\", to BRIDGE on a DOS PC over a serial line\n"
    "(115200 baud, 8N1) or QEMU's shared memory, one guest at a time, or over UDP to many guests\n"
    "at once, until SIGINT or SIGTERM.\n"
    "\n"
    "ENDPOINT is one of:\n"
    "  unix:PATH          listen on a Unix socket at PATH (QEMU: -serial unix:PATH)\n"
    "  tcp:PORT           listen on 127.0.0.1:PORT (QEMU: -serial tcp:127.0.0.1:PORT)\n"
    "  tcp:ADDR:PORT      listen on another address; IPv6 in brackets, tcp:[::1]:PORT\n"
    "  pty                make a pseudo-terminal and print its path for the emulator to open\n"
    "  device:PATH        a real serial port, set to 115200 8N1 without flow control\n"
    "  window:MEMFILE,SOCKET\n"
    "                     QEMU's shared window (BRIDGE -M): MEMFILE is made (or an existing one\n"
    "                     of the size reused) as ivshmem's memory, SOCKET listens for the\n"
    "                     doorbell port's bytes; the QEMU options to use are printed\n"
    "  udp:PORT           UDP on 127.0.0.1:PORT, one session per guest (BRIDGE -P; the\n"
    "                     emulators' NAT delivers there); 5599 is BRIDGE's default port\n"
    "  udp:ADDR:PORT      UDP on another address; IPv6 in brackets\n"
    "\n"
    "  --read-only        refuse every change (\"Access denied\", DOS error 5)\n"
    "  --codepage 437|850 the code page in which the guest sees host names (default 437)\n"
    "  --trace FILE       write one line per request and per line event to FILE, and the link's\n"
    "                     counts after each connection and at exit\n"
    "  --window-size SIZE the window's memory file: 16K, 32K or 64K (default 16K)\n"
    "  --allow NET        serve only peers in NET (ADDR or ADDR/BITS, IPv4 or IPv6; repeatable);\n"
    "                     a tcp: or udp: endpoint beyond the loopback needs it or --allow-any\n"
    "  --allow-any        serve every peer that reaches the socket\n"
    "  --sessions N       udp: at most N guests' sessions at once (default 64)\n"
    "  --session-timeout SECONDS\n"
    "                     udp: end a session silent that long, closing its files (default 3600)\n"
    "  --help             this text\n"
    "  --version          the version\n"
    "\n"
    "Once ready it prints \"hostbridge-serve: listening on ENDPOINT\" (for pty: \"hostbridge-serve:\n"
    "pty /dev/pts/N\"; for window: first \"hostbridge-serve: qemu OPTIONS\") on standard output.\n"
    "Exit status 0 after a signal, 2 when it cannot start.\n";

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "hostbridge-serve: %s\n", why.c_str());
    std::exit(2);
}

[[noreturn]] void usage_error(const std::string& why) {
    std::string s = why;
    s += " (see hostbridge-serve --help)";
    die(s);
}

constexpr std::size_t SESSIONS_DEFAULT = 64;
constexpr std::size_t SESSIONS_MAX = 1024;
constexpr long SESSION_TIMEOUT_DEFAULT = 3600; // seconds: a PC left alone for lunch keeps its files

struct config {
    hostfs::options opts;
    std::string trace_path;
    serve::endpoint where;
    serve::peer_rule rule;
    std::size_t sessions = SESSIONS_DEFAULT;
    long session_timeout = SESSION_TIMEOUT_DEFAULT;
};

// A whole number from min to max, or a usage error naming the option.
long number(const std::string& option, const std::string& text, long min, long max) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(text) < min || std::stol(text) > max)
        usage_error(option + " takes a number from " + std::to_string(min) + " to " + std::to_string(max));
    return std::stol(text);
}

config parse(int argc, char** argv) {
    config c;
    std::string dir, endpoint, window_size;
    bool udp_options = false;
    int plain = 0;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            if (plain == 0)
                dir = a;
            else if (plain == 1)
                endpoint = a;
            else
                usage_error("one DIR and one ENDPOINT only");
            plain++;
        } else if (a == "--") {
            options_end = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(HELP, stdout);
            std::exit(0);
        } else if (a == "--version") {
            std::printf("hostbridge-serve (hostbridge) %s\n", HOSTBRIDGE_VERSION);
            std::exit(0);
        } else if (a == "--read-only") {
            c.opts.read_only = true;
        } else if (a == "--codepage") {
            std::string cp = value();
            if (cp == "437")
                c.opts.names = hostfs::codepage::cp437;
            else if (cp == "850")
                c.opts.names = hostfs::codepage::cp850;
            else
                usage_error("--codepage takes 437 or 850");
        } else if (a == "--trace") {
            c.trace_path = value();
        } else if (a == "--window-size") {
            window_size = value();
        } else if (a == "--allow") {
            std::string net = value();
            try {
                c.rule.allowed.push_back(serve::parse_network(net));
            } catch (const std::invalid_argument& x) {
                usage_error(x.what());
            }
        } else if (a == "--allow-any") {
            c.rule.any = true;
        } else if (a == "--sessions") {
            c.sessions = std::size_t(number(a, value(), 1, long(SESSIONS_MAX)));
            udp_options = true;
        } else if (a == "--session-timeout") {
            c.session_timeout = number(a, value(), 1, 7 * 24 * 3600);
            udp_options = true;
        } else {
            usage_error("unknown option " + a);
        }
    }
    if (plain < 2) usage_error("needs DIR and ENDPOINT");
    char real[PATH_MAX];
    struct stat st;
    if (!realpath(dir.c_str(), real) || stat(real, &st) != 0) die(dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) die(dir + ": not a directory");
    c.opts.root = real;
    try {
        c.where = serve::parse_endpoint(endpoint);
        if (!window_size.empty()) {
            if (c.where.kind != serve::endpoint_kind::window)
                throw std::invalid_argument("--window-size is for a window: endpoint");
            c.where.window_size = serve::parse_window_size(window_size);
        }
        bool inet = c.where.kind == serve::endpoint_kind::tcp || c.where.kind == serve::endpoint_kind::udp;
        if (c.rule.given() && !inet) throw std::invalid_argument("--allow and --allow-any are for tcp: and udp:");
        if (c.rule.any && !c.rule.allowed.empty())
            throw std::invalid_argument("--allow-any and --allow exclude each other");
        if (udp_options && c.where.kind != serve::endpoint_kind::udp)
            throw std::invalid_argument("--sessions and --session-timeout are for udp:");
    } catch (const std::invalid_argument& x) {
        usage_error(x.what());
    }
    return c;
}

// The daemon's state: the endpoint, the one guest's line, the link.
struct daemon_state {
    serve::opened ep;
    bool stream = false;    // a socket endpoint: the line is an accepted connection
    bool where_tcp = false; // ... a TCP one, whose connections get TCP_NODELAY
    int line = -1;          // the line being served (accepted socket, pty master, serial port)
    bool active = false;    // a guest's bytes have come since the last drop
    bool broken = false;    // a write to the line failed: end the connection after this read
    bool refused = false;   // a second guest was turned away during this connection (said once)
    bool lost = false;      // the window: said that a doorbell found no request (once a connection)
    std::uint64_t calls_before = 0, stale_before = 0; // the window: counts before this connection
    bool stop = false;      // a signal came
    int sigfd = -1;
    std::FILE* trace = nullptr;
    std::unique_ptr<hostfs::serial_link> link;   // the serial line's endpoints
    std::unique_ptr<hostfs::window_link> window; // the window's
    std::unique_ptr<hostfs::udp_link> net;        // udp:'s
    serve::peer_rule rule;                        // tcp:, udp:: who may be served
    std::set<std::string> refused_named;          // peers refused, each named once in the log
    std::uint64_t refused_count = 0;              // datagrams and connections refused
    std::uint64_t sessions_seen = 0;              // the link's sessions count, last looked at
    std::size_t sessions_held = 0;                // ... and the sessions it held

    // A peer not allowed: named once (and no more than REFUSED_NAMED peers, so that a flood
    // of forged sources cannot grow the daemon), counted always.
    static constexpr std::size_t REFUSED_NAMED = 4096;
    void refuse(const sockaddr* peer) {
        refused_count++;
        std::string who = serve::address_text(peer);
        who = who.substr(0, who.rfind(':')); // the address: another port is the same peer
        if (refused_named.size() >= REFUSED_NAMED || !refused_named.insert(who).second) return;
        std::fprintf(stderr, "hostbridge-serve: refused %s: not allowed (--allow)%s\n", who.c_str(),
                     refused_named.size() == REFUSED_NAMED ? "; further refused peers are counted only" : "");
    }

    void write_counts() {
        if (!trace) return;
        if (net) {
            const hostfs::udp_counts& n = net->counts();
            std::fprintf(trace,
                         "counts: datagrams=%llu calls=%llu replays=%llu hellos=%llu sessions=%llu held=%zu "
                         "ended=%llu expired=%llu full=%llu gone=%llu stale=%llu short=%llu long=%llu "
                         "foreign=%llu malformed=%llu refused=%llu refused_peers=%zu\n",
                         (unsigned long long)n.datagrams, (unsigned long long)n.calls,
                         (unsigned long long)n.replays, (unsigned long long)n.hellos,
                         (unsigned long long)n.sessions, net->sessions(), (unsigned long long)n.ended,
                         (unsigned long long)n.expired, (unsigned long long)n.full, (unsigned long long)n.gone,
                         (unsigned long long)n.stale, (unsigned long long)n.short_, (unsigned long long)n.long_,
                         (unsigned long long)n.foreign, (unsigned long long)n.malformed,
                         (unsigned long long)refused_count, refused_named.size());
            std::fflush(trace);
            return;
        }
        if (window) {
            const hostfs::window_counts& n = window->counts();
            std::fprintf(trace, "counts: calls=%llu hellos=%llu stale=%llu ignored=%llu sessions=%llu\n",
                         (unsigned long long)n.calls, (unsigned long long)n.hellos,
                         (unsigned long long)n.stale, (unsigned long long)n.ignored,
                         (unsigned long long)n.sessions);
            std::fflush(trace);
            return;
        }
        const hostfs::link_counts& n = link->counts();
        std::fprintf(trace,
                     "counts: calls=%llu replays=%llu hellos=%llu bad_crc=%llu too_long=%llu skipped=%llu "
                     "sessions=%llu\n",
                     (unsigned long long)n.calls, (unsigned long long)n.replays, (unsigned long long)n.hellos,
                     (unsigned long long)n.bad_crc, (unsigned long long)n.too_long,
                     (unsigned long long)n.skipped, (unsigned long long)n.sessions);
        std::fflush(trace);
    }

    // Everything of a reply goes out; a line that takes no bytes for a while is waited for, but
    // a signal still ends the wait. A serial port at 115200 baud takes a 4 KiB reply in 0.36 s.
    void send(const std::uint8_t* p, std::size_t n) {
        while (n && !broken && !stop) {
            ssize_t w = write(line, p, n);
            if (w > 0) {
                p += w;
                n -= std::size_t(w);
            } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd f[2] = {{line, POLLOUT, 0}, {sigfd, POLLIN, 0}};
                if (poll(f, 2, -1) < 0 && errno != EINTR) broken = true;
                if (f[1].revents & POLLIN) stop = true;
                if (f[0].revents & (POLLERR | POLLHUP)) broken = true;
            } else {
                broken = true;
            }
        }
    }

    void end_connection() {
        if (stream) {
            close(line);
            line = -1;
        }
        if (active || stream) {
            if (window)
                window->drop();
            else
                link->drop();
            write_counts();
            std::fprintf(stderr, "hostbridge-serve: guest gone\n");
        }
        active = broken = refused = lost = false;
        if (window) {
            calls_before = window->counts().calls;
            stale_before = window->counts().stale;
        }
    }

    void accept_guest() {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        int fd = accept4(ep.listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return; // gone again before it was taken (ECONNABORTED, EAGAIN)
        if (where_tcp && !rule.allows(reinterpret_cast<sockaddr*>(&peer))) {
            close(fd);
            refuse(reinterpret_cast<sockaddr*>(&peer));
            return;
        }
        if (line >= 0) {
            close(fd);
            if (!refused)
                std::fprintf(stderr, "hostbridge-serve: refused a second guest while one is connected\n");
            refused = true;
            return;
        }
        int one = 1;
        if (where_tcp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        line = fd;
        std::fprintf(stderr, "hostbridge-serve: guest connected\n");
    }

    // The line has bytes, or has ended.
    void read_line(short revents) {
        std::uint8_t buf[8192];
        ssize_t r = (revents & POLLIN) ? read(line, buf, sizeof buf) : -1;
        if (r > 0) {
            if (!stream && !active) std::fprintf(stderr, "hostbridge-serve: guest connected\n");
            active = true;
            if (window) {
                window->receive(buf, std::size_t(r));
                // QEMU maps the file it opened at its start: one made again at the path since
                // (the old one removed) is not the guest's memory, and every doorbell is stale.
                const hostfs::window_counts& n = window->counts();
                if (n.stale > stale_before && n.calls == calls_before && !lost) {
                    std::fprintf(stderr, "hostbridge-serve: a doorbell found no request in the window: does "
                                         "QEMU map this memory file?\n");
                    lost = true;
                }
            } else {
                link->receive(buf, std::size_t(r));
            }
            if (broken) end_connection();
            return;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // End of file, EIO (a pty without its slave), POLLHUP or POLLERR.
        end_connection();
        if (!stream) pause_line();
    }

    // Datagrams waiting on the UDP socket, a batch of them (then the signal is looked at again).
    void read_datagrams() {
        for (int k = 0; k < 64 && !stop; k++) {
            std::uint8_t buf[2048]; // more than NET_DATAGRAM_MAX: a longer datagram is seen as one
            sockaddr_storage peer{};
            socklen_t peer_len = sizeof peer;
            ssize_t r = recvfrom(ep.datagram_fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer),
                                 &peer_len);
            if (r < 0) return; // EAGAIN: all read; or an ICMP error of an earlier reply
            const sockaddr* from = reinterpret_cast<sockaddr*>(&peer);
            if (!rule.allows(from)) {
                refuse(from);
                continue;
            }
            net->receive(buf, std::min(std::size_t(r), sizeof buf), serve::address_text(from),
                         hostfs::udp_link::clock::now());
            note_sessions();
        }
    }

    // The log says when a guest's session begins and ends, and the trace's counts follow an end.
    void note_sessions() {
        const hostfs::udp_counts& n = net->counts();
        if (n.sessions != sessions_seen)
            std::fprintf(stderr, "hostbridge-serve: guest session began (%zu held)\n", net->sessions());
        if (net->sessions() < sessions_held + (n.sessions - sessions_seen)) {
            std::fprintf(stderr, "hostbridge-serve: guest session ended (%zu held)\n", net->sessions());
            write_counts();
        }
        sessions_seen = n.sessions;
        sessions_held = net->sessions();
    }

    void send_datagram(const std::uint8_t* p, std::size_t n, const std::string& peer) {
        sockaddr_storage to;
        socklen_t len;
        if (!serve::address_from_text(peer, to, len)) return;
        if (to.ss_family == AF_INET && ep_family == AF_INET6) { // a v4 peer named as v4: map it back
            sockaddr_in v4 = *reinterpret_cast<sockaddr_in*>(&to);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
            *v6 = sockaddr_in6{};
            v6->sin6_family = AF_INET6;
            v6->sin6_port = v4.sin_port;
            v6->sin6_addr.s6_addr[10] = v6->sin6_addr.s6_addr[11] = 0xFF;
            std::memcpy(&v6->sin6_addr.s6_addr[12], &v4.sin_addr, 4);
            len = sizeof *v6;
        }
        // A full send buffer loses the datagram as the network would; the guest sends again.
        sendto(ep.datagram_fd, p, n, 0, reinterpret_cast<sockaddr*>(&to), len);
    }
    int ep_family = AF_INET; // the UDP socket's family

    // Nobody has the pty's slave (or the port's other end) open: its master reports a hang-up at
    // once on every poll, so look again only after a tenth of a second.
    void pause_line() {
        pollfd f = {sigfd, POLLIN, 0};
        if (poll(&f, 1, 100) > 0) stop = true;
    }
};

} // namespace

int main(int argc, char** argv) {
    config cfg = parse(argc, argv);

    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN); // a peer gone mid-reply is a failed write, not the end of the daemon

    daemon_state d;
    d.sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    if (d.sigfd < 0) die(std::string("signalfd: ") + std::strerror(errno));
    if (!cfg.trace_path.empty()) {
        d.trace = std::fopen(cfg.trace_path.c_str(), "w");
        if (!d.trace) die(cfg.trace_path + ": " + std::strerror(errno));
        setvbuf(d.trace, nullptr, _IOLBF, 0); // a trace read while the daemon runs is up to date
        cfg.opts.trace = d.trace;
    }
    try {
        d.ep = serve::open_endpoint(cfg.where);
        bool inet = cfg.where.kind == serve::endpoint_kind::tcp || cfg.where.kind == serve::endpoint_kind::udp;
        if (inet && !d.ep.loopback && !cfg.rule.given())
            throw std::runtime_error(cfg.where.text + " is reachable from beyond this machine: name who may "
                                                      "connect with --allow ADDR[/BITS], or give --allow-any");
        d.rule = cfg.rule;
        if (d.ep.window)
            d.window = std::make_unique<hostfs::window_link>(cfg.opts, d.ep.window, d.ep.window_size);
        else if (d.ep.datagram_fd >= 0)
            d.net = std::make_unique<hostfs::udp_link>(
                cfg.opts,
                [&d](const std::uint8_t* p, std::size_t n, const std::string& peer) { d.send_datagram(p, n, peer); },
                cfg.sessions, std::chrono::seconds(cfg.session_timeout));
        else
            d.link = std::make_unique<hostfs::serial_link>(
                cfg.opts, [&d](const std::uint8_t* p, std::size_t n) { d.send(p, n); });
    } catch (const std::exception& x) {
        serve::discard_endpoint(cfg.where, d.ep);
        die(x.what());
    }
    d.stream = d.ep.listen_fd >= 0;
    d.where_tcp = cfg.where.kind == serve::endpoint_kind::tcp;
    d.line = d.ep.line_fd;
    if (d.ep.datagram_fd >= 0) {
        sockaddr_storage self{};
        socklen_t self_len = sizeof self;
        if (getsockname(d.ep.datagram_fd, reinterpret_cast<sockaddr*>(&self), &self_len) == 0)
            d.ep_family = self.ss_family;
    }

    if (cfg.where.kind == serve::endpoint_kind::pty)
        std::printf("hostbridge-serve: pty %s\n", d.ep.pty_name.c_str());
    if (cfg.where.kind == serve::endpoint_kind::window)
        std::printf("hostbridge-serve: qemu %s\n", serve::qemu_options(cfg.where).c_str());
    if (cfg.where.kind != serve::endpoint_kind::pty)
        std::printf("hostbridge-serve: listening on %s\n", cfg.where.text.c_str());
    std::fflush(stdout);

    while (!d.stop) {
        pollfd f[4];
        nfds_t n = 0;
        f[n++] = {d.sigfd, POLLIN, 0};
        int line_at = -1, listen_at = -1, datagram_at = -1;
        int wait_ms = -1;
        if (d.net) {
            datagram_at = int(n);
            f[n++] = {d.ep.datagram_fd, POLLIN, 0};
            auto next = d.net->next_expiry();
            if (next != hostfs::udp_link::clock::time_point::max()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - hostfs::udp_link::clock::now());
                wait_ms = int(std::clamp<long long>(left.count() + 1, 0, 60000));
            }
        }
        if (d.line >= 0) {
            line_at = int(n);
            f[n++] = {d.line, POLLIN, 0};
        }
        if (d.ep.listen_fd >= 0) {
            listen_at = int(n);
            f[n++] = {d.ep.listen_fd, POLLIN, 0};
        }
        if (poll(f, n, wait_ms) < 0) {
            if (errno == EINTR) continue;
            die(std::string("poll: ") + std::strerror(errno));
        }
        if (f[0].revents & POLLIN) break;
        if (line_at >= 0 && f[line_at].revents) d.read_line(f[line_at].revents);
        if (listen_at >= 0 && (f[listen_at].revents & POLLIN)) d.accept_guest();
        if (datagram_at >= 0 && (f[datagram_at].revents & POLLIN)) d.read_datagrams();
        if (d.net) {
            d.net->expire(hostfs::udp_link::clock::now());
            d.note_sessions();
        }
    }

    // The guest's files are closed by the link's server going; the counts are the last line.
    if (d.stream && d.line >= 0) close(d.line);
    d.write_counts();
    d.link.reset();
    d.window.reset();
    d.net.reset();
    serve::close_endpoint(d.ep);
    if (d.trace) std::fclose(d.trace);
    return 0;
}
