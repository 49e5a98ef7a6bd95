// The host end of the serial line (protocol/serial.h): bytes from the guest go in, frames are
// found and checked, each new request is served by one hostfs::server as if it had been posted in
// the window, and the reply frame goes out through `send`. A repeated request gets the reply
// remembered for it; SER_HELLO and drop() start a fresh server, so nothing of an earlier guest's
// session (open files, searches) survives into the next. The same confinement as the window:
// the link only moves bytes, the server decides.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/file_server.h"

namespace hostfs {

// What the link has seen since it was made.
struct link_counts {
    std::uint64_t calls = 0;    // requests served by the server
    std::uint64_t replays = 0;  // repeated requests answered with the remembered reply
    std::uint64_t hellos = 0;   // sessions started by the guest
    std::uint64_t bad_crc = 0;  // frames dropped for their CRC
    std::uint64_t too_long = 0; // frames dropped for a length above SER_BODY_MAX, or a bad kind
    std::uint64_t skipped = 0;  // bytes that were not part of a good frame (noise, damage)
    std::uint64_t sessions = 0; // fresh servers made (the first, each hello, each drop)
};

class serial_link {
public:
    // `opts` is kept to make each fresh server; opts.trace, when set, also gets one line per
    // dropped frame, replay and session. Throws std::runtime_error as hostfs::server does.
    serial_link(options opts, std::function<void(const std::uint8_t*, std::size_t)> send);
    ~serial_link();
    serial_link(const serial_link&) = delete;
    serial_link& operator=(const serial_link&) = delete;

    // Bytes as they arrive, in any pieces; replies are sent from inside this call.
    void receive(const std::uint8_t* data, std::size_t n);
    // The guest went away (the connection closed): its files are closed, its state dropped and
    // any partial frame forgotten.
    void drop();
    const link_counts& counts() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

} // namespace hostfs
