#include "serve/endpoint.h"

#include "serve/allow.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace serve {

namespace {

std::string errno_text() { return std::strerror(errno); }

[[noreturn]] void fail(const std::string& what) {
    std::string s = what;
    s += ": ";
    s += errno_text();
    throw std::runtime_error(s);
}

bool valid_port(const std::string& p) {
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long n = std::stoul(p);
    return n >= 1 && n <= 65535;
}

// tcp: and udp: alike.
endpoint parse_address(const std::string& text, const std::string& rest, endpoint_kind kind) {
    const std::string scheme = kind == endpoint_kind::tcp ? "tcp" : "udp";
    endpoint e;
    e.kind = kind;
    e.text = text;
    e.addr = "127.0.0.1"; // tcp:PORT and udp:PORT serve this machine only
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            throw std::invalid_argument("an IPv6 address is written " + scheme + ":[ADDR]:PORT");
        e.addr = rest.substr(1, close - 1);
        e.port = rest.substr(close + 2);
    } else if (std::size_t colon = rest.find(':'); colon != std::string::npos) {
        if (rest.find(':', colon + 1) != std::string::npos)
            throw std::invalid_argument("an IPv6 address is written " + scheme + ":[ADDR]:PORT");
        e.addr = rest.substr(0, colon);
        e.port = rest.substr(colon + 1);
    } else {
        e.port = rest;
    }
    if (e.addr.empty()) throw std::invalid_argument("no address before the port in " + text);
    if (!valid_port(e.port)) throw std::invalid_argument("the port in " + text + " is not 1 to 65535");
    return e;
}

void nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) fail("fcntl");
}

// A socket file left behind by an earlier run is removed; anything else at the path is the
// user's and stays. A socket that still answers belongs to a running server.
void clear_stale_socket(const std::string& path, const sockaddr_un& sa) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail(path);
    }
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + ": exists and is not a socket");
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) fail("socket");
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    close(probe);
    if (live) throw std::runtime_error(path + ": address in use (a server is listening there)");
    if (unlink(path.c_str()) != 0) fail(path);
}

void open_unix(const std::string& path, opened& o) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) throw std::runtime_error(path + ": path too long for a socket");
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    clear_stale_socket(path, sa);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("socket");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        fail(path);
    }
    o.listen_fd = fd;
    o.socket_path = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        o.socket_dev = st.st_dev;
        o.socket_ino = st.st_ino;
    }
    if (listen(fd, 4) != 0) fail(path);
}

// The window's memory: a file made here (mode 0600, zero-filled), or one an earlier run or the
// emulator made, if it is a regular file of exactly the size asked. It is never made again over
// an existing one: an emulator running on maps the file it opened, and a new file at the same
// path would not be its memory. The lock keeps a second daemon from serving the same window.
// Whoever can write the file can change a request while it is served, and whoever can read it
// sees the files' data: so a file found there must be this user's own, reached through no
// symbolic link of another user (in a directory such as /dev/shm anyone may have put one there,
// towards a file of this user's), and it is made private (QEMU makes its files 0644).
void map_window(const endpoint& e, opened& o) {
    const std::string& p = e.path;
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool own_link = false;
    if (fd >= 0) {
        o.window_made = true;
    } else if (errno == EEXIST) {
        struct stat link;
        own_link = lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid == geteuid();
        int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK; // a fifo must not block
        fd = open(p.c_str(), own_link ? flags : flags | O_NOFOLLOW);
    }
    if (fd < 0) {
        if (errno == EISDIR) throw std::runtime_error(p + ": not a regular file");
        if (errno == ELOOP && !own_link) throw std::runtime_error(p + ": a symbolic link of another user");
        fail(p);
    }
    o.memory_fd = fd;
    if (o.window_made && ftruncate(fd, off_t(e.window_size)) != 0) fail(p);
    struct stat st;
    if (fstat(fd, &st) != 0) fail(p);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(p + ": not a regular file");
    if (st.st_uid != geteuid()) throw std::runtime_error(p + ": belongs to another user");
    if (std::uint64_t(st.st_size) != e.window_size)
        throw std::runtime_error(p + ": " + std::to_string(st.st_size) + " bytes, not the window's " +
                                 std::to_string(e.window_size) + " (--window-size)");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw std::runtime_error(p + ": in use by another hostbridge-serve");
        fail(p);
    }
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) fail(p); // a file refused stays as it was
    void* m = mmap(nullptr, e.window_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) fail(p + ": cannot be mapped");
    o.window = static_cast<std::uint8_t*>(m);
    o.window_size = e.window_size;
}

