// The transport: the window bytes of a posted request, the delivery of the reply, the time-out
// and the failure replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resident/core/core.h"
#include "resident/servif/servif.h"
#include "tests/resident/servif/captured_sink.h"
#include "tests/support/fake_pc.h"
#include "tests/support/host_script.h"

namespace {

using servif_test::captured;

struct Transport : servif_test::captured_sink {
    host_script host{pc};
    srv_req request(uint32_t code, uint32_t p1 = 0, uint32_t p2 = 0) {
        srv_req rq{};
        rq.rq_code = code;
        rq.rq_p1 = p1;
        rq.rq_p2 = p2;
        return rq;
    }
};

TEST_F(Transport, CloseRequestWindowBytes) {
    ASSERT_EQ(srv_close(5), 0);
    ASSERT_EQ(host.log.size(), 1u);
    const std::vector<uint8_t>& w = host.last_window;
    EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 48, w.begin() + 50), (std::vector<uint8_t>{0x01, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 52, w.begin() + 54), (std::vector<uint8_t>{0x1C, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 64, w.begin() + 72),
              (std::vector<uint8_t>{0x1C, 0, 0, 0, 0x05, 0, 0, 0}));
    EXPECT_EQ(pc.ports, (std::vector<std::pair<uint16_t, uint8_t>>{{0xFCE0, 3}}));
    EXPECT_EQ(captured, "");
}

TEST_F(Transport, ReplyDelivery) {
    struct {
        const char* what;
        bool with_buf;
        uint16_t txlen, rxmax;
        size_t reply_bytes;
        int reply_len; // -1: 28 + reply_bytes
        uint32_t reply_code;
        const char* message;
        uint16_t rq_len;
        size_t copied;
    } cases[] = {
        {"no payload either way", true, 0, 0, 0, -1, 0, "", 0, 0},
        {"reply within rxmax", true, 3, 64, 40, -1, 0, "", 40, 40},
        {"reply longer than rxmax", true, 0, 52, 100, -1, 0, "RX too big...\r\n", 52, 52},
        {"length word below the header", true, 0, 20, 0, 10, 0, "RX too big...\r\n", 20, 20},
        {"payload for a null buffer, rxmax 0", false, 0, 0, 5, -1, 0, "RX too big...\r\n", 0, 0},
        {"payload for a null buffer", false, 0, 10, 5, -1, 0, "Unexpected RX...\r\n", 5, 0},
        {"host failure still delivers", true, 0, 8, 3, -1, 2, "", 3, 3},
    };
    for (const auto& c : cases) {
        captured.clear();
        host.replies.clear();
        pc.later.assign(2, 0x1C0D);
        pc.key_waits = 0;
        std::vector<uint8_t> buf(128, 0xAA);
        for (size_t i = 0; i < c.txlen; i++) buf[i] = (uint8_t)(0x30 + i);
        const std::vector<uint8_t> before = buf;
        // What is left of an earlier transaction in the payload area must not go out again.
        std::memset(pc.window() + 76, 0xEE, 16);
        reply r;
        r.payload.assign(c.reply_bytes, 0x5A);
        r.len = c.reply_len;
        r.code = c.reply_code;
        r.p1 = c.reply_code;
        host.replies.push_back(r);
        srv_req rq = request(SRV_STAT);
        srv_call(&rq, c.with_buf ? far_near(buf.data()) : far_make(0, 0), c.txlen, c.rxmax);
        ASSERT_FALSE(host.log.empty());
        const auto& p = host.log.back();
        EXPECT_EQ(p.kind, 1) << c.what;
        EXPECT_EQ(p.len, 28 + c.txlen) << c.what;
        for (size_t i = c.txlen; i < p.area.size(); i++)
            EXPECT_EQ(p.area[i], 0xEE) << c.what << ": nothing beyond txlen is posted";
        EXPECT_EQ(p.payload, std::vector<uint8_t>(before.begin(), before.begin() + c.txlen)) << c.what;
        EXPECT_EQ(captured, c.message) << c.what;
        EXPECT_EQ(pc.key_waits, *c.message ? 1 : 0) << c.what;
        EXPECT_EQ(rq.rq_len, c.rq_len) << c.what;
        EXPECT_EQ(rq.rq_code, c.reply_code) << c.what;
        for (size_t i = 0; i < buf.size(); i++)
            ASSERT_EQ(buf[i], i < c.copied ? pc.window()[76 + i] : before[i]) << c.what << " byte " << i;
    }
}

TEST_F(Transport, TimesOutAfter361ObservedTickChanges) {
    for (int every : {1, 3}) {
        captured.clear();
        pc.idle_calls = 0;
        pc.ticks_every = every;
        pc.key_waits = 0;
        reply silent;
        silent.answered = false;
        host.replies.push_back(silent);
        uint8_t data[6] = {1, 2, 3, 4, 5, 6};
        srv_req rq = request(SRV_WRITE, 9, 6);
        srv_call(&rq, far_near(data), 6, 0);
        EXPECT_EQ(captured, "Fileserver timeout...\r\n");
        EXPECT_EQ(pc.key_waits, 1);
        EXPECT_EQ(rq.rq_code, 1u);
        EXPECT_EQ(rq.rq_p1, 21u);
        EXPECT_EQ(rq.rq_len, 28 + 6);
        EXPECT_EQ(rq.rq_p2, 6u);
        // The first reading counts as a change; 360 more end the wait.
        EXPECT_EQ(pc.idle_calls, 360 * every);
    }
}

TEST_F(Transport, ImproperReturnCodeIsATransportFailure) {
    reply r;
    r.ctl_code = 1;
    r.code = 0;
    r.p1 = 77;
    r.payload = {1, 2, 3};
    host.replies.push_back(r);
    std::vector<uint8_t> buf(8, 0xAA);
    srv_req rq = request(SRV_READ, 4, 8);
    srv_call(&rq, far_near(buf.data()), 0, 8);
    EXPECT_EQ(captured, "Improper return code from fileserver-net...\r\n");
    EXPECT_EQ(pc.key_waits, 1);
    EXPECT_EQ(rq.rq_code, 1u);
    EXPECT_EQ(rq.rq_p1, 21u);
    EXPECT_EQ(buf, std::vector<uint8_t>(8, 0xAA));
}

TEST_F(Transport, OversizedTransactionIsRefused) {
    struct {
        uint16_t txlen, rxmax;
    } cases[] = {{4097, 0}, {0, 4097}, {0xFFFF, 0xFFFF}};
    std::vector<uint8_t> buf(8, 0xAA);
    for (const auto& c : cases) {
        captured.clear();
        srv_req rq = request(SRV_READ, 4, 8);
        srv_call(&rq, far_near(buf.data()), c.txlen, c.rxmax);
        EXPECT_EQ(captured,
                  "###ASSERT failed 'txlen <= MAXDATA && rxmax <= MAXDATA ' file servif line 0093...\r\n");
        EXPECT_EQ(rq.rq_code, 1u);
        EXPECT_EQ(rq.rq_p1, 21u);
    }
    EXPECT_EQ(pc.doorbells, 0);
    EXPECT_EQ(pc.key_waits, 3);
    // The largest lengths allowed go through.
    srv_req rq = request(SRV_READ, 4, 4096);
    std::vector<uint8_t> big(4096);
    srv_call(&rq, far_near(big.data()), 4096, 4096);
    EXPECT_EQ(pc.doorbells, 1);
    EXPECT_EQ(host.log.back().payload.size(), 4096u);
}

TEST_F(Transport, FailureWhileOutputGoesToHostIsShownOnScreen) {
    set_sink(host_sink);
    reply silent;
    silent.answered = false;
    host.replies.push_back(silent);
    srv_req rq = request(SRV_CLOSE, 5);
    srv_call(&rq, far_make(0, 0), 0, 0);
    EXPECT_EQ(pc.screen, "Fileserver timeout...\r\n");
    EXPECT_EQ(pc.doorbells, 1) << "the message must not go through the failed channel";
    EXPECT_EQ(rq.rq_p1, 21u);
    // Afterwards output goes to the host again, one byte per write to id 1.
    msg_printf("ok\n");
    ASSERT_EQ(host.log.size(), 5u);
    std::string sent;
    for (size_t i = 1; i < host.log.size(); i++) {
        EXPECT_EQ(host.log[i].code, SRV_WRITE);
        EXPECT_EQ(host.log[i].p1, 1u);
        EXPECT_EQ(host.log[i].p2, 1u);
        ASSERT_EQ(host.log[i].payload.size(), 1u);
        sent += (char)host.log[i].payload[0];
    }
    EXPECT_EQ(sent, "ok\r\n");
    EXPECT_EQ(pc.screen, "Fileserver timeout...\r\n");
}

} // namespace
