// The host end of the network (protocol/net.h): datagrams from many guests go in, each with the
// address it came from; each guest's session has a hostfs::server of its own (its open files,
// its searches), so no guest can reach another's ids. A request's pieces are gathered, the whole
// request served once as if it had been posted in the window, and the reply's pieces go out
// through `send` to the address the request came from. A session ends at the guest's next
// hello, after `silence` without a datagram of it (expire()), or when the link goes; its
// server's going closes its files. The link only moves bytes: the server decides, with the same
// confinement and read-only export as on every other link. Who may send at all is the
// daemon's business (its --allow), decided before receive().
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/file_server.h"

namespace hostfs {

// What the link has seen since it was made.
struct udp_counts {
    std::uint64_t datagrams = 0; // received, whatever they held
    std::uint64_t calls = 0;     // requests served
    std::uint64_t replays = 0;   // repeated requests answered with the reply sent before
    std::uint64_t hellos = 0;    // hellos that began a session
    std::uint64_t sessions = 0;  // sessions begun
    std::uint64_t ended = 0;     // sessions ended by a later hello of the same guest
    std::uint64_t expired = 0;   // sessions ended by silence
    std::uint64_t full = 0;      // hellos refused: as many sessions as allowed
    std::uint64_t gone = 0;      // calls of a session not held, answered NET_GONE
    std::uint64_t stale = 0;     // pieces of a request behind the last answered (late copies)
    std::uint64_t short_ = 0;    // datagrams shorter than the header
    std::uint64_t long_ = 0;     // datagrams longer than NET_DATAGRAM_MAX
    std::uint64_t foreign = 0;   // another magic or version: not this protocol's
    std::uint64_t malformed = 0; // this protocol's, with fields that do not fit each other
};

class udp_link {
public:
    // A datagram to the peer named as receive() named it.
    using sender = std::function<void(const std::uint8_t*, std::size_t, const std::string& peer)>;
    using clock = std::chrono::steady_clock;

    // `opts` is kept to make each session's server; opts.trace, when set, also gets one line per
    // session begun or ended, replay and dropped datagram, and the server's lines carry the
    // session's number. Throws std::runtime_error as hostfs::server does (the root is tried once
    // here, so a bad one fails at start and not at a guest's hello).
    udp_link(options opts, sender send, std::size_t max_sessions, clock::duration silence);
    ~udp_link();
    udp_link(const udp_link&) = delete;
    udp_link& operator=(const udp_link&) = delete;

    // One datagram from `peer` (its address and port as text, "10.0.2.15:1024"), at `now`.
    // Replies are sent from inside this call.
    void receive(const std::uint8_t* data, std::size_t n, const std::string& peer, clock::time_point now);
    // Ends the sessions silent for longer than the limit at `now`.
    void expire(clock::time_point now);
    // When expire() has something to do next; clock::time_point::max() when no session is held.
    clock::time_point next_expiry() const;
    std::size_t sessions() const;
    const udp_counts& counts() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

} // namespace hostfs
