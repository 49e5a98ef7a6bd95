// The endpoints hostbridge-serve serves a guest on: for the serial line, a listening socket (Unix
// or TCP) that an emulator connects to, a pseudo-terminal it opens, or a real serial port; for the
// shared window, a memory file the emulator maps as the window and a Unix socket on which it
// delivers the doorbell port's bytes (QEMU's ivshmem-plain and isa-debugcon); for the network, a
// UDP socket that every guest's datagrams reach.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace serve {

enum class endpoint_kind { unix_socket, tcp, pty, device, window, udp };

// The memory file's size: a power of two (QEMU's ivshmem requires one), at least 16 KiB (the
// smallest segment of upper memory a guest can route to it) and at most 64 KiB (a BAR lies at a
// multiple of its size, and of the upper memory a guest may take only D0000h-DFFFFh holds that
// much so aligned; BRIDGE -M takes no more).
constexpr std::size_t WINDOW_SIZE_DEFAULT = 16 * 1024;
constexpr std::size_t WINDOW_SIZE_MIN = 16 * 1024;
constexpr std::size_t WINDOW_SIZE_MAX = 64 * 1024;

struct endpoint {
    endpoint_kind kind = endpoint_kind::pty;
    std::string text;                              // as given on the command line
    std::string path;                              // unix_socket, device; window: the memory file
    std::string socket;                            // window: the doorbell's Unix socket
    std::string addr;                              // tcp, udp: a numeric address or a name
    std::string port;                              // tcp, udp: 1 to 65535
    std::size_t window_size = WINDOW_SIZE_DEFAULT; // window
};

// Reads `unix:PATH`, `tcp:PORT`, `tcp:ADDR:PORT` (IPv6 in brackets), `pty`, `device:PATH`,
// `window:MEMFILE,SOCKET`, `udp:PORT` or `udp:ADDR:PORT`. Throws std::invalid_argument saying what is wrong.
endpoint parse_endpoint(const std::string& text);
// Reads a window size, in bytes or with K (as QEMU writes sizes). Throws
// std::invalid_argument saying what is wrong.
std::size_t parse_window_size(const std::string& text);
// The QEMU options that give a guest this window endpoint's memory and doorbell, ready to paste
// into a shell.
std::string qemu_options(const endpoint& e);

// An opened endpoint: `listen_fd` for the sockets, `line_fd` for a pty's master or a serial port.
// Every descriptor is non-blocking and close-on-exec.
struct opened {
    int listen_fd = -1;
    int line_fd = -1;
    std::string pty_name;    // the slave's path, for pty
    std::string socket_path; // the Unix socket's file, removed by close_endpoint
    dev_t socket_dev = 0;    // ... only while it is still the one made here
    ino_t socket_ino = 0;
    int memory_fd = -1;             // window: the memory file, locked against a second daemon
    std::uint8_t* window = nullptr; // ... mapped shared, window_size bytes
    std::size_t window_size = 0;
    bool window_made = false; // ... made by this open (not found from an earlier run)
    int datagram_fd = -1;     // udp: the socket
    bool loopback = false;    // tcp, udp: bound to this machine's loopback only
};

// Throws std::runtime_error with a one-line reason (the address in use, a path that is no socket,
// a port that is no terminal, a memory file of another size, ...). close_endpoint leaves the
// memory file: the emulator that maps it keeps it as its memory, and a daemon started again
// must map that same file.
opened open_endpoint(const endpoint& e);
void close_endpoint(opened& o);
// Closes an endpoint that is not to be served after all, removing a memory file its open made.
void discard_endpoint(const endpoint& e, opened& o);

} // namespace serve
