// The network's host end: a request in pieces gathered in any order and served once however
// often it is sent, its reply's pieces sent again whole, sessions of several guests kept apart,
// ended by a hello and by silence, capped, and datagrams that do not fit dropped and counted.
// Datagrams are built here from the layout written out byte by byte, as the independent check
// of host/udp_link.cpp.
#include "tests/host/host_test_support.h"

#include <chrono>
#include <cstdio>

#include "host/udp_link.h"
#include "protocol/net.h"

using namespace hostfs_test;
using namespace std::string_literals;

namespace {
using bytes = std::vector<std::uint8_t>;
using link_clock = hostfs::udp_link::clock;

constexpr std::size_t PIECE = 1456; // a datagram of 1472 bytes less the 16 of its header

// The datagrams of one message, in index order.
std::vector<bytes> datagrams(std::uint8_t kind, std::uint32_t session, std::uint16_t seq, const bytes& body) {
    std::size_t count = body.empty() ? 1 : (body.size() + PIECE - 1) / PIECE;
    std::vector<bytes> v;
    for (std::size_t i = 0; i < count; i++) {
        bytes d = {0x48, 1, kind, std::uint8_t(i), std::uint8_t(count), 0,
                   std::uint8_t(seq), std::uint8_t(seq >> 8),
                   std::uint8_t(session), std::uint8_t(session >> 8), std::uint8_t(session >> 16),
                   std::uint8_t(session >> 24), std::uint8_t(body.size()), std::uint8_t(body.size() >> 8), 0, 0};
        std::size_t end = std::min(body.size(), (i + 1) * PIECE);
        d.insert(d.end(), body.begin() + std::ptrdiff_t(i * PIECE), body.begin() + std::ptrdiff_t(end));
        v.push_back(d);
    }
    return v;
}

// A request's body: control bytes 01 00 00 00, the 28-byte header, the payload.
bytes call_body(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const std::string& payload) {
    bytes b(4 + 28, 0);
    b[0] = 1;
    hostfs::put16(&b[4], 1);
    hostfs::put16(&b[4 + 4], std::uint16_t(28 + payload.size()));
    hostfs::put32(&b[4 + 16], code);
    hostfs::put32(&b[4 + 20], p1);
    hostfs::put32(&b[4 + 24], p2);
    for (char c : payload) b.push_back(std::uint8_t(c));
    return b;
}

struct sent {
    std::string peer;
    bytes d;
    std::uint8_t kind() const { return d[2]; }
    std::uint8_t index() const { return d[3]; }
    std::uint8_t count() const { return d[4]; }
    std::uint16_t seq() const { return hostfs::get16(&d[6]); }
    std::uint32_t session() const { return hostfs::get32(&d[8]); }
};

// A reply's pieces put together: the control bytes, the header and the payload.
struct reply {
    bytes body;
    std::uint32_t code() const { return hostfs::get32(&body[4 + 16]); }
    std::uint32_t p1() const { return hostfs::get32(&body[4 + 20]); }
    std::string data() const { return std::string(body.begin() + 32, body.end()); }
};

} // namespace

class UdpLink : public host_fixture {
protected:
    void SetUp() override {
        host_fixture::SetUp();
        tracefile = std::tmpfile();
        make(8);
    }
    void TearDown() override {
        link.reset();
        std::fclose(tracefile);
        host_fixture::TearDown();
    }
    void make(std::size_t max_sessions) {
        hostfs::options o;
        o.root = root.string();
        o.trace = tracefile;
        link = std::make_unique<hostfs::udp_link>(
            o, [this](const std::uint8_t* p, std::size_t n, const std::string& peer) {
                out.push_back({peer, bytes(p, p + n)});
            },
            max_sessions, std::chrono::seconds(30));
    }

