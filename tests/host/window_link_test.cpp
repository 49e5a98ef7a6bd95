// The doorbell stream over a shared window: a chunk with a 3 serves the request posted, once;
// further 3s, a 3 with nothing posted and every other byte change nothing and are counted; a
// drop or a hello starts a fresh session.
#include "tests/host/host_test_support.h"

#include <cstdio>

#include "host/errors.h"
#include "host/window_link.h"

using namespace hostfs_test;
using namespace hostfs;

namespace {

class WindowLink : public host_fixture {
protected:
    // As large as the smallest memory file the daemon makes, filled as a guest might leave it.
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(16384, 0xA5);
    std::unique_ptr<window_link> link;

    void open_link() {
        hostfs::options o;
        o.root = root.string();
        o.trace = trace;
        link = std::make_unique<window_link>(o, mem.data(), mem.size());
    }
    // Posts a request as the guest does, without ringing.
    void post(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const std::string& payload = "") {
        mem[0] = 1;
        mem[1] = 0;
        std::uint8_t* h = mem.data() + hostfs::SRV_REQ_OFFSET;
        std::memset(h, 0, hostfs::SRV_HDRLEN);
        put16(h, 1);
        put16(h + 4, std::uint16_t(hostfs::SRV_HDRLEN + payload.size()));
        put32(h + 16, code);
        put32(h + 20, p1);
        put32(h + 24, p2);
        std::memcpy(mem.data() + hostfs::SRV_DATA_OFFSET, payload.data(), payload.size());
    }
    void ring(const std::string& chunk = "\x03") {
        link->receive(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    }
    std::uint32_t code() const { return get32(mem.data() + hostfs::SRV_REQ_OFFSET + 16); }
    std::uint32_t p1() const { return get32(mem.data() + hostfs::SRV_REQ_OFFSET + 20); }
    bool done() const { return mem[0] == 0 && mem[1] == 1; }
};

TEST_F(WindowLink, OneChunkServesOneRequestAndCountsTheRest) {
    put(root / "A.TXT", "abc");
    open_link();
    std::string path = std::string("\\A.TXT") + '\0';
    post(SRV_OPEN, 0x40, 0, path);
    ring("x\x03\x03y\x03");
    ASSERT_TRUE(done());
    ASSERT_EQ(code(), 0u);
    std::uint32_t id = p1();
    EXPECT_EQ(link->counts().calls, 1u);
    EXPECT_EQ(link->counts().stale, 2u);
    EXPECT_EQ(link->counts().ignored, 2u);

    // A 3 after the reply, with the reply still in the window, serves nothing: the same open
    // again would give a second id.
    std::vector<std::uint8_t> before = mem;
    ring();
    EXPECT_EQ(mem, before);
    // A request posted but with ctl_code other than 1, and bytes other than 3: nothing.
    post(SRV_OPEN, 0x40, 0, path);
    mem[0] = 2;
    before = mem;
    ring("\x03");
    ring(std::string("\x01\xE9\x00", 3));
    EXPECT_EQ(mem, before);
    EXPECT_EQ(link->counts().calls, 1u);
    EXPECT_EQ(link->counts().stale, 4u);
    EXPECT_EQ(link->counts().ignored, 5u);

    post(SRV_READ, id, 16);
    ring();
    EXPECT_TRUE(done());
    EXPECT_EQ(p1(), 3u);
    EXPECT_EQ(std::string(mem.begin() + hostfs::SRV_DATA_OFFSET, mem.begin() + hostfs::SRV_DATA_OFFSET + 3),
              "abc");
    // Nothing of the mapping past the largest reply was touched.
    EXPECT_TRUE(std::all_of(mem.begin() + hostfs::SRV_WINDOW_MIN, mem.end(),
                            [](std::uint8_t c) { return c == 0xA5; }));
}

TEST_F(WindowLink, ADropOrAHelloStartsAFreshSession) {
    char* buf = nullptr;
    std::size_t len = 0;
    trace = open_memstream(&buf, &len);
    put(root / "A.TXT", "abc");
    open_link();
    std::string path = std::string("\\A.TXT") + '\0';
    for (int how = 0; how < 2; how++) {
        post(SRV_OPEN, 0x12, 0, path); // read-write, deny all
        ring();
        ASSERT_EQ(code(), 0u);
        std::uint32_t id = p1();
        if (how == 0) {
            link->drop();
        } else {
            post(SRV_HELLO, 77, 0);
            ring();
            EXPECT_EQ(code(), 0u);
        }
        post(SRV_READ, id, 1);
        ring();
        EXPECT_EQ(p1(), DOS_EBADF) << how;
    }
    EXPECT_EQ(link->counts().calls, 5u);
    EXPECT_EQ(link->counts().hellos, 1u);
    EXPECT_EQ(link->counts().sessions, 3u);
    std::fclose(trace);
    trace = nullptr;
    std::string text(buf, len);
    std::free(buf);
    EXPECT_NE(text.find("window: dropped after 1 calls"), std::string::npos) << text;
    EXPECT_NE(text.find("hostfs: session 77: closed 1 files"), std::string::npos) << text;
}

} // namespace
