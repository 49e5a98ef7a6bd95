/*
 * Lays a transaction that arrived as one packed body out in a window buffer, rings the server's
 * doorbell on it, and packs the answer back out of the same buffer.
 */
#include "host/posted_call.h"

#include <algorithm>
#include <cstring>

#include "host/wire.h"
#include "protocol/serial.h"

namespace hostfs {

std::vector<std::uint8_t> serve_posted(server& srv, std::vector<std::uint8_t>& window, const std::uint8_t* body,
                                       std::size_t len) {
    // The window as the guest leaves it: control bytes, header, payload, nothing stale.
    std::fill(window.begin(), window.end(), 0);
    std::memcpy(window.data(), body, SER_CTL_BYTES);
    std::memcpy(window.data() + SRV_REQ_OFFSET, body + SER_CTL_BYTES, len - SER_CTL_BYTES);
    srv.doorbell(window.data(), window.size());
    if (!window[1]) return {};
    // The length field counts the header too, so a value below SRV_HDRLEN means no payload instead
    // of wrapping round.
    std::size_t out = get16(window.data() + SRV_REQ_OFFSET + 4);
    out = out < SRV_HDRLEN ? 0 : std::min<std::size_t>(out - SRV_HDRLEN, MAXDATA);
    std::vector<std::uint8_t> reply(window.begin(), window.begin() + SER_CTL_BYTES);
    reply.insert(reply.end(), window.begin() + SRV_REQ_OFFSET, window.begin() + SRV_DATA_OFFSET + std::ptrdiff_t(out));
    return reply;
}

} // namespace hostfs
