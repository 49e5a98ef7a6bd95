// The virtual PC's network card: a packet driver at INT 60h as a real one answers (driver_info,
// access_type, release_type, send_pkt, get_address; the receiver called twice a frame, from the
// run loop as the card's interrupt would), and behind it a model of an emulator's user-mode NAT:
// the host 10.0.2.2 answers ARP, asks the guest's address when it has not learnt it (or, as a
// LAN's host, before its first answer), drops IPv4 packets with a wrong header checksum or a
// wrong UDP checksum silently as slirp does, and hands UDP datagrams to the host's file server.
#include "vpc/net/pktdrv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dosdefs/pktdrv.h"
#include "host/udp_link.h"
#include "protocol/ether.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr uint8_t NAT_MAC[6] = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x02};
constexpr uint8_t NAT_IP[4] = {10, 0, 2, 2};
constexpr uint8_t CARD_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t RING_FRAMES = 9; // NE2000.COM's receive ring holds 9 full frames (measured)
constexpr char DRIVER_NAME[] = "VPC NE2000";

// Network order, high byte first. There is no bounds check, so callers test the frame's size
// before reading a field.
uint16_t be(const frame& f, size_t at) { return uint16_t(f[at] << 8 | f[at + 1]); }
void put_be(frame& f, size_t at, uint16_t v) {
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}
// The Internet checksum's sum: big-endian words, an odd last byte taken as a high byte, carries
// folded back in. 0xFFFF + 0x0002 = 0x10001, which folds to 0x0002. A range that includes its own
// correct checksum gives 0xFFFF. The sum argument carries in an earlier part, as udp_sum does with
// the pseudo-header.
uint16_t ones_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}
// The UDP checksum's sum over the pseudo-header and the datagram (0xFFFF when right).
uint16_t udp_sum(const frame& f) {
    // The length comes from the frame itself and bounds the read below, so it must be checked or
    // set first: nat compares it with the IP length, udp_frame writes it before summing.
    uint16_t len = be(f, UDP_LEN);
    // Eight bytes take in the source and destination addresses, which lie next to each other.
    uint32_t sum = ones_sum(&f[IPV4_SRC], 8);
    sum += IPV4_PROTO_UDP + len;
    return ones_sum(&f[UDP_SPORT], len, sum);
}

std::string dotted(const uint8_t* ip, uint16_t port) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]) + ":" + std::to_string(port);
}

} // namespace

// Puts the INT handler into ROM and points the vector at it, then picks one of two ways out for
// the guest's datagrams: the in-process link when no endpoint is configured, otherwise a UDP
// socket on the loopback address.
net_card::net_card(machine& m) : m_(m) {
    machine::impl& p = m.internals();
    const config& c = p.cfg;
    // The handler: a jump over the signature to the service's stub, and the driver's name.
    uint32_t stub = m.add_service(machine::stub_kind::IRET, [this](regs& r) { serve(r); });
    uint32_t block = p.rom_bytes(16 + sizeof DRIVER_NAME);
    uint16_t seg = uint16_t(block >> 16), off = uint16_t(block);
    // The short jump is 2 bytes long and skips 9 more, so it lands on offset 11, the far jump; the
    // signature has to fit in between.
    uint8_t code[16] = {0xEB, 0x09, 0x90};
    std::memcpy(code + PKT_SIGNATURE_AT, PKT_SIGNATURE, PKT_SIGNATURE_LEN);
    code[11] = 0xEA; // JMP FAR to the stub
    // The far pointer is stored low byte first: the offset from the stub's low 16 bits, then the
    // segment from its high 16.
    code[12] = uint8_t(stub);
    code[13] = uint8_t(stub >> 8);
    code[14] = uint8_t(stub >> 16);
    code[15] = uint8_t(stub >> 24);
    m.write(seg, off, code, sizeof code);
    m.write(seg, uint16_t(off + 16), DRIVER_NAME, sizeof DRIVER_NAME);
    m.code_changed(seg, off, 16);
    m.set_vector(PKT_VECTOR_FIRST, block);
    if (c.net_endpoint.empty()) {
        auto send = [this](const uint8_t* d, size_t n, const std::string& peer) {
            // The peer is text ending in a colon and the guest's port, the form dotted makes, so
            // the digits after the last colon say where the reply goes.
            uint16_t port = uint16_t(std::stoi(peer.substr(peer.rfind(':') + 1)));
            udp_to_guest(d, n, port, m_.cfg().net_port);
        };
        link_ = host_udp_link(p, send);
    } else {
        // Non-blocking, because poll_socket reads until recvfrom fails; a blocking socket would
        // stop the machine there once it was drained.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw failure(std::string("cannot make the network card's UDP socket: ") + std::strerror(errno));
    }
}

