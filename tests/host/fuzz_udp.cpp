// libFuzzer target: arbitrary datagrams from a few peers into hostfs::udp_link.
//
// An input is a sequence of steps, each an opcode byte and its arguments:
//   0  peer, n, then n bytes  one raw datagram (short, long, foreign, broken headers)
//   1  peer, kind, session, seq u16, len u16, order, then len bytes
//                             a message with those bytes as its body, cut into well-formed
//                             pieces and sent in an order (and with pieces left out or sent
//                             twice) that `order` picks; len may exceed SER_BODY_MAX
//   2  t                      t * 10 seconds pass, and silent sessions end
// so that the fuzzer reaches the server through whole requests of several sessions as easily
// as it reaches the header checks with damaged ones; the seeds in fuzz_udp_seeds/ are sessions
// of valid requests, 4 KiB each way among them.
//
// Every datagram the link sends must go to the peer whose datagram is being received, be at
// most NET_DATAGRAM_MAX bytes with a well-formed header of the session and number received,
// and the pieces of a call's reply, gathered, must hold a whole reply whose rq_len matches its
// body. Each input runs over a fresh small tree in a temporary directory, and nothing beside the
// export may change (a link pointing out is in the tree).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/udp_link.h"
#include "host/wire.h"
#include "protocol/net.h"
#include "tests/host/fuzz_scratch.h"

namespace {

using namespace fuzz_scratch;

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::abort();
}

const char* const PEERS[] = {"10.0.2.15:1024", "10.0.2.16:1024", "10.0.2.15:2048", "[fd00::1]:1024"};

struct sent_check {
    std::string peer;      // the peer being received from
    std::uint32_t session; // ... its datagram's session and number
    std::uint16_t seq;
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::vector<std::vector<std::uint8_t>>> replies;

    void datagram(const std::uint8_t* p, std::size_t n, const std::string& to) {
        if (to != peer) fail("a datagram to another peer than the one heard");
        if (n < NET_HEAD || n > NET_DATAGRAM_MAX) fail("a datagram of a bad size");
        if (p[0] != NET_MAGIC || p[1] != NET_VERSION || p[5] || p[14] || p[15]) fail("a bad header");
        std::uint8_t kind = p[2], index = p[3], count = p[4];
        std::uint16_t length = hostfs::get16(p + NET_AT_LENGTH);
        if (hostfs::get32(p + NET_AT_SESSION) != session || hostfs::get16(p + NET_AT_SEQ) != seq)
            fail("a reply of another session or number");
        if (length > SER_BODY_MAX || count != net_pieces(length) || index >= count ||
            n - NET_HEAD != net_piece_length(length, index))
            fail("a piece that does not fit its header");
        if (kind == NET_HELLO || kind == NET_GONE || kind == NET_FULL) {
            if (length) fail("an answer with a body");
            return;
        }
        if (kind != NET_CALL) fail("a datagram of an unknown kind");
        if (length < SER_CTL_BYTES + SRV_HDRLEN) fail("a reply without its header");
        auto& pieces = replies[{session, seq}];
        if (index == 0) pieces.clear(); // a reply sent again, or a new session's
        if (index != pieces.size()) fail("a reply's pieces out of order");
        pieces.emplace_back(p + NET_HEAD, p + n);
        if (index + 1 == count) {
            std::vector<std::uint8_t> body;
            for (const auto& piece : pieces) body.insert(body.end(), piece.begin(), piece.end());
            if (body.size() != length) fail("a reply's pieces do not make its length");
            if (body[0] != 0 || body[1] == 0) fail("a reply without its control bytes");
            if (hostfs::get16(&body[SER_CTL_BYTES + 4]) != length - SER_CTL_BYTES)
                fail("a reply whose rq_len is not its body's");
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make("hostfs-udp-fuzz-XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    build_tree();
    {
        sent_check check;
        hostfs::options o;
        o.root = g_export.string();
        hostfs::udp_link link(
            o, [&](const std::uint8_t* p, std::size_t n, const std::string& to) { check.datagram(p, n, to); }, 3,
            std::chrono::seconds(60));
        auto now = hostfs::udp_link::clock::time_point() + std::chrono::hours(1);
        std::size_t at = 0;
        auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
        auto receive = [&](const std::uint8_t* p, std::size_t n, const std::string& peer) {
            check.peer = peer;
            check.session = n >= NET_HEAD ? hostfs::get32(p + NET_AT_SESSION) : 0;
            check.seq = n >= NET_HEAD ? hostfs::get16(p + NET_AT_SEQ) : 0;
            link.receive(p, n, peer, now);
        };
        while (at < size) {
            switch (byte() % 3) {
            case 0: {
                std::string peer = PEERS[byte() % 4];
                std::size_t n = std::min<std::size_t>(std::size_t(byte()) * 8, size - at);
                receive(data + at, n, peer);
                at += n;
                break;
            }
            case 1: {
                std::string peer = PEERS[byte() % 4];
                std::uint8_t kind = byte() % 3 ? NET_CALL : NET_HELLO;
                std::uint32_t session = byte() % 4 + 1;
                std::uint16_t seq = std::uint16_t(byte() | byte() << 8);
                std::size_t len = std::size_t(byte() | byte() << 8) % (SER_BODY_MAX + 8);
                std::uint8_t order = byte();
                len = std::min(len, size - at);
                std::vector<std::uint8_t> body(data + at, data + at + len);
                at += len;
                std::uint16_t length = std::uint16_t(len);
                std::uint8_t count = std::min<std::uint8_t>(net_pieces(length), 8);
                // order: bits 0-1 rotate the pieces, bit 2 reverses them, bit 3 leaves the first
                // out, bit 4 sends the last twice.
                std::vector<std::uint8_t> seq_of;
                for (std::uint8_t i = 0; i < count; i++) seq_of.push_back(std::uint8_t((i + order % 4) % count));
                if (order & 4) std::reverse(seq_of.begin(), seq_of.end());
                if ((order & 8) && seq_of.size() > 1) seq_of.erase(seq_of.begin());
                if (order & 16) seq_of.push_back(seq_of.back());
                for (std::uint8_t i : seq_of) {
                    std::size_t from = std::size_t(i) * NET_PIECE_MAX;
                    std::size_t part = std::min<std::size_t>(NET_PIECE_MAX, len > from ? len - from : 0);
                    std::vector<std::uint8_t> d(NET_HEAD, 0);
                    d[NET_AT_MAGIC] = NET_MAGIC;
                    d[NET_AT_VERSION] = NET_VERSION;
                    d[NET_AT_KIND] = kind;
                    d[NET_AT_INDEX] = i;
                    d[NET_AT_COUNT] = count;
                    hostfs::put16(&d[NET_AT_SEQ], seq);
                    hostfs::put32(&d[NET_AT_SESSION], session);
                    hostfs::put16(&d[NET_AT_LENGTH], length);
                    d.insert(d.end(), body.begin() + std::ptrdiff_t(std::min(from, len)),
                             body.begin() + std::ptrdiff_t(std::min(from, len) + part));
                    receive(d.data(), d.size(), peer);
                }
                break;
            }
            default:
                now += std::chrono::seconds(10 * byte());
                link.expire(now);
                break;
            }
        }
        if (link.sessions() > 3) fail("more sessions than allowed");
    }
    check_outside();
    return 0;
}
