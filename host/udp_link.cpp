// The host end of the network. Each datagram's header is checked whole before anything of it is
// used; a session is found by the number the guest gave it, never by the address alone (a NAT
// may move a guest to another source port after a silence, and the reply goes to the address
// the request came from). Each session gathers one request at a time into a body of its own and
// remembers the datagrams of the reply it sent last, so a request sent again is answered from
// them and never applied twice. A served request is posted into a private window exactly as a
// guest would post it in shared memory, so the server cannot tell the transports apart.
#include "host/udp_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/posted_call.h"
#include "protocol/net.h"

namespace hostfs {

namespace {

std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// How far `a` is ahead of `b` in sequence numbers that wrap at 65,536: negative when behind.
int ahead(std::uint16_t a, std::uint16_t b) { return std::int16_t(std::uint16_t(a - b)); }

struct head {
    std::uint8_t kind, index, count;
    std::uint16_t seq, length;
    std::uint32_t session;
};

} // namespace

struct udp_link::impl {
    struct session {
        std::uint32_t id = 0;
        std::unique_ptr<server> srv;
        std::string peer;                  // where its last datagram came from: replies go there
        clock::time_point last_heard;      // ... and when
        std::uint16_t hello_seq = 0;       // the number of the hello that began it
        std::uint16_t last_seq = 0;        // the number answered last (the hello's at first)
        std::vector<std::vector<std::uint8_t>> reply; // the datagrams of that answer
        bool gathering = false;            // pieces of request number `g_seq` are coming in
        std::uint16_t g_seq = 0, g_length = 0;
        std::uint8_t g_count = 0, g_have = 0; // pieces expected, and a bit for each one here
        std::vector<std::uint8_t> body = std::vector<std::uint8_t>(SER_BODY_MAX);
    };

    options opts;
    sender send;
    std::size_t max_sessions;
    clock::duration silence;
    std::unordered_map<std::uint32_t, std::unique_ptr<session>> held;
    std::vector<std::uint8_t> window = std::vector<std::uint8_t>(SRV_WINDOW_MIN);
    udp_counts n;

    impl(options o, sender s, std::size_t max, clock::duration quiet)
        : opts(std::move(o)), send(std::move(s)), max_sessions(max), silence(quiet) {
        server probe(opts); // a root that cannot be served fails here, at start
    }

    void trace(const char* fmt, std::uint32_t id, const std::string& text, unsigned long long v = 0) {
        if (!opts.trace) return;
        std::fprintf(opts.trace, fmt, (unsigned)id, text.c_str(), v);
        std::fputc('\n', opts.trace);
    }

    void drop(std::uint64_t& count, const char* why, const std::string& peer) {
        count++;
        if (opts.trace) std::fprintf(opts.trace, "udp: dropped a datagram from %s: %s\n", peer.c_str(), why);
    }

    // The datagrams of a message of `kind` with `body`, in the session and number given.
    static std::vector<std::vector<std::uint8_t>> pieces(std::uint8_t kind, std::uint32_t id, std::uint16_t seq,
                                                         const std::uint8_t* body, std::uint16_t length) {
        std::vector<std::vector<std::uint8_t>> out;
        std::uint8_t count = net_pieces(length);
        for (std::uint8_t i = 0; i < count; i++) {
            std::uint16_t part = net_piece_length(length, i);
            std::vector<std::uint8_t> d(NET_HEAD + part, 0);
            d[NET_AT_MAGIC] = NET_MAGIC;
            d[NET_AT_VERSION] = NET_VERSION;
            d[NET_AT_KIND] = kind;
            d[NET_AT_INDEX] = i;
            d[NET_AT_COUNT] = count;
            d[NET_AT_SEQ] = std::uint8_t(seq);
            d[NET_AT_SEQ + 1] = std::uint8_t(seq >> 8);
            for (int b = 0; b < 4; b++) d[NET_AT_SESSION + b] = std::uint8_t(id >> (8 * b));
            d[NET_AT_LENGTH] = std::uint8_t(length);
            d[NET_AT_LENGTH + 1] = std::uint8_t(length >> 8);
            if (part) std::memcpy(d.data() + NET_HEAD, body + std::size_t(i) * NET_PIECE_MAX, part);
            out.push_back(std::move(d));
        }
        return out;
    }