net_card::~net_card() {
    if (fd_ >= 0) ::close(fd_);
}

// The function number is in AH. The carry is cleared beforehand, so a successful case just
// returns; fail sets it again and puts the error code in DH, leaving DL alone.
void net_card::serve(regs& r) {
    uint8_t fn = uint8_t(r.ax >> 8);
    auto fail = [&](uint8_t code) {
        r.dx = uint16_t((r.dx & 0xFF) | code << 8);
        m_.set_frame_carry(r, true);
    };
    m_.set_frame_carry(r, false);
    // A handle is an index into handles_, so a number from the guest needs both the range check
    // and the used flag.
    auto valid = [&](uint16_t h) { return h < std::size(handles_) && handles_[h].used; };
    switch (fn) {
    case PKT_DRIVER_INFO: {
        uint32_t block = m_.vector(PKT_VECTOR_FIRST);
        r.bx = 1;
        r.cx = uint16_t(PKT_CLASS_ETHERNET << 8);
        r.dx = 1; // an NE2000's type
        r.ds = uint16_t(block >> 16);
        r.si = uint16_t(uint16_t(block) + 16);
        r.ax = 1; // basic functions
        return;
    }
    case PKT_ACCESS_TYPE: {
        if (m_.cfg().net_refuse_types) return fail(PKT_NO_SPACE);
        if (uint8_t(r.ax) != PKT_CLASS_ETHERNET) return fail(PKT_NO_CLASS);
        if (r.cx != 2) return fail(PKT_BAD_TYPE);
        // The type is read in network order, so bytes 08 06 give 0x0806, the same value deliver
        // reads from a frame's header.
        uint16_t type = uint16_t(m_.rd8(r.ds, r.si) << 8 | m_.rd8(r.ds, uint16_t(r.si + 1)));
        // A type may have one handle at a time, so deliver finds at most one receiver for a frame.
        for (const handle& h : handles_)
            if (h.used && h.type == type) return fail(PKT_TYPE_INUSE);
        for (uint16_t i = 0; i < std::size(handles_); i++) {
            if (handles_[i].used) continue;
            handles_[i] = {true, type, r.es, r.di};
            r.ax = i;
            return;
        }
        return fail(PKT_NO_SPACE);
    }
    case PKT_RELEASE_TYPE:
        if (!valid(r.bx)) return fail(PKT_BAD_HANDLE);
        handles_[r.bx] = {};
        return;
    case PKT_SEND_PKT: {
        if (r.cx < ETH_HEAD || r.cx > ETH_FRAME_MAX) return fail(PKT_CANT_SEND);
        frame f(r.cx);
        // The offset wraps at 64K within DS, as a 16-bit pointer does.
        for (uint16_t i = 0; i < r.cx; i++) f[i] = m_.rd8(r.ds, uint16_t(r.si + i));
        // The hook may drop, change or multiply a frame; to_host counts what comes out of it.
        std::vector<frame> pass = hook ? hook(true, f) : std::vector<frame>{f};
        for (frame& g : pass) {
            counts.to_host++;
            nat(g);
        }
        return;
    }
    case PKT_GET_ADDRESS:
        if (!valid(r.bx)) return fail(PKT_BAD_HANDLE);
        if (r.cx < 6) return fail(PKT_NO_SPACE);
        m_.write(r.es, r.di, CARD_MAC, 6);
        r.cx = 6;
        return;
    default: return fail(PKT_BAD_COMMAND);
    }
}