    void feed(const bytes& d, const std::string& peer = "10.0.2.15:1024") {
        link->receive(d.data(), d.size(), peer, now);
    }
    void feed_all(const std::vector<bytes>& v, const std::string& peer = "10.0.2.15:1024") {
        for (const bytes& d : v) feed(d, peer);
    }
    std::vector<sent> take() {
        std::vector<sent> v;
        v.swap(out);
        return v;
    }
    // The one kind of answer that came, checked to be of `session` and `seq`, for `peer`.
    std::uint8_t answer(std::uint32_t session, std::uint16_t seq, const std::string& peer = "10.0.2.15:1024") {
        auto v = take();
        EXPECT_EQ(v.size(), 1u);
        if (v.size() != 1) return 0;
        EXPECT_EQ(v[0].session(), session);
        EXPECT_EQ(v[0].seq(), seq);
        EXPECT_EQ(v[0].peer, peer);
        EXPECT_EQ(v[0].d.size(), 16u);
        return v[0].kind();
    }
    void hello(std::uint32_t session, std::uint16_t seq, const std::string& peer = "10.0.2.15:1024") {
        feed_all(datagrams(NET_HELLO, session, seq, {}), peer);
        EXPECT_EQ(answer(session, seq, peer), NET_HELLO);
    }
    // The reply to what was fed, gathered from its pieces, which must be whole and in order.
    reply gather(std::uint32_t session, std::uint16_t seq) {
        reply r;
        auto v = take();
        EXPECT_FALSE(v.empty());
        for (std::size_t i = 0; i < v.size(); i++) {
            EXPECT_EQ(v[i].kind(), NET_CALL);
            EXPECT_EQ(v[i].session(), session);
            EXPECT_EQ(v[i].seq(), seq);
            EXPECT_EQ(v[i].index(), i);
            EXPECT_EQ(v[i].count(), v.size());
            EXPECT_LE(v[i].d.size(), 1472u);
            r.body.insert(r.body.end(), v[i].d.begin() + 16, v[i].d.end());
        }
        EXPECT_GE(r.body.size(), 32u);
        if (r.body.size() < 32) r.body.resize(32, 0xFF);
        return r;
    }
    reply call(std::uint32_t session, std::uint16_t seq, const bytes& body, const std::string& peer = "10.0.2.15:1024") {
        feed_all(datagrams(NET_CALL, session, seq, body), peer);
        return gather(session, seq);
    }
    std::string trace_text() {
        std::fflush(tracefile);
        std::rewind(tracefile);
        std::string s;
        for (int c; (c = std::fgetc(tracefile)) != EOF;) s += char(c);
        return s;
    }

    std::FILE* tracefile = nullptr;
    std::unique_ptr<hostfs::udp_link> link;
    std::vector<sent> out;
    link_clock::time_point now = link_clock::time_point() + std::chrono::hours(1);
};

TEST_F(UdpLink, FourKiBGoesInThreePiecesEachWayInAnyOrderAndIsAppliedOnce) {
    hello(0xC0FFEE, 100);
    reply r = call(0xC0FFEE, 101, call_body(SRV_CREATE, 0, SRV_MODE_WRITABLE, "\\A.DAT\0"s));
    ASSERT_EQ(r.code(), 0u);
    std::uint32_t fid = r.p1();

    std::string data;
    for (int i = 0; i < 4096; i++) data += char('a' + i * 7 % 26);
    auto w = datagrams(NET_CALL, 0xC0FFEE, 102, call_body(SRV_WRITE, fid, 4096, data));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].size(), 1472u);
    feed(w[2]);
    feed(w[0]);
    EXPECT_TRUE(take().empty()); // not whole yet
    feed(w[0]);                  // a piece twice
    feed(w[1]);
    r = gather(0xC0FFEE, 102);
    EXPECT_EQ(r.code(), 0u);
    EXPECT_EQ(r.p1(), 4096u);
    // The reply was lost: the whole request again, the same reply, and nothing written twice.
    feed_all(w);
    EXPECT_EQ(gather(0xC0FFEE, 102).body, r.body);
    EXPECT_EQ(fs::file_size(root / "A.DAT"), 4096u);

    r = call(0xC0FFEE, 103, call_body(SRV_SEEK, fid, SRV_SEEK_SET, std::string(4, '\0')));
    ASSERT_EQ(r.code(), 0u);
    auto read = datagrams(NET_CALL, 0xC0FFEE, 104, call_body(SRV_READ, fid, 4096, ""));
    feed_all(read);
    auto pieces = take();
    ASSERT_EQ(pieces.size(), 3u);
    // The second piece of the reply is lost: the guest sends the request again and gets every
    // piece again, the same bytes.
    feed_all(read);
    auto again = take();
    ASSERT_EQ(again.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(again[i].d, pieces[i].d);
    out = again;
    r = gather(0xC0FFEE, 104);
    EXPECT_EQ(r.p1(), 4096u);
    EXPECT_EQ(r.data(), data);

    // A late copy of an earlier request (behind the last answered) is dropped, not applied.
    std::uint64_t stale = link->counts().stale;
    feed_all(w);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(link->counts().stale, stale + 3);
    EXPECT_EQ(link->counts().calls, 4u); // create, write, seek, read
    EXPECT_EQ(link->counts().replays, 2u);
    EXPECT_EQ(get(root / "A.DAT"), data);
    EXPECT_NE(trace_text().find("udp 00c0ffee: hostfs 13 WRITE"), std::string::npos)
        << trace_text();
}

