// The host channel's transport: one request and its reply through the shared window at F500:0000,
// announced on the doorbell port and awaited by polling, with a time-out on the BIOS tick count.
#include "resident/servif/servif.h"
#include "resident/core/core.h"

constinit far_ptr srv_window = far_make(0xF500, 0x0000);
constinit far_ptr srv_ticks = far_make(0x0000, 0x046C);

const uint16_t ERR_NOT_READY = 21;

void srv_ring()
{
    port_out8(SRV_DOORBELL, 3);
}

void srv_idle()
{
    cpu_idle();
}

// The transport's own complaints. While the redirector's output goes to the host, printing them
// there would run a transaction from inside the one that just failed: they go to the screen.
static void srv_complain(const char* text)
{
    if (out_sink == host_sink) {
        out_sink = bios_sink;
        msg_printf(text);
        out_sink = host_sink;
    } else {
        msg_printf(text);
    }
    key_wait();
}

void srv_call(srv_req* rq, far_ptr buf, uint16_t txlen, uint16_t rxmax)
{
    if (txlen > MAXDATA || rxmax > MAXDATA) {
        // More than the payload area holds: nothing is posted, the caller gets a failed reply.
        assert_fail("txlen <= MAXDATA && rxmax <= MAXDATA ", "servif", 93);
        rq->rq_code = 1;
        rq->rq_p1 = ERR_NOT_READY;
        return;
    }
    rq->rq_kind = 1;
    rq->rq_len = (uint16_t)(txlen + SRV_HDRLEN);

    // Control area: ctl_code 1, ctl_done 0, reserved word 0; the rest carries nothing.
    far_wr32(srv_window, 1);
    far_copy(far_add(srv_window, SRV_REQ_AT), far_near(rq), SRV_HDRLEN);
    if (!far_is_null(buf) && txlen)
        far_copy(far_add(srv_window, SRV_DATA_AT), buf, txlen);
    srv_ring();

    const char* failure = "Fileserver timeout...\n";
    uint16_t changes = 0;
    uint32_t last = 0;
    while (!far_rd8(far_add(srv_window, 1))) {
        uint32_t now = far_rd32(srv_ticks);
        if (!changes || now != last) {
            last = now;
            if (++changes > SRV_TIMEOUT)
                goto failed;
        }
        srv_idle();
    }

    far_copy(far_near(rq), far_add(srv_window, SRV_REQ_AT), SRV_HDRLEN);
    if (far_rd8(srv_window)) {
        failure = "Improper return code from fileserver-net...\n";
        goto failed;
    }
    rq->rq_len = (uint16_t)(rq->rq_len - SRV_HDRLEN);
    if (rq->rq_len > rxmax) {
        srv_complain("RX too big...\n");
        rq->rq_len = rxmax;
    }
    if (far_is_null(buf)) {
        if (rq->rq_len)
            srv_complain("Unexpected RX...\n");
    } else if (rq->rq_len) {
        far_copy(buf, far_add(srv_window, SRV_DATA_AT), rq->rq_len);
    }
    return;

failed:
    srv_complain(failure);
    rq->rq_code = 1;
    rq->rq_p1 = ERR_NOT_READY;
}