    void answer(std::uint8_t kind, std::uint32_t id, std::uint16_t seq, const std::string& peer) {
        for (const auto& d : pieces(kind, id, seq, nullptr, 0)) send(d.data(), d.size(), peer);
    }

    void hello(const head& h, const std::string& peer, clock::time_point now) {
        auto it = held.find(h.session);
        if (it != held.end() && it->second->hello_seq == h.seq) {
            // A copy of the hello that began it: the guest may have opened files since.
            it->second->peer = peer;
            it->second->last_heard = now;
            n.replays++;
            trace("udp: session %08x from %s: hello %llu again", h.session, peer, h.seq);
            answer(NET_HELLO, h.session, h.seq, peer);
            return;
        }
        // The same guest again: its session number, or the address it spoke from (rebooted
        // without a NAT between, or before the NAT forgot it).
        for (auto e = held.begin(); e != held.end();) {
            if (e->first == h.session || e->second->peer == peer) {
                trace("udp: session %08x from %s ended: a new hello", e->first, e->second->peer);
                n.ended++;
                e = held.erase(e);
            } else {
                ++e;
            }
        }
        if (held.size() >= max_sessions) {
            n.full++;
            trace("udp: session %08x from %s refused: %llu sessions held", h.session, peer, held.size());
            answer(NET_FULL, h.session, h.seq, peer);
            return;
        }
        auto s = std::make_unique<session>();
        s->id = h.session;
        s->peer = peer;
        s->last_heard = now;
        s->hello_seq = s->last_seq = h.seq;
        options o = opts;
        char tag[32];
        std::snprintf(tag, sizeof tag, "udp %08x: ", (unsigned)h.session);
        o.trace_tag = tag;
        s->srv = std::make_unique<server>(o);
        held.emplace(h.session, std::move(s));
        n.hellos++;
        n.sessions++;
        trace("udp: session %08x from %s: hello %llu", h.session, peer, h.seq);
        answer(NET_HELLO, h.session, h.seq, peer);
    }

    void serve(session& s, const std::string& peer) {
        std::vector<std::uint8_t> reply = serve_posted(*s.srv, window, s.body.data(), s.g_length);
        n.calls++;
        s.last_seq = s.g_seq;
        s.reply.clear();
        if (reply.empty()) return; // no reply: the guest times out as it would on the window
        s.reply = pieces(NET_CALL, s.id, s.g_seq, reply.data(), std::uint16_t(reply.size()));
        for (const auto& d : s.reply) send(d.data(), d.size(), peer);
    }

