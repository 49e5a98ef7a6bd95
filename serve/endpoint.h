// The endpoints hostbridge-serve serves the serial line on: a listening socket (Unix or TCP) that
// an emulator connects to, a pseudo-terminal it opens, or a real serial port.
#pragma once
#include <sys/types.h>

#include <string>

namespace serve {

enum class endpoint_kind { unix_socket, tcp, pty, device };

struct endpoint {
    endpoint_kind kind = endpoint_kind::pty;
    std::string text; // as given on the command line
    std::string path; // unix_socket, device
    std::string addr; // tcp: a numeric address or a name
    std::string port; // tcp: 1 to 65535
};

// Reads `unix:PATH`, `tcp:PORT`, `tcp:ADDR:PORT` (IPv6 in brackets), `pty` or `device:PATH`.
// Throws std::invalid_argument saying what is wrong.
endpoint parse_endpoint(const std::string& text);

// An opened endpoint: `listen_fd` for the sockets, `line_fd` for a pty's master or a serial port.
// Every descriptor is non-blocking and close-on-exec.
struct opened {
    int listen_fd = -1;
    int line_fd = -1;
    std::string pty_name;    // the slave's path, for pty
    std::string socket_path; // the Unix socket's file, removed by close_endpoint
    dev_t socket_dev = 0;    // ... only while it is still the one made here
    ino_t socket_ino = 0;
};

// Throws std::runtime_error with a one-line reason (the address in use, a path that is no socket,
// a port that is no terminal, ...).
opened open_endpoint(const endpoint& e);
void close_endpoint(opened& o);

} // namespace serve