// The NAT's side of a frame from the guest.
void net_card::nat(const frame& f) {
    // The hook can return a frame of another size, so the length checked in serve is checked
    // again.
    if (f.size() < ETH_HEAD) return;
    uint16_t type = be(f, ETH_TYPE);
    if (type == ETH_TYPE_ARP && f.size() >= ARP_END && be(f, ARP_HTYPE) == 1 && be(f, ARP_PTYPE) == ETH_TYPE_IPV4) {
        uint16_t op = be(f, ARP_OP);
        if (std::memcmp(&f[ARP_TPA], NAT_IP, 4) != 0) return;
        if (op == ARP_REPLY) counts.arp_answered++;
        // slirp learns the guest from its request too; a LAN's host in this model only from a
        // reply to its own question.
        if (op == ARP_REPLY || !m_.cfg().net_ask_arp) {
            std::memcpy(guest_mac_, &f[ARP_SHA], 6);
            std::memcpy(guest_ip_, &f[ARP_SPA], 4);
            guest_known_ = true;
            asked_ = false;
        }
        if (op == ARP_REQUEST) {
            frame a(ETH_MIN, 0);
            std::memcpy(&a[ETH_DST], &f[ETH_SRC], 6);
            std::memcpy(&a[ETH_SRC], NAT_MAC, 6);
            put_be(a, ETH_TYPE, ETH_TYPE_ARP);
            // Six bytes copy the hardware type, protocol type and both address lengths from the
            // question.
            std::memcpy(&a[ARP_HTYPE], &f[ARP_HTYPE], 6);
            put_be(a, ARP_OP, ARP_REPLY);
            std::memcpy(&a[ARP_SHA], NAT_MAC, 6);
            std::memcpy(&a[ARP_SPA], NAT_IP, 4);
            // Ten bytes copy the asker's MAC and IP address together into the reply's target
            // fields.
            std::memcpy(&a[ARP_THA], &f[ARP_SHA], 10);
            to_guest(std::move(a));
        }
        if (guest_known_) {
            // The list is emptied before sending, so the loop walks a local copy that nothing
            // called from to_guest can alter.
            std::vector<std::pair<frame, int>> held;
            held.swap(held_);
            for (auto& h : held) {
                // These frames were built before the guest's MAC was known. Neither checksum
                // covers the Ethernet header, so filling it in now leaves them right.
                std::memcpy(&h.first[ETH_DST], guest_mac_, 6);
                to_guest(std::move(h.first));
            }
        }
        return;
    }
    // Headers with options are dropped, which keeps the UDP fields at fixed offsets.
    if (type != ETH_TYPE_IPV4 || f.size() < UDP_DATA || f[IPV4_VER_IHL] != IPV4_V4_NO_OPTIONS) return;
    if (ones_sum(&f[IPV4_VER_IHL], IPV4_HEAD) != 0xFFFF) {
        counts.bad_sum++;
        return;
    }
    uint16_t total = be(f, IPV4_TOTAL), udp = be(f, UDP_LEN);
    // Short frames are padded, so the IP length may be less than the frame holds but not more. One
    // byte of data gives a UDP length of 9 and, with a 20-byte header, a total of 29. Fragments
    // are dropped.
    if (f[IPV4_PROTO] != IPV4_PROTO_UDP || std::memcmp(&f[IPV4_DST], NAT_IP, 4) != 0 || (be(f, IPV4_FRAG) & IPV4_FRAG_MASK) ||
        total > f.size() - ETH_HEAD || udp != total - IPV4_HEAD || udp < 8)
        return;
    // A checksum field of 0 means the sender computed none, so there is nothing to check.
    if (be(f, UDP_SUM) && udp_sum(f) != 0xFFFF) {
        counts.bad_sum++;
        return;
    }
    uint16_t sport = be(f, UDP_SPORT), dport = be(f, UDP_DPORT);
    // One port is remembered: what the socket receives goes to the guest port that sent last.
    guest_port_ = sport;
    counts.udp++;
    const uint8_t* data = &f[UDP_DATA];
    size_t n = udp - 8u;
    if (link_) {
        if (dport != m_.cfg().net_port) return; // nobody listens there
        static_cast<hostfs::udp_link*>(link_.get())
            ->receive(data, n, dotted(&f[IPV4_SRC], sport), hostfs::udp_link::clock::now());
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(dport);
    ::sendto(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    poll_socket(0);
}

frame net_card::udp_frame(const uint8_t* data, size_t n, uint16_t guest_port, uint16_t host_port) {
    // Zero-filled, so the checksum fields count as 0 while they are summed. Padding up to the
    // minimum frame stays out of both length fields.
    frame f(std::max<size_t>(UDP_DATA + n, ETH_MIN), 0);
    std::memcpy(&f[ETH_DST], guest_mac_, 6);
    std::memcpy(&f[ETH_SRC], NAT_MAC, 6);
    put_be(f, ETH_TYPE, ETH_TYPE_IPV4);
    f[IPV4_VER_IHL] = IPV4_V4_NO_OPTIONS;
    put_be(f, IPV4_TOTAL, uint16_t(IPV4_HEAD + 8 + n));
    f[IPV4_TTL] = 64;
    f[IPV4_PROTO] = IPV4_PROTO_UDP;
    std::memcpy(&f[IPV4_SRC], NAT_IP, 4);
    std::memcpy(&f[IPV4_DST], guest_ip_, 4);
    put_be(f, IPV4_SUM, uint16_t(~ones_sum(&f[IPV4_VER_IHL], IPV4_HEAD)));
    put_be(f, UDP_SPORT, host_port);
    put_be(f, UDP_DPORT, guest_port);
    put_be(f, UDP_LEN, uint16_t(8 + n));
    std::memcpy(&f[UDP_DATA], data, n);
    // Must come after the addresses, ports, length and data are in place, since it sums them all.
    uint16_t sum = uint16_t(~udp_sum(f)); // slirp's replies carry the checksum
    // A computed 0 is sent as 0xFFFF, its equal in ones' complement, because 0 would say that
    // there is no checksum.
    put_be(f, UDP_SUM, sum ? sum : 0xFFFF);
    return f;
}

// A datagram too long for one frame would go in IP fragments: the host never sends one.
void net_card::udp_to_guest(const uint8_t* data, size_t n, uint16_t guest_port, uint16_t host_port) {
    if (n > NET_DATAGRAM_MAX) throw failure("the host sent a datagram longer than one frame");
    frame f = udp_frame(data, n, guest_port, host_port);
    if (!guest_known_) {
        // Kept until nat learns the guest's MAC from an ARP packet and sends it on.
        held_.emplace_back(std::move(f), guest_port);
        ask_guest();
        return;
    }
    to_guest(std::move(f));
}

void net_card::ask_guest() {
    // Several datagrams held at once cause one question; nat clears the flag when it learns the
    // guest.
    if (asked_) return;
    asked_ = true;
    counts.arp_asked++;
    frame a(ETH_MIN, 0);
    std::memcpy(&a[ETH_DST], BROADCAST, 6);
    std::memcpy(&a[ETH_SRC], NAT_MAC, 6);
    put_be(a, ETH_TYPE, ETH_TYPE_ARP);
    put_be(a, ARP_HTYPE, 1);
    put_be(a, ARP_PTYPE, ETH_TYPE_IPV4);
    a[ARP_HLEN] = 6;
    a[ARP_PLEN] = 4;
    put_be(a, ARP_OP, ARP_REQUEST);
    std::memcpy(&a[ARP_SHA], NAT_MAC, 6);
    std::memcpy(&a[ARP_SPA], NAT_IP, 4);
    std::memcpy(&a[ARP_TPA], guest_ip_, 4);
    to_guest(std::move(a));
}

// Frames for the guest, ARP included, pass the hook before the ring's limit is applied.
void net_card::to_guest(frame f) {
    std::vector<frame> pass = hook ? hook(false, std::move(f)) : std::vector<frame>{std::move(f)};
    for (frame& g : pass) queue_guest(std::move(g));
}

void net_card::queue_guest(frame f) {
    // A full ring loses the new frame and keeps the older ones.
    if (to_guest_.size() >= RING_FRAMES) {
        counts.ring_full++;
        return;
    }
    to_guest_.push_back(std::move(f));
}

// Takes the front frame without a check, so one must be queued; net_idle asks ready() first. The
// frame leaves the queue before the receiver runs, so a refused one is not offered again.
void net_card::deliver() {
    frame f = std::move(to_guest_.front());
    to_guest_.pop_front();
    if (f.size() < ETH_HEAD) return;
    uint16_t type = be(f, ETH_TYPE);
    const handle* h = nullptr;
    for (const handle& c : handles_)
        if (c.used && c.type == type) h = &c;
    if (!h) return;
    counts.to_guest++;
    delivering_ = true;
    // Clears the flag even when a far call leaves by an exception, as a native program's exit
    // does.
    struct done {
        bool& flag;
        ~done() { flag = false; }
    } guard{delivering_};
    regs r{};
    r.ax = PKT_RECV_ASK;
    r.bx = uint16_t(h - handles_);
    r.cx = uint16_t(f.size());
    r.flags = 0x0002; // inside the card's interrupt: interrupts off
    // Copied because the receiver's first call may release the handle and clear its entry; the
    // second call still needs the address.
    uint16_t seg = h->seg, off = h->off;
    m_.far_call(seg, off, r);
    // ES:DI of 0:0 is the receiver's way of saying it has no buffer. Both start at 0, so one that
    // leaves them alone also refuses.
    if (!r.es && !r.di) {
        counts.refused++;
        return;
    }
    m_.write(r.es, r.di, f.data(), f.size());
    regs d{};
    d.ax = PKT_RECV_DONE;
    d.bx = uint16_t(h - handles_);
    d.cx = uint16_t(f.size());
    d.ds = r.es;
    d.si = r.di;
    d.flags = 0x0002;
    m_.far_call(seg, off, d);
}

// Waits at most wait_ms for a first datagram, then takes all that have arrived without waiting
// further.
void net_card::poll_socket(int wait_ms) {
    if (fd_ < 0) return;
    if (wait_ms > 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return;
    }
    uint8_t buf[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        // Datagrams from other addresses or too long for one frame are skipped here, before
        // udp_to_guest would throw on the length.
        if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || size_t(n) > NET_DATAGRAM_MAX) continue;
        udp_to_guest(buf, size_t(n), guest_port_, ntohs(from.sin_port));
    }
}

// A guest waiting for the daemon's reply gets it at its next tick; the daemon answers within a
// millisecond or so.
void net_card::tick() { poll_socket(to_guest_.empty() && counts.udp ? 1 : 0); }

void net_install(machine& m) {
    machine::impl& p = m.internals();
    if (!p.cfg.net) return;
    p.net = std::make_unique<net_card>(m);
}

void net_idle(machine& m) {
    machine::impl& p = m.internals();
    while (p.net && p.net->ready()) p.net->deliver();
}

// An empty option keeps the configured port, "udp" sets the endpoint that makes the constructor
// open a socket, and a number changes the port.
bool parse_net(const std::string& option, config& cfg, std::string& why) {
    cfg.net = true;
    if (option.empty()) return true;
    if (option == "udp") {
        cfg.net_endpoint = "udp";
        return true;
    }
    // Both stay 0 if stoi throws, so the range check below rejects the text. For "80x" stoi stops
    // after 2 of 3 characters, and the length comparison rejects it.
    size_t used = 0;
    int port = 0;
    try {
        port = std::stoi(option, &used);
    } catch (const std::exception&) {}
    if (used != option.size() || port < 1 || port > 65535) {
        why = "the value is a UDP port (1 to 65535) or udp";
        return false;
    }
    cfg.net_port = uint16_t(port);
    return true;
}

// One hook serves both directions, with true for frames from the guest; a new one replaces the
// old.
void machine::on_net_frame(net_hook fn) {
    if (!p_->net) throw failure("this virtual PC has no network card");
    p_->net->hook = std::move(fn);
}

void machine::net_inject(std::vector<uint8_t> frame) {
    if (!p_->net) throw failure("this virtual PC has no network card");
    p_->net->inject(std::move(frame));
}

// The reference is to the card's live counters, so the figures go on changing as frames pass.
const machine::net_figures& machine::net_counts() const {
    if (!p_->net) throw failure("this virtual PC has no network card");
    return p_->net->counts;
}

} // namespace vpc