    void call(const head& h, const std::uint8_t* part, std::size_t part_len, const std::string& peer,
              clock::time_point now) {
        auto it = held.find(h.session);
        if (it == held.end()) {
            n.gone++;
            trace("udp: session %08x from %s: call %llu of no session held", h.session, peer, h.seq);
            answer(NET_GONE, h.session, h.seq, peer);
            return;
        }
        session& s = *it->second;
        s.peer = peer; // a NAT may have given the guest another port: answer where it is now
        s.last_heard = now;
        if (ahead(h.seq, s.last_seq) < 0 || (s.gathering && h.seq != s.g_seq && ahead(h.seq, s.g_seq) < 0)) {
            n.stale++;
            trace("udp: session %08x from %s: late copy of %llu dropped", h.session, peer, h.seq);
            return;
        }
        if (!s.gathering || h.seq != s.g_seq) {
            s.gathering = true;
            s.g_seq = h.seq;
            s.g_length = h.length;
            s.g_count = h.count;
            s.g_have = 0;
        } else if (h.count != s.g_count || h.length != s.g_length) {
            drop(n.malformed, "its pieces' lengths differ", peer);
            return;
        }
        std::memcpy(s.body.data() + std::size_t(h.index) * NET_PIECE_MAX, part, part_len);
        s.g_have = std::uint8_t(s.g_have | 1u << h.index);
        if (s.g_have != (1u << s.g_count) - 1) return;
        s.gathering = false;
        if (h.seq != s.last_seq) {
            serve(s, peer);
            return;
        }
        if (s.reply.empty()) { // the number of the hello, or of a request that got no reply
            n.stale++;
            trace("udp: session %08x from %s: call %llu has no reply to repeat", h.session, peer, h.seq);
            return;
        }
        n.replays++;
        trace("udp: session %08x from %s: replay %llu", h.session, peer, h.seq);
        for (const auto& d : s.reply) send(d.data(), d.size(), peer);
    }

    void receive(const std::uint8_t* p, std::size_t len, const std::string& peer, clock::time_point now) {
        n.datagrams++;
        if (len < NET_HEAD) return drop(n.short_, "shorter than the header", peer);
        if (len > NET_DATAGRAM_MAX) return drop(n.long_, "longer than one frame's", peer);
        if (p[NET_AT_MAGIC] != NET_MAGIC || p[NET_AT_VERSION] != NET_VERSION)
            return drop(n.foreign, "not this protocol's", peer);
        head h{p[NET_AT_KIND], p[NET_AT_INDEX],           p[NET_AT_COUNT], get16(p + NET_AT_SEQ),
               get16(p + NET_AT_LENGTH), get32(p + NET_AT_SESSION)};
        std::size_t part = len - NET_HEAD;
        bool fits = (h.kind == NET_CALL || h.kind == NET_HELLO) && h.session != 0 && p[5] == 0 && p[14] == 0 &&
                    p[15] == 0 && h.length <= SER_BODY_MAX && h.count == net_pieces(h.length) &&
                    h.index < h.count && part == net_piece_length(h.length, h.index) &&
                    (h.kind == NET_HELLO ? h.length == 0 : h.length >= SER_CTL_BYTES + SRV_HDRLEN);
        if (!fits) return drop(n.malformed, "its header does not fit", peer);
        if (h.kind == NET_HELLO)
            hello(h, peer, now);
        else
            call(h, p + NET_HEAD, part, peer, now);
    }

    void expire(clock::time_point now) {
        for (auto e = held.begin(); e != held.end();) {
            if (now - e->second->last_heard > silence) {
                trace("udp: session %08x from %s ended: silent for %llu s", e->first, e->second->peer,
                      (unsigned long long)std::chrono::duration_cast<std::chrono::seconds>(now - e->second->last_heard)
                          .count());
                n.expired++;
                e = held.erase(e);
            } else {
                ++e;
            }
        }
    }

    clock::time_point next_expiry() const {
        clock::time_point t = clock::time_point::max();
        for (const auto& e : held) t = std::min(t, e.second->last_heard + silence);
        return t;
    }
};

udp_link::udp_link(options opts, sender send, std::size_t max_sessions, clock::duration silence)
    : p_(std::make_unique<impl>(std::move(opts), std::move(send), max_sessions, silence)) {}
udp_link::~udp_link() = default;

void udp_link::receive(const std::uint8_t* data, std::size_t n, const std::string& peer, clock::time_point now) {
    p_->receive(data, n, peer, now);
}
void udp_link::expire(clock::time_point now) { p_->expire(now); }
udp_link::clock::time_point udp_link::next_expiry() const { return p_->next_expiry(); }
std::size_t udp_link::sessions() const { return p_->held.size(); }
const udp_counts& udp_link::counts() const { return p_->n; }

} // namespace hostfs