TEST_F(UdpLink, GuestsSessionsAreApart) {
    put(root / "A.TXT", "abc");
    hello(1, 10, "10.0.2.15:1024");
    hello(2, 20, "10.0.2.16:1024");
    reply a = call(1, 11, call_body(SRV_OPEN, 0, 0, "\\A.TXT\0"s), "10.0.2.15:1024");
    ASSERT_EQ(a.code(), 0u);
    std::uint32_t fid = a.p1();
    // The other guest's session has no such id: it can neither read nor close the first's.
    reply b = call(2, 21, call_body(SRV_CLOSE, fid, 0, ""), "10.0.2.16:1024");
    EXPECT_EQ(b.code(), 1u);
    EXPECT_EQ(b.p1(), 6u);
    // The first guest, now from another port (its NAT moved it), still has its file; the reply
    // goes where the request came from.
    reply c = call(1, 12, call_body(SRV_READ, fid, 10, ""), "10.0.2.15:5555");
    EXPECT_EQ(c.code(), 0u);
    EXPECT_EQ(c.data(), "abc");
    EXPECT_EQ(link->sessions(), 2u);
    std::string t = trace_text();
    EXPECT_NE(t.find("udp 00000001: hostfs 1 OPEN"), std::string::npos) << t;
    EXPECT_NE(t.find("udp 00000002: hostfs 28 CLOSE"), std::string::npos) << t;
}

TEST_F(UdpLink, AHelloEndsTheGuestsSessionButACopyOfItDoesNot) {
    put(root / "A.TXT", "abc");
    auto open_file = [&](std::uint32_t s, std::uint16_t seq, const std::string& peer) {
        reply r = call(s, seq, call_body(SRV_OPEN, 0, 0, "\\A.TXT\0"s), peer);
        EXPECT_EQ(r.code(), 0u);
        return r.p1();
    };
    auto read_code = [&](std::uint32_t s, std::uint16_t seq, std::uint32_t fid, const std::string& peer) {
        reply r = call(s, seq, call_body(SRV_READ, fid, 1, ""), peer);
        return r.code() ? r.p1() : 0u;
    };
    const std::string p = "10.0.2.15:1024";
    hello(7, 1, p);
    std::uint32_t fid = open_file(7, 2, p);
    hello(7, 1, p); // the hello's copy, late: the file stays open
    EXPECT_EQ(read_code(7, 3, fid, p), 0u);

    hello(7, 500, p); // the same session number, a new hello: a new session
    EXPECT_EQ(read_code(7, 501, fid, p), 6u);

    fid = open_file(7, 502, p);
    hello(8, 600, p); // rebooted, another session number, from the same address and port
    feed_all(datagrams(NET_CALL, 7, 503, call_body(SRV_READ, fid, 1, "")), p);
    EXPECT_EQ(answer(7, 503, p), NET_GONE);
    EXPECT_EQ(read_code(8, 601, fid, p), 6u);
    EXPECT_EQ(link->sessions(), 1u);
    EXPECT_EQ(link->counts().ended, 2u);
    EXPECT_EQ(link->counts().hellos, 3u);
    EXPECT_EQ(link->counts().gone, 1u);
}