// A memory file this open made goes again when the open fails, if it is still the one made.
void unmake_window(const endpoint& e, const opened& o) {
    struct stat mine, now;
    if (o.window_made && o.memory_fd >= 0 && fstat(o.memory_fd, &mine) == 0 &&
        lstat(e.path.c_str(), &now) == 0 && mine.st_dev == now.st_dev && mine.st_ino == now.st_ino)
        unlink(e.path.c_str());
}

// An argument as a POSIX shell reads it back.
std::string shell_word(const std::string& w) {
    if (!w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                          "_./,=:+-@%") == std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string a = cwd;
    if (a != "/") a += '/';
    return a + path;
}

// A TCP socket listening, or a UDP socket bound, at the first of the address's forms that binds.
void open_inet(const endpoint& e, opened& o) {
    const bool stream = e.kind == endpoint_kind::tcp;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(e.addr.c_str(), e.port.c_str(), &hints, &list); rc != 0)
        throw std::runtime_error(e.addr + ": " + gai_strerror(rc));
    int err = 0;
    int bound = -1;
    for (addrinfo* a = list; a && bound < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        // (Not for UDP: there it would let a second daemon bind the same port.)
        if (stream) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && (!stream || listen(fd, 4) == 0)) {
            bound = fd;
            o.loopback = is_loopback(a->ai_addr);
        } else {
            err = errno;
            close(fd);
        }
    }
    freeaddrinfo(list);
    if (bound < 0) {
        errno = err;
        fail(e.text);
    }
    (stream ? o.listen_fd : o.datagram_fd) = bound;
}

// The line as a guest's UART sees it: 8 data bits, no parity, one stop bit, nothing translated
// or echoed, no flow control; CLOCAL so that a port without modem lines still opens and reads.
void make_raw(int fd, bool set_speed) {
    termios t;
    if (tcgetattr(fd, &t) != 0) fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | CRTSCTS);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (set_speed && (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0)) fail("cfsetspeed");
    if (tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr");
}

void open_pty(opened& o) {
    int master = -1, slave = -1;
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) fail("openpty");
    // The settings belong to the pair and stay while the master is open, whoever opens the slave.
    make_raw(slave, false);
    close(slave);
    if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl");
    nonblocking(master);
    o.line_fd = master;
    o.pty_name = name;
}

void open_device(const endpoint& e, opened& o) {
    int fd = open(e.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(e.path);
    if (!isatty(fd)) {
        close(fd);
        throw std::runtime_error(e.path + ": not a serial port");
    }
    o.line_fd = fd;
    try {
        make_raw(fd, true);
    } catch (const std::runtime_error& x) {
        throw std::runtime_error(e.path + ": " + x.what());
    }
    tcflush(fd, TCIOFLUSH); // nothing of what the port held before
}

} // namespace

