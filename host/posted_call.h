// A transaction as the serial line and the network carry it (serial.h's SER_CALL body: the
// control bytes, the header and the payload), served by a hostfs::server as if the guest had
// posted it in the window: the links that carry bodies share this one way to do it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/file_server.h"

namespace hostfs {

// Serves `body` (at least SER_CTL_BYTES + SRV_HDRLEN and at most SER_BODY_MAX bytes) through
// `srv` in `window` (SRV_WINDOW_MIN bytes, cleared first, so nothing stale is read), and gives
// the reply's body: ctl_code, ctl_done, the word, the reply header and its payload. Empty when
// the server wrote no reply (the guest then times out, as it would on the window).
std::vector<std::uint8_t> serve_posted(server& srv, std::vector<std::uint8_t>& window, const std::uint8_t* body,
                                       std::size_t len);

} // namespace hostfs
