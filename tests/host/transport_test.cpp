// The window protocol: every request, however malformed, gets one well-formed reply inside
// the window; the pre-opened streams; the request trace.
#include "tests/host/host_test_support.h"

#include <cstdio>

#include "host/errors.h"

using namespace hostfs_test;
using namespace hostfs;

class Transport : public host_fixture {};

TEST_F(Transport, GoodReplyHasHeaderPayloadAndDoneFlag) {
    put(root / "A.TXT", "hello");
    start();
    wire_reply r = g->stat("\\A.TXT");
    EXPECT_EQ(r.ctl_code, 0);
    EXPECT_NE(r.ctl_done, 0);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.rq_len, 28 + 28);
    EXPECT_EQ(get32(&r.data[8]), 5u);
}

TEST_F(Transport, MalformedRequestsGetAnErrorReply) {
    start();
    struct {
        const char* what;
        std::uint32_t code, p1, p2;
        std::vector<std::uint8_t> payload;
        int rq_len; // -1: 28 + payload
    } cases[] = {
        {"length below the header", SRV_STAT, 0, 0, {'\\', 0}, 10},
        {"length beyond the window", SRV_STAT, 0, 0, {'\\', 0}, 28 + 4097},
        {"largest length word", SRV_STAT, 0, 0, {'\\', 0}, 0xFFFF},
        {"path without its NUL", SRV_OPEN, 0, 0, std::vector<std::uint8_t>(100, 'A'), -1},
        {"rename without the second name", SRV_RENAME, 0, 0, {'A', 0, 'B'}, -1},
        {"no payload for a path request", SRV_UNLINK, 0, 0, {}, -1},
        {"request code 0", 0, 0, 0, {}, -1},
        {"request code 4", SRV_PATHWORD, 0, 0, {'\\', 0}, -1},
        {"unknown request code", 99, 0, 0, {}, -1},
        {"largest request code", 0xFFFFFFFF, 0, 0, {}, -1},
        {"read of an id never opened", SRV_READ, 77, 10, {}, -1},
        {"write to an id never opened", SRV_WRITE, 77, 1, {'x'}, -1},
        {"close of an id never opened", SRV_CLOSE, 77, 0, {}, -1},
        {"close of id 0xFFFF", SRV_CLOSE, 0xFFFF, 0, {}, -1},
        {"seek of an id never opened", SRV_SEEK, 77, 0, {0, 0, 0, 0}, -1},
        {"settime of an id never opened", SRV_SETTIME, 1, 77, {0, 0, 0, 0}, -1},
        {"lock of an id never opened", SRV_LOCK, 0, 77, {0, 0, 0, 0, 1, 0, 0, 0}, -1},
        {"seek without its position", SRV_SEEK, 1, 0, {}, -1},
        {"read of more than 4096 bytes", SRV_READ, 0, 4097, {}, -1},
        {"write count beyond the payload", SRV_WRITE, 1, 10, {'x'}, -1},
        {"unknown seek origin", SRV_SEEK, 1, 3, {0, 0, 0, 0}, -1},
        {"open mode with access 3", SRV_OPEN, 3, 0, {'\\', 'A', 0}, -1},
        {"open mode with sharing 0x70", SRV_OPEN, 0x70, 0, {'\\', 'A', 0}, -1},
        {"short search record", SRV_FNEXT, 0, 0, std::vector<std::uint8_t>(20, 0), -1},
        {"forged search record", SRV_FNEXT, 0, 0, std::vector<std::uint8_t>(52, 0x5A), -1},
    };
    for (const auto& c : cases) {
        std::uint16_t len = std::uint16_t(c.rq_len < 0 ? 28 + c.payload.size() : c.rq_len);
        wire_reply r = g->call_raw(c.code, c.p1, c.p2, c.payload.data(), c.payload.size(), len);
        EXPECT_EQ(r.ctl_code, 0) << c.what;
        EXPECT_NE(r.ctl_done, 0) << c.what;
        EXPECT_NE(r.code, 0u) << c.what;
        EXPECT_NE(r.err(), 0u) << c.what;
        EXPECT_EQ(r.rq_len, 28) << c.what;
    }
    EXPECT_EQ(g->path_req(SRV_PATHWORD, "\\").err(), DOS_EINVFN);
}

TEST_F(Transport, NeverWritesBeyondTheWindowItWasGiven) {
    put(root / "BIG.DAT", std::string(8192, 'b'));
    start();
    wire_reply o = g->open("\\BIG.DAT", 0);
    ASSERT_TRUE(o.ok());
    // A window of 200 bytes: the reply to a 4096-byte read cannot fit and must not be written.
    std::vector<std::uint8_t> mem(400, 0xEE);
    mem[0] = 1;
    put16(&mem[48 + 4], 28);
    put32(&mem[48 + 16], SRV_READ);
    put32(&mem[48 + 20], o.id());
    put32(&mem[48 + 24], 4096);
    srv->doorbell(mem.data(), 200);
    EXPECT_NE(get32(&mem[48 + 16]), 0u);
    for (std::size_t i = 200; i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xEE) << i;
    // Too small for a header: only the control bytes are touched.
    std::vector<std::uint8_t> tiny(80, 0xEE);
    srv->doorbell(tiny.data(), 40);
    EXPECT_EQ(tiny[1], 1);
    for (std::size_t i = 2; i < tiny.size(); ++i) ASSERT_EQ(tiny[i], 0xEE) << i;
}

