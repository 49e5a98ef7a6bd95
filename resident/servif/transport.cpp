// The host channel's transport: one request and its reply through the shared window (F500:0000,
// or where BRIDGE -M put the PCI device memory), announced on the doorbell port and awaited by
// polling, with a time-out on the BIOS tick count; or, with a COM port chosen at installation, as frames over the serial line (serial.cpp), with
// the same replies, failures and complaints.
#include "dosdefs/errors.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

uint16_t srv_window_seg = SRV_WINDOW_SEG;

void srv_ring() { port_out8(SRV_DOORBELL, SRV_DOORBELL_VALUE); }

void srv_idle() { cpu_idle(); }

// The transport's own complaints, printed always. They hold no conversions, so they go to
// out_char directly: this path runs deepest on the own stack (a failure while a line is being
// written to the host), and the formatter's frame is not needed here. While the output goes to
// the host, printing there would run a transaction from inside the one that just failed: they
// go to the screen instead.
static void srv_complain(const char* text) {
    sink_fn was = out_sink;
    if (was == host_sink) out_sink = bios_sink;
    while (*text) out_char((uint8_t)*text++);
    out_sink = was;
    key_wait();
}

// Posting and fetching are kept out of line: a failure message is printed from inside
// srv_call, at the deepest point of the own stack, and srv_call's own frame should hold little
// more than its arguments by then.
__attribute__((noinline)) static void srv_post(srv_req* rq) {
    // Control area: ctl_code 1, ctl_done 0, reserved word 0; the rest carries nothing.
    far_wr32(srv_window(), 1);
    far_copy(far_add(srv_window(), SRV_REQ_OFFSET), far_near(rq), SRV_HDRLEN);
}

__attribute__((noinline)) static void srv_post_data(far_ptr buf, uint16_t txlen) {
    far_copy(far_add(srv_window(), SRV_DATA_OFFSET), buf, txlen);
}

// Polls for the reply; false after the 361st observed change of the tick count.
__attribute__((noinline)) static bool srv_wait() {
    uint16_t changes = 0;
    uint32_t last = 0;
    while (!far_rd8_at<1>(srv_window())) {
        uint32_t now = far_rd32(srv_ticks);
        if (!changes || now != last) {
            last = now;
            if (++changes > SRV_TIMEOUT) return false;
        }
        srv_idle();
    }
    return true;
}

// The reply header over the caller's, and the transport code: 0 when the reply is good.
__attribute__((noinline)) static uint8_t srv_fetch(srv_req* rq) {
    far_copy(far_near(rq), far_add(srv_window(), SRV_REQ_OFFSET), SRV_HDRLEN);
    return far_rd8(srv_window());
}

__attribute__((noinline)) static void srv_deliver(far_ptr buf, uint16_t n) {
    far_copy(buf, far_add(srv_window(), SRV_DATA_OFFSET), n);
}

void srv_call(srv_req* rq, far_ptr buf, uint16_t txlen, uint16_t rxmax) {
    const char* failure;
    uint16_t code;
    if (txlen > MAXDATA || rxmax > MAXDATA) {
        // More than the payload area holds: nothing is posted, the caller gets a failed reply.
        assert_fail(ASSERT_TRANSFER_SIZE);
        goto refused;
    }
    rq->rq_kind = 1;
    rq->rq_len = (uint16_t)(txlen + SRV_HDRLEN);
    // Over the serial line the payload is in buf already, as much of it as rxmax lets in.
    if (pkt_vector) {
        code = pkt_call(rq, buf, txlen, rxmax);
    } else if (ser_base) {
        code = ser_call(rq, buf, txlen, rxmax);
    } else {
        srv_post(rq);
        if (!far_is_null(buf) && txlen) srv_post_data(buf, txlen);
        srv_ring();
        code = srv_wait() ? srv_fetch(rq) : SER_NO_REPLY;
    }
    failure = "Fileserver timeout...\n";
    if (code == SER_NO_REPLY) goto failed;
    failure = "Improper return code from fileserver-net...\n";
    if (code) goto failed;
    rq->rq_len = (uint16_t)(rq->rq_len - SRV_HDRLEN);
    if (rq->rq_len > rxmax) {
        srv_complain("RX too big...\n");
        rq->rq_len = rxmax;
    }
    if (far_is_null(buf)) {
        if (rq->rq_len) srv_complain("Unexpected RX...\n");
    } else if (rq->rq_len && !ser_base && !pkt_vector) {
        srv_deliver(buf, rq->rq_len);
    }
    return;

failed:
    srv_complain(failure);
refused:
    rq->rq_code = 1;
    rq->rq_p1 = ERR_NOT_READY;
}
