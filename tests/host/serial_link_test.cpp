// The serial line's host end: frames found in any pieces and through noise, a request applied
// once however often it is sent, damaged frames dropped without effect, and a new session (a
// hello, a dropped connection) leaving nothing of the old one. Frames are built here from the
// layout written out byte by byte, as the independent check of host/serial_link.cpp.
#include "tests/host/host_test_support.h"

#include <cstdio>

#include "host/serial_link.h"
#include "protocol/serial.h"

using namespace hostfs_test;
using namespace std::string_literals;

namespace {
using bytes = std::vector<std::uint8_t>;

bytes frame(std::uint8_t kind, std::uint16_t seq, const bytes& body) {
    bytes f = {0xA5,
               0x5A,
               kind,
               std::uint8_t(seq),
               std::uint8_t(seq >> 8),
               std::uint8_t(body.size()),
               std::uint8_t(body.size() >> 8)};
    for (std::uint8_t c : body) f.push_back(c); // (insert: g++ 12 -Warray-bounds false positive)
    std::uint16_t crc = 0xFFFF;                 // CRC-16/CCITT-FALSE, bit by bit
    for (std::size_t i = 2; i < f.size(); i++) {
        crc ^= std::uint16_t(f[i] << 8);
        for (int b = 0; b < 8; b++) crc = std::uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    f.push_back(std::uint8_t(crc));
    f.push_back(std::uint8_t(crc >> 8));
    return f;
}

// A request's frame body: control bytes 01 00 00 00, the 28-byte header, the payload.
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

} // namespace

class SerialLink : public host_fixture {
protected:
    // Replies as the guest would parse them: kind, number, body.
    struct frame_seen {
        std::uint8_t kind;
        std::uint16_t seq;
        bytes body;
        std::uint32_t code() const { return hostfs::get32(&body[4 + 16]); }
        std::uint32_t p1() const { return hostfs::get32(&body[4 + 20]); }
    };

    void SetUp() override {
        host_fixture::SetUp();
        tracefile = std::tmpfile();
        hostfs::options o;
        o.root = root.string();
        o.trace = tracefile;
        link = std::make_unique<hostfs::serial_link>(
            o, [this](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
    }
    void TearDown() override {
        link.reset();
        std::fclose(tracefile);
        host_fixture::TearDown();
    }

    void feed(const bytes& b, std::size_t piece = 0) {
        if (!piece) piece = b.size();
        for (std::size_t i = 0; i < b.size(); i += piece) link->receive(&b[i], std::min(piece, b.size() - i));
    }

    // Every frame sent so far, parsed and checked; the stream must hold nothing else.
    std::vector<frame_seen> replies() {
        std::vector<frame_seen> v;
        std::size_t i = 0;
        while (i < out.size()) {
            EXPECT_GE(out.size() - i, 9u);
            EXPECT_EQ(out[i], 0xA5);
            EXPECT_EQ(out[i + 1], 0x5A);
            std::uint16_t len = hostfs::get16(&out[i + 5]);
            bytes body(out.begin() + std::ptrdiff_t(i + 7), out.begin() + std::ptrdiff_t(i + 7 + len));
            bytes again = frame(out[i + 2], hostfs::get16(&out[i + 3]), body);
            EXPECT_TRUE(std::equal(again.begin(), again.end(), out.begin() + std::ptrdiff_t(i)))
                << "reply's CRC";
            v.push_back({out[i + 2], hostfs::get16(&out[i + 3]), body});
            i += again.size();
        }
        out.clear();
        return v;
    }

    std::string trace_text() {
        std::fflush(tracefile);
        std::rewind(tracefile);
        std::string s;
        for (int c; (c = std::fgetc(tracefile)) != EOF;) s += char(c);
        return s;
    }

    std::FILE* tracefile = nullptr;
    std::unique_ptr<hostfs::serial_link> link;
    bytes out;
};

TEST_F(SerialLink, RequestsAreServedOnceHoweverOftenSent) {
    feed(frame(SER_HELLO, 7, {}));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, SER_HELLO);
    EXPECT_EQ(r[0].seq, 7);
    EXPECT_TRUE(r[0].body.empty());

    std::string p = "\\A.TXT";
    feed(frame(SER_CALL, 8, call_body(SRV_CREATE, 0, SRV_MODE_WRITABLE, p + '\0')), 1);
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].code(), 0u);
    EXPECT_EQ(r[0].body[0], 0); // ctl_code: good
    EXPECT_NE(r[0].body[1], 0); // ctl_done
    std::uint16_t fid = std::uint16_t(r[0].p1());