TEST_F(Transport, PreopenedStreams) {
    std::string in = "typed input";
    std::size_t at = 0;
    input = [&](std::uint8_t* p, std::size_t n) {
        std::size_t k = std::min(n, in.size() - at);
        std::memcpy(p, in.data() + at, k);
        at += k;
        return k;
    };
    start();
    EXPECT_EQ(g->read(0, 5).text(), "typed");
    EXPECT_EQ(g->read(0, 100).text(), " input");
    EXPECT_EQ(g->read(0, 100).data.size(), 0u);
    ASSERT_TRUE(g->write(1, "out ").ok());
    ASSERT_TRUE(g->write(1, "put").ok());
    ASSERT_TRUE(g->write(2, "err").ok());
    EXPECT_EQ(output, "out put");
    EXPECT_EQ(errors, "err");
    EXPECT_EQ(g->write(1, "xyz").p1, 3u);
    EXPECT_EQ(g->write(0, "x").err(), 5u);
    EXPECT_EQ(g->read(1, 1).err(), 5u);
    // DOS keeps a position for them and may seek them back to it.
    wire_reply s = g->seek(1, SRV_SEEK_CUR, 0);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(get32(s.data.data()), 10u);
    EXPECT_EQ(get32(g->seek(1, SRV_SEEK_SET, 4).data.data()), 4u);
    // They stay open: closing them does nothing, and a new file never gets their ids.
    for (std::uint16_t id = 0; id < 3; ++id) EXPECT_TRUE(g->close(id).ok());
    ASSERT_TRUE(g->write(1, "!").ok());
    EXPECT_EQ(output, "out putxyz!");
}

TEST_F(Transport, StreamsWithoutCallbacks) {
    start();
    EXPECT_TRUE(g->read(0, 10).ok());
    EXPECT_EQ(g->read(0, 10).data.size(), 0u);
    EXPECT_EQ(g->write(1, "dropped").p1, 7u);
    EXPECT_EQ(g->write(2, "dropped").p1, 7u);
}

TEST_F(Transport, TraceHasOneLinePerRequest) {
    char* buf = nullptr;
    std::size_t len = 0;
    trace = open_memstream(&buf, &len);
    put(root / "A.TXT", "x");
    start();
    g->stat("\\A.TXT");
    g->stat("\\MISSING.TXT");
    g->call(99, 0, 0);
    std::fclose(trace);
    std::string text(buf, len);
    std::free(buf);
    std::vector<std::string> lines;
    for (std::size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1)
        lines.push_back(text.substr(i, j - i));
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_NE(lines[0].find("STAT"), std::string::npos);
    EXPECT_NE(lines[0].find("\\A.TXT"), std::string::npos);
    EXPECT_NE(lines[0].find("-> ok"), std::string::npos);
    EXPECT_NE(lines[1].find("-> error 2"), std::string::npos);
    EXPECT_NE(lines[2].find("99"), std::string::npos);
    EXPECT_NE(lines[2].find("-> error 1"), std::string::npos);
    EXPECT_NE(lines[0].find("us"), std::string::npos);
    trace = nullptr;
}

TEST_F(Transport, RootThatCannotBeOpenedThrows) {
    hostfs::options o;
    o.root = (base / "no-such-dir").string();
    EXPECT_THROW(hostfs::server s(o), std::runtime_error);
    put(base / "plain", "x");
    o.root = (base / "plain").string();
    EXPECT_THROW(hostfs::server s(o), std::runtime_error);
}

// SRV_HELLO ends the session before it as though the server had just started: its ids are
// closed (a deny-all open no longer refuses one, its lock no longer blocks), its searches are
// gone, the streams stay, and the reply is success. The trace names the guest's session.
TEST_F(Transport, HelloStartsAFreshSession) {
    char* buf = nullptr;
    std::size_t len = 0;
    trace = open_memstream(&buf, &len);
    put(root / "A.TXT", "0123456789");
    put(root / "B.TXT", "b");
    start();
    wire_reply held = g->open_handle("\\A.TXT", 0x12); // read-write, deny all
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(g->lock(0, held.id(), 0, 4).ok());
    wire_reply found = g->ffirst("\\*.TXT", 0);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(g->open("\\A.TXT", 0x40).err(), DOS_ESHARE);

    wire_reply hello = g->call(SRV_HELLO, 1234, 0);
    EXPECT_EQ(hello.ctl_code, 0);
    EXPECT_NE(hello.ctl_done, 0);
    EXPECT_TRUE(hello.ok());
    EXPECT_EQ(hello.p1, 0u);
    EXPECT_EQ(hello.rq_len, 28);

    EXPECT_EQ(g->read(held.id(), 4).err(), DOS_EBADF);
    EXPECT_EQ(g->fnext(found.data).err(), DOS_ENMFILE);
    wire_reply again = g->open_handle("\\A.TXT", 0x42); // read-write, deny none
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.id(), held.id()) << "ids are given out from 3 again";
    wire_reply other = g->open("\\A.TXT", 0x42);
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(g->lock(0, other.id(), 0, 4).ok()) << "the old session's lock survived";
    EXPECT_EQ(g->write(1, "still here").p1, 10u);
    EXPECT_EQ(output, "still here");
    EXPECT_EQ(srv->counts().hellos, 1u);
    // A second hello in a row has nothing left to close.
    EXPECT_TRUE(g->call(SRV_HELLO, 7, 0).ok());
    EXPECT_EQ(g->read(again.id(), 1).err(), DOS_EBADF);
    EXPECT_EQ(srv->counts().hellos, 2u);
    std::fclose(trace);
    trace = nullptr;
    std::string text(buf, len);
    std::free(buf);
    EXPECT_NE(text.find("hostfs: session 1234: closed 1 files, dropped 1 searches\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("hostfs: session 7: closed 2 files, dropped 0 searches\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("HELLO p1=0x4d2"), std::string::npos) << text;
}
