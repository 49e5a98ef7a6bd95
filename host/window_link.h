// The host end of a window shared between processes: the guest's window is memory this process
// maps too (an emulator's shared memory file), and its doorbell port's bytes arrive as a stream
// (QEMU's isa-debugcon on a socket). Each byte 3 that finds a request posted is served by one
// hostfs::server in place; anything else is counted and changes nothing. drop() starts a fresh
// server, so nothing of an earlier guest's session survives into the next, as serial_link's does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/file_server.h"

namespace hostfs {

// What the link has seen since it was made.
struct window_counts {
    std::uint64_t calls = 0;    // requests served (hellos included)
    std::uint64_t hellos = 0;   // SRV_HELLO among them: sessions the guest started
    std::uint64_t stale = 0;    // bytes 3 that found no request to serve
    std::uint64_t ignored = 0;  // bytes other than 3
    std::uint64_t sessions = 0; // sessions begun: the first server, each drop, each hello
};

class window_link {
public:
    // `window` is the shared memory from its control area on, `size` bytes of it mapped; both
    // stay valid for the link's life. opts.trace, when set, also gets one line per chunk with
    // stale or ignored bytes and per drop. Throws std::runtime_error as hostfs::server does.
    window_link(options opts, std::uint8_t* window, std::size_t size);
    ~window_link();
    window_link(const window_link&) = delete;
    window_link& operator=(const window_link&) = delete;

    // The doorbell stream's bytes, one chunk as one read of the stream gave them.
    void receive(const std::uint8_t* data, std::size_t n);
    // The stream ended (the emulator went): its guest's files are closed, its searches dropped.
    void drop();
    const window_counts& counts() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

} // namespace hostfs
