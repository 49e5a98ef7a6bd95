// Who may reach the daemon over a network: --allow's addresses and networks (CIDR, IPv4 and
// IPv6), or everyone with --allow-any. A socket on the loopback needs neither (only this
// machine reaches it); one on any other address serves nobody until told whom.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace serve {

struct network {
    int family = 0;            // AF_INET or AF_INET6
    std::uint8_t addr[16] = {}; // the first 4 bytes for IPv4
    int bits = 0;              // the prefix length
};

// Reads ADDR or ADDR/BITS (192.168.1.0/24, 10.0.2.15, fd00::/8, ::1). Throws
// std::invalid_argument saying what is wrong.
network parse_network(const std::string& text);

struct peer_rule {
    std::vector<network> allowed; // --allow, in any order
    bool any = false;             // --allow-any
    // Whether a peer may be served. Without --allow or --allow-any, everyone is (the socket is
    // then on the loopback: the daemon refuses to open another without them). An IPv4 peer
    // reaching an IPv6 socket (::ffff:a.b.c.d) is matched as the IPv4 address it is.
    bool allows(const sockaddr* peer) const;
    bool given() const { return any || !allowed.empty(); }
};

// Whether an address is this machine's loopback (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104).
bool is_loopback(const sockaddr* a);
// "10.0.2.15:1024", "[fd00::1]:1024"; and back (false when the text is not such a name).
std::string address_text(const sockaddr* a);
bool address_from_text(const std::string& text, sockaddr_storage& out, socklen_t& len);

} // namespace serve