endpoint parse_endpoint(const std::string& text) {
    auto after = [&](const char* prefix) -> const char* {
        std::size_t n = std::strlen(prefix);
        return text.compare(0, n, prefix) == 0 ? text.c_str() + n : nullptr;
    };
    endpoint e;
    e.text = text;
    if (text == "pty") {
        e.kind = endpoint_kind::pty;
    } else if (const char* p = after("unix:")) {
        e.kind = endpoint_kind::unix_socket;
        e.path = p;
    } else if (const char* d = after("device:")) {
        e.kind = endpoint_kind::device;
        e.path = d;
    } else if (const char* t = after("tcp:")) {
        return parse_address(text, t, endpoint_kind::tcp);
    } else if (const char* u = after("udp:")) {
        return parse_address(text, u, endpoint_kind::udp);
    } else if (const char* w = after("window:")) {
        // QEMU's options separate their values with commas: no path may hold one.
        std::string rest = w;
        std::size_t comma = rest.find(',');
        if (comma == std::string::npos || rest.find(',', comma + 1) != std::string::npos || comma == 0 ||
            comma + 1 == rest.size())
            throw std::invalid_argument("a window is written window:MEMFILE,SOCKET (paths without commas)");
        e.kind = endpoint_kind::window;
        e.path = rest.substr(0, comma);
        e.socket = rest.substr(comma + 1);
    } else {
        throw std::invalid_argument("unknown endpoint " + text +
                                    " (unix:PATH, tcp:PORT, tcp:ADDR:PORT, pty, device:PATH, "
                                    "window:MEMFILE,SOCKET, udp:PORT or udp:ADDR:PORT)");
    }
    if ((e.kind == endpoint_kind::unix_socket || e.kind == endpoint_kind::device) && e.path.empty())
        throw std::invalid_argument("no path in " + text);
    return e;
}

std::size_t parse_window_size(const std::string& text) {
    std::size_t digits = text.find_first_not_of("0123456789");
    std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    std::size_t scale = unit.empty() ? 1 : unit == "K" || unit == "k" ? 1024 : 0;
    if (digits == 0 || text.empty() || !scale || text.size() - unit.size() > 8)
        throw std::invalid_argument("--window-size takes bytes, or a number with K: " + text);
    std::size_t n = std::stoul(text.substr(0, digits)) * scale;
    if (n < WINDOW_SIZE_MIN || n > WINDOW_SIZE_MAX || (n & (n - 1)) != 0)
        throw std::invalid_argument("--window-size must be 16K, 32K or 64K: " + text);
    return n;
}

std::string qemu_options(const endpoint& e) {
    std::string size = std::to_string(e.window_size >> 10) + "K"; // 16 to 64 KiB
    return "-object " +
           shell_word("memory-backend-file,id=hb,share=on,mem-path=" + absolute(e.path) + ",size=" + size) +
           " -device ivshmem-plain,memdev=hb -chardev " +
           shell_word("socket,id=hbdb,path=" + absolute(e.socket) + ",reconnect=1") +
           " -device isa-debugcon,iobase=0xfce0,chardev=hbdb";
}

opened open_endpoint(const endpoint& e) {
    opened o;
    try {
        switch (e.kind) {
        case endpoint_kind::unix_socket: open_unix(e.path, o); break;
        case endpoint_kind::tcp:
        case endpoint_kind::udp: open_inet(e, o); break;
        case endpoint_kind::pty: open_pty(o); break;
        case endpoint_kind::device: open_device(e, o); break;
        case endpoint_kind::window:
            map_window(e, o);
            open_unix(e.socket, o);
            break;
        }
    } catch (...) {
        discard_endpoint(e, o);
        throw;
    }
    return o;
}

void discard_endpoint(const endpoint& e, opened& o) {
    unmake_window(e, o);
    close_endpoint(o);
}

void close_endpoint(opened& o) {
    if (o.window) munmap(o.window, o.window_size);
    if (o.memory_fd >= 0) close(o.memory_fd); // the lock goes with it
    o.window = nullptr;
    o.memory_fd = -1;
    if (o.listen_fd >= 0) close(o.listen_fd);
    if (o.line_fd >= 0) close(o.line_fd);
    if (o.datagram_fd >= 0) close(o.datagram_fd);
    o.listen_fd = o.line_fd = o.datagram_fd = -1;
    struct stat st;
    if (!o.socket_path.empty() && lstat(o.socket_path.c_str(), &st) == 0 && st.st_dev == o.socket_dev &&
        st.st_ino == o.socket_ino)
        unlink(o.socket_path.c_str());
    o.socket_path.clear();
}

} // namespace serve