TEST_F(UdpLink, SilenceEndsASessionAndTheCapRefusesHellos) {
    make(2);
    hello(1, 1, "10.0.2.15:1024");
    hello(2, 1, "10.0.2.16:1024");
    feed_all(datagrams(NET_HELLO, 3, 1, {}), "10.0.2.17:1024");
    EXPECT_EQ(answer(3, 1, "10.0.2.17:1024"), NET_FULL);
    EXPECT_EQ(link->counts().full, 1u);

    now += std::chrono::seconds(20);
    call(2, 2, call_body(SRV_CHKDIR, 0, 0, "\\\0"s), "10.0.2.16:1024"); // 2 speaks, 1 does not
    EXPECT_EQ(link->next_expiry(), now - std::chrono::seconds(20) + std::chrono::seconds(30));
    now += std::chrono::seconds(15);
    link->expire(now);
    EXPECT_EQ(link->sessions(), 1u);
    EXPECT_EQ(link->counts().expired, 1u);
    feed_all(datagrams(NET_CALL, 1, 2, call_body(SRV_CHKDIR, 0, 0, "\\\0"s)), "10.0.2.15:1024");
    EXPECT_EQ(answer(1, 2), NET_GONE);
    hello(3, 1, "10.0.2.17:1024"); // room again
    EXPECT_NE(trace_text().find("ended: silent for 35 s"), std::string::npos) << trace_text();
}

TEST_F(UdpLink, DatagramsThatDoNotFitAreDroppedAndCounted) {
    hello(5, 1);
    bytes good = datagrams(NET_CALL, 5, 2, call_body(SRV_MKDIR, 0, SRV_MODE_WRITABLE, "\\X\0"s))[0];
    auto with = [&](std::size_t at, std::uint8_t v) {
        bytes d = good;
        d[at] = v;
        return d;
    };
    bytes longer = good;
    longer.push_back(0);
    struct {
        const char* what;
        bytes d;
        std::uint64_t hostfs::udp_counts::*counter;
    } cases[] = {
        {"short", bytes(good.begin(), good.begin() + 15), &hostfs::udp_counts::short_},
        {"longer than a frame's", bytes(1473, 0x48), &hostfs::udp_counts::long_},
        {"another magic", with(0, 0x49), &hostfs::udp_counts::foreign},
        {"another version", with(1, 2), &hostfs::udp_counts::foreign},
        {"an unknown kind", with(2, 9), &hostfs::udp_counts::malformed},
        {"a host's kind", with(2, NET_GONE), &hostfs::udp_counts::malformed},
        {"an index beyond the count", with(3, 1), &hostfs::udp_counts::malformed},
        {"a count that is not the length's", with(4, 2), &hostfs::udp_counts::malformed},
        {"a reserved byte", with(5, 1), &hostfs::udp_counts::malformed},
        {"session 0", [&] { bytes d = good; d[8] = d[9] = d[10] = d[11] = 0; return d; }(),
         &hostfs::udp_counts::malformed},
        {"a piece longer than its length says", longer, &hostfs::udp_counts::malformed},
        {"a body too short for a header", datagrams(NET_CALL, 5, 2, bytes(31, 0))[0], &hostfs::udp_counts::malformed},
        {"a hello with a body", datagrams(NET_HELLO, 5, 9, bytes(4, 0))[0], &hostfs::udp_counts::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t was = link->counts().*c.counter;
        feed(c.d);
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(link->counts().*c.counter, was + 1);
    }
    EXPECT_FALSE(fs::exists(root / "X"));
    EXPECT_EQ(link->counts().calls, 0u);
    feed(good); // the session is untouched
    EXPECT_EQ(gather(5, 2).code(), 0u);
    EXPECT_TRUE(fs::is_directory(root / "X"));
    EXPECT_EQ(link->counts().datagrams, 1u + std::size(cases) + 1u);
}