    // The write's reply is lost: the guest sends the same frame twice more, and it is applied once.
    bytes w = frame(SER_CALL, 9, call_body(SRV_WRITE, fid, 5, "hello"));
    feed(w);
    feed(w, 3);
    feed(w);
    r = replies();
    ASSERT_EQ(r.size(), 3u);
    for (auto& f : r) EXPECT_EQ(f.body, r[0].body);
    feed(frame(SER_CALL, 10, call_body(SRV_CLOSE, fid, 0, "")));
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(get(root / "A.TXT"), "hello");
    EXPECT_EQ(link->counts().calls, 3u);
    EXPECT_EQ(link->counts().replays, 2u);

    // A read's reply carries its payload after the header.
    feed(frame(SER_CALL, 11, call_body(SRV_OPEN, 0, 0, p + '\0')));
    fid = std::uint16_t(replies().at(0).p1());
    feed(frame(SER_CALL, 12, call_body(SRV_READ, fid, 100, "")));
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(hostfs::get16(&r[0].body[4 + 4]), 28 + 5);
    EXPECT_EQ(std::string(r[0].body.begin() + 32, r[0].body.end()), "hello");
}

TEST_F(SerialLink, DamagedFramesAndNoiseAreSkippedWithoutEffect) {
    bytes good = frame(SER_CALL, 1, call_body(SRV_MKDIR, 0, SRV_MODE_WRITABLE, "\\GOOD\0"s));
    struct {
        const char* what;
        bytes before;
        std::uint64_t hostfs::link_counts::*counter;
    } cases[] = {
        {"noise and a lone marker byte", {0x00, 0xFF, 0xA5, 0x13, 0xA5, 0xA5}, &hostfs::link_counts::skipped},
        {"a damaged byte in a header",
         [] {
             bytes b = frame(SER_CALL, 1, call_body(SRV_MKDIR, 0, SRV_MODE_WRITABLE, "\\BAD\0"s));
             b[20] ^= 0x40;
             return b;
         }(),
         &hostfs::link_counts::bad_crc},
        // The good frame arrives inside the announced length of the cut one.
        {"a frame cut short", bytes(good.begin(), good.begin() + 20), &hostfs::link_counts::bad_crc},
        {"a length beyond the largest body",
         {0xA5, 0x5A, SER_CALL, 1, 0, 0x21, 0x10},
         &hostfs::link_counts::too_long},
        {"a kind that does not exist", {0xA5, 0x5A, 9, 1, 0, 0, 0}, &hostfs::link_counts::too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t was = link->counts().*c.counter;
        bytes stream = c.before;
        stream.insert(stream.end(), good.begin(), good.end());
        for (std::size_t piece : {std::size_t(1), stream.size()}) {
            link->drop();
            fs::remove(root / "GOOD");
            feed(stream, piece);
            auto r = replies();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].code(), 0u);
            EXPECT_TRUE(fs::is_directory(root / "GOOD"));
            EXPECT_FALSE(fs::exists(root / "BAD"));
        }
        EXPECT_GT(link->counts().*c.counter, was);
    }
    std::string t = trace_text();
    EXPECT_NE(t.find("serial: bad crc"), std::string::npos) << t;
    EXPECT_NE(t.find("serial: skipped"), std::string::npos) << t;
}

TEST_F(SerialLink, ANewSessionKeepsNothingOfTheOld) {
    put(root / "A.TXT", "abc");
    for (bool by_hello : {true, false}) {
        SCOPED_TRACE(by_hello ? "hello" : "connection dropped");
        std::uint16_t seq = by_hello ? 5 : 6;
        feed(frame(SER_CALL, seq, call_body(SRV_OPEN, 0, 0, "\\A.TXT\0"s)));
        std::uint16_t fid = std::uint16_t(replies().at(0).p1());
        if (by_hello) {
            feed(frame(SER_HELLO, seq, {}));
            EXPECT_EQ(replies().size(), 1u);
        } else {
            link->drop();
        }
        // The open's number again: a request of the new session, not a repeat of the old one's.
        feed(frame(SER_CALL, seq, call_body(SRV_READ, fid, 10, "")));
        auto r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code(), 1u);
        EXPECT_EQ(r[0].p1(), 6u); // invalid handle: the old session's file is closed
    }
    EXPECT_EQ(link->counts().replays, 0u);
}
