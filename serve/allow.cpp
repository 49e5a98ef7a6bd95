/*
 * Turns address texts into comparable bytes and decides from them which peers are served.
 * parse_network builds the entries that peer_rule::allows later tries one by one, while bytes_of
 * reduces a socket address to a family and a pointer to its bytes, for allows and is_loopback
 * alike. Addresses stay in network byte order throughout, so a prefix can be compared from the
 * first byte on. address_text and address_from_text convert between a socket address and its
 * ADDR:PORT form.
 */
#include "serve/allow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace serve {

namespace {

// The address as a family and its bytes; an IPv4-mapped IPv6 address as the IPv4 one.
bool bytes_of(const sockaddr* a, int& family, const std::uint8_t*& p) {
    if (a->sa_family == AF_INET) {
        family = AF_INET;
        p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        family = AF_INET6;
        p = v6.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            family = AF_INET;
            // The IPv4 address is the last 4 of the 16 bytes. p points into the caller's sockaddr,
            // which must outlive its use.
            p += 12;
        }
        return true;
    }
    return false;
}

// Compares whole bytes first, then the leading bits of the next one: for /20, whole is 2, rest is
// 4 and the mask is 0xF0.
bool matches(const network& n, int family, const std::uint8_t* p) {
    if (n.family != family) return false;
    int whole = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(n.addr, p, std::size_t(whole)) != 0) return false;
    // Needed for full-length prefixes too: with /128, whole is 16 and addr[16] would lie past the
    // array.
    if (!rest) return true;
    std::uint8_t mask = std::uint8_t(0xFF << (8 - rest));
    return (n.addr[whole] & mask) == (p[whole] & mask);
}

} // namespace

network parse_network(const std::string& text) {
    network n;
    std::string addr = text;
    int max_bits;
    std::size_t slash = text.find('/');
    if (slash != std::string::npos) addr = text.substr(0, slash);
    if (inet_pton(AF_INET, addr.c_str(), n.addr) == 1) {
        n.family = AF_INET;
        max_bits = 32;
    } else if (inet_pton(AF_INET6, addr.c_str(), n.addr) == 1) {
        n.family = AF_INET6;
        max_bits = 128;
    } else {
        throw std::invalid_argument("--allow takes an address or a network, ADDR/BITS, numeric: " + text);
    }
    // Without a slash the prefix is the full address, so the host-bit loop below has nothing to
    // test.
    n.bits = max_bits;
    if (slash != std::string::npos) {
        std::string b = text.substr(slash + 1);
        // Three digits at most keep std::stoi from overflowing, and digits only rules out signs
        // and spaces.
        if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(b) > max_bits)
            throw std::invalid_argument("--allow's prefix length must be 0 to " + std::to_string(max_bits) +
                                        ": " + text);
        n.bits = std::stoi(b);
    }
    // Host bits set are a slip of the pen (10.0.2.15/8): refuse it, say what it would mean.
    for (int i = n.bits; i < max_bits; i++)
        if (n.addr[i / 8] & (0x80 >> (i % 8)))
            throw std::invalid_argument("--allow " + text + " has bits set beyond its prefix");
    return n;
}

bool peer_rule::allows(const sockaddr* peer) const {
    if (any || allowed.empty()) return true;
    int family;
    const std::uint8_t* p;
    // Once a rule is given, a peer that is neither IPv4 nor IPv6 is refused.
    if (!bytes_of(peer, family, p)) return false;
    for (const network& n : allowed)
        if (matches(n, family, p)) return true;
    return false;
}

bool is_loopback(const sockaddr* a) {
    int family;
    const std::uint8_t* p;
    if (!bytes_of(a, family, p)) return false;
    if (family == AF_INET) return p[0] == 127;
    return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(p));
}

// (snprintf: g++ 12 -O3 warns falsely of overlapping copies in the string concatenation.)
std::string address_text(const sockaddr* a) {
    char addr[INET6_ADDRSTRLEN] = "?";
    // The 8 extra bytes hold two brackets, a colon and five port digits; INET6_ADDRSTRLEN already
    // counts the NUL.
    char text[INET6_ADDRSTRLEN + 8] = "?";
    if (a->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
        inet_ntop(AF_INET, &v4->sin_addr, addr, sizeof addr);
        std::snprintf(text, sizeof text, "%s:%u", addr, unsigned(ntohs(v4->sin_port)));
    } else if (a->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
        inet_ntop(AF_INET6, &v6->sin6_addr, addr, sizeof addr);
        std::snprintf(text, sizeof text, "[%s]:%u", addr, unsigned(ntohs(v6->sin6_port)));
    }
    return text;
}

bool address_from_text(const std::string& text, sockaddr_storage& out, socklen_t& len) {
    // The last colon starts the port, since an IPv6 host has colons of its own.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    std::uint16_t p = htons(std::uint16_t(std::stoul(port)));
    out = sockaddr_storage{};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = p;
        len = sizeof *v6;
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1;
    }
    // An IPv6 host without brackets ends up here and inet_pton refuses it; out and len are already
    // written by then, so they count only when the result is true.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = p;
    len = sizeof *v4;
    return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

} // namespace serve
