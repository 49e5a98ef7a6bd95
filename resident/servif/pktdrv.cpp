// The host channel through a DOS packet driver (BRIDGE -P): each transaction goes as UDP
// datagrams over IPv4 (protocol/net.h), one Ethernet frame each, to the host's port, and its
// reply comes back the same way, taken by the driver's receive upcall.
//
// One frame buffer serves both ways: a frame is built in it and sent (the driver copies it
// before send_pkt returns), and a frame received goes into it and, when it is a piece of the
// reply awaited, straight on into its place. While a frame is being built the upcall hands the
// driver a null buffer: what it drops then is sent again, as every lost frame is. The upcall runs
// inside the driver's interrupt on the receiver entry's own small stack, so it checks and copies
// and does nothing else: an ARP request for this PC is answered from the poll loop.
#include "dosdefs/pktdrv.h"
#include "protocol/ether.h"
#include "protocol/net.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

uint8_t pkt_vector; // resident: srv_call reads it whichever the transport

constexpr uint16_t PKT_HEAD = UDP_DATA + NET_HEAD;              // 58: a datagram's piece begins here
constexpr uint16_t PKT_REPLY_HEAD = SER_CTL_BYTES + SRV_HDRLEN; // a reply's control bytes and header
constexpr uint16_t PKT_ARP_AT = ETH_FRAME_MAX + 2;              // the ARP answer's own buffer
constexpr uint16_t PKT_FRAMES = PKT_ARP_AT + ETH_MIN;
constexpr uint16_t PKT_OWN_PORT = 1024 + 0x5599 % 1000;         // the guest's source port

static struct {
    far_ptr frame; // ETH_FRAME_MAX bytes, then the ARP answer's ETH_MIN
    uint16_t handle[2]; // IPv4's, ARP's
    uint8_t mac[6], hop_mac[6];
    uint8_t ip[4], hop[4], host[4]; // this PC's, the next hop's (host or gateway), the host's
    uint16_t port;
    uint32_t session;
    uint16_t seq, ip_id;
    // The transaction.
    srv_req* rq;
    far_ptr tx_buf, rx_buf;
    uint16_t tx_len, rx_max;
    uint8_t kind;   // of the message going out, and of the reply awaited
    // The reply: its pieces so far, their count and body length, its kind, and its header.
    volatile uint8_t got;
    uint8_t count, got_kind;
    uint16_t length;
    uint8_t in[PKT_REPLY_HEAD];
    volatile uint8_t busy;    // a frame is being built: the upcall takes nothing
    volatile uint8_t arp_got; // the next hop's ARP reply came
    volatile uint8_t arp_due; // an ARP request for this PC came: its asker below
    uint8_t arp_mac[6], arp_ip[4];
    uint8_t ctl[SER_CTL_BYTES];
    net_head head; // of the piece going out
    pkt_regs regs; // of the driver call: calls never nest (the upcall makes none)
} pkt PKTDRV_DATA __attribute__((aligned(4)));

// ---- bytes in the frame buffer ----

PKTDRV_CODE(pkt_be) __attribute__((noinline)) static uint16_t pkt_be(uint16_t at) {
    far_ptr p = far_add(pkt.frame, at);
    return (uint16_t)(far_rd8(p) << 8 | far_rd8(far_add(p, 1)));
}
PKTDRV_CODE(pkt_put_be) __attribute__((noinline)) static void pkt_put_be(uint16_t at, uint16_t v) {
    far_ptr p = far_add(pkt.frame, at);
    far_wr8(p, (uint8_t)(v >> 8));
    far_wr8(far_add(p, 1), (uint8_t)v);
}
PKTDRV_CODE(pkt_put) __attribute__((noinline)) static void pkt_put(uint16_t at, const void* p, uint16_t n) {
    far_copy(far_add(pkt.frame, at), far_near(p), n);
}
// n bytes of the frame at `at` are those at p.
PKTDRV_CODE(pkt_same) __attribute__((noinline)) static bool pkt_same(uint16_t at, const void* p, uint16_t n) {
    for (uint16_t i = 0; i < n; i++)
        if (far_rd8(far_add(pkt.frame, (uint16_t)(at + i))) != ((const uint8_t*)p)[i]) return false;
    return true;
}
// A driver call with AX, BX, CX, DS:SI and ES:DI; true when it failed. Field by field: a
// structure's copy would be a call of a library the programs do not have.
PKTDRV_CODE(pkt_do) __attribute__((noinline)) static bool pkt_do(uint16_t ax, uint16_t bx, uint16_t cx, far_ptr dssi,
                                                                 far_ptr esdi) {
    pkt_regs* r = &pkt.regs;
    r->ax = ax;
    r->bx = bx;
    r->cx = cx;
    r->dx = 0;
    r->ds = dssi.seg;
    r->si = dssi.off;
    r->es = esdi.seg;
    r->di = esdi.off;
    return pkt_int(pkt_vector, r);
}
// send_pkt, its registers set here: this is the deepest call on the own stack.
PKTDRV_CODE(pkt_send) __attribute__((noinline)) static void pkt_send(far_ptr frame, uint16_t n) {
    pkt.regs.ax = PKT_SEND_PKT << 8;
    pkt.regs.cx = n;
    pkt.regs.ds = frame.seg;
    pkt.regs.si = frame.off;
    pkt_int(pkt_vector, &pkt.regs);
}

// protocol/net.h's piece length, its one copy in the link's own code: left to itself the
// compiler puts it among the resident code, 80 bytes that every BRIDGE kept.
PKTDRV_CODE(pkt_piece_length) __attribute__((noinline)) static uint16_t pkt_piece_length(uint16_t length,
                                                                                         uint8_t index) {
    return net_piece_length(length, index);
}

// The IPv4 header's checksum: the ones' complement of the ones' complement sum of its words.
PKTDRV_CODE(pkt_ip_sum) static uint16_t pkt_ip_sum() {
    uint32_t sum = 0;
    for (uint16_t at = IPV4_VER_IHL; at < IPV4_VER_IHL + IPV4_HEAD; at += 2) sum += pkt_be(at);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

// ---- going out ----

// An Ethernet header to `dst` of `type` at `at` in the frame buffer.
__attribute__((always_inline)) static inline void pkt_eth(uint16_t at, const uint8_t* dst, uint16_t type) {
    pkt_put(at, dst, 6);
    pkt_put((uint16_t)(at + ETH_SRC), pkt.mac, 6);
    pkt_put_be((uint16_t)(at + ETH_TYPE), type);
}

// Piece `index` of the message going out, built in the frame buffer: its body is the control
// bytes and the request's header, then the payload, for a NET_CALL; nothing for a NET_HELLO.
// Gives the frame's length. Not inlined into pkt_send_message: its 30-odd bytes of locals would
// lie under send_pkt's call, the deepest path of the own stack.
PKTDRV_CODE(pkt_piece) __attribute__((noinline)) static uint16_t pkt_piece(uint8_t index) {
    // The datagram header first: the piece's numbers are then read back from it, not kept in
    // registers and stack slots across the calls below (16 bytes less on the deepest path).
    net_head& h = pkt.head;
    h.nh_magic = NET_MAGIC;
    h.nh_version = NET_VERSION;
    h.nh_kind = pkt.kind;
    h.nh_index = index;
    h.nh_length = pkt.kind == NET_CALL ? (uint16_t)(PKT_REPLY_HEAD + pkt.tx_len) : 0;
    h.nh_count = net_pieces(h.nh_length);
    h.nh_seq = pkt.seq;
    h.nh_session = pkt.session;
    uint16_t udp = (uint16_t)(8 + NET_HEAD + pkt_piece_length(h.nh_length, index));
    pkt_eth(0, pkt.hop_mac, ETH_TYPE_IPV4);
    pkt_put_be(IPV4_VER_IHL, IPV4_V4_NO_OPTIONS << 8);
    pkt_put_be(IPV4_TOTAL, (uint16_t)(IPV4_HEAD + udp));
    pkt_put_be(IPV4_ID, ++pkt.ip_id);
    pkt_put_be(IPV4_FRAG, 0);
    pkt_put_be(IPV4_TTL, 64 << 8 | IPV4_PROTO_UDP);
    pkt_put_be(IPV4_SUM, 0);
    pkt_put(IPV4_SRC, pkt.ip, 4);
    pkt_put(IPV4_DST, pkt.host, 4);
    pkt_put_be(IPV4_SUM, pkt_ip_sum());
    pkt_put_be(UDP_SPORT, PKT_OWN_PORT);
    pkt_put_be(UDP_DPORT, pkt.port);
    pkt_put_be(UDP_LEN, udp);
    pkt_put_be(UDP_SUM, 0); // none: IPv4 allows it, and every emulator's NAT takes it
    pkt_put(UDP_DATA, &h, NET_HEAD);
    uint16_t n = (uint16_t)(udp - 8 - NET_HEAD), from = (uint16_t)(h.nh_index * NET_PIECE_MAX), at = PKT_HEAD;
    // The part of the piece within the control bytes and the header, then the payload's.
    for (; n && from < PKT_REPLY_HEAD; n--, from++, at++) {
        const uint8_t* b = from < SER_CTL_BYTES ? &pkt.ctl[from] : (const uint8_t*)pkt.rq + (from - SER_CTL_BYTES);
        far_wr8(far_add(pkt.frame, at), *b);
    }
    far_copy(far_add(pkt.frame, at), far_add(pkt.tx_buf, (uint16_t)(from - PKT_REPLY_HEAD)), n);
    return (uint16_t)(ETH_HEAD + IPV4_HEAD + udp);
}

// The whole message, every piece of it.
PKTDRV_CODE(pkt_send_message) __attribute__((noinline)) static void pkt_send_message() {
    uint16_t length = pkt.kind == NET_CALL ? (uint16_t)(PKT_REPLY_HEAD + pkt.tx_len) : 0;
    pkt.busy = 1;
    for (uint8_t i = 0; i < net_pieces(length); i++) pkt_send(pkt.frame, pkt_piece(i));
    pkt.busy = 0;
}

// An ARP frame in the answer's buffer: a request for `ip` (broadcast) or a reply to mac/ip. The
// fields that need mac and ip are written first and the buffer's address is taken anew for each:
// little is then kept across the calls (the frame is on the deepest path of the own stack).
__attribute__((always_inline)) static inline far_ptr pkt_arp_at(uint16_t at) {
    return far_add(pkt.frame, (uint16_t)(PKT_ARP_AT + at));
}
PKTDRV_CODE(pkt_arp) static void pkt_arp(uint16_t op, const uint8_t* mac, const uint8_t* ip) {
    static uint8_t head[8] PKTDRV_DATA = {0, 1, 8, 0, 6, 4, 0, 0};
    static uint8_t all[6] PKTDRV_DATA = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (uint16_t i = 0; i < ETH_MIN; i++) far_wr8(pkt_arp_at(i), 0);
    pkt_eth(PKT_ARP_AT, op == ARP_REQUEST ? all : mac, ETH_TYPE_ARP);
    if (op == ARP_REPLY) far_copy(pkt_arp_at(ARP_THA), far_near(mac), 6);
    far_copy(pkt_arp_at(ARP_TPA), far_near(ip), 4);
    far_copy(pkt_arp_at(ARP_HTYPE), far_near(head), 8);
    far_wr8(pkt_arp_at(ARP_OP + 1), (uint8_t)op);
    far_copy(pkt_arp_at(ARP_SHA), far_near(pkt.mac), 6);
    far_copy(pkt_arp_at(ARP_SPA), far_near(pkt.ip), 4);
    pkt_send(pkt_arp_at(0), ETH_MIN);
}

// ---- coming in: the driver's upcall ----

PKTDRV_CODE(pkt_take_arp) static void pkt_take_arp() {
    static uint8_t head[6] PKTDRV_DATA = {0, 1, 8, 0, 6, 4};
    if (!pkt_same(ARP_HTYPE, head, 6)) return;
    uint16_t op = pkt_be(ARP_OP);
    if (op == ARP_REPLY && pkt_same(ARP_SPA, pkt.hop, 4) && pkt_same(ARP_TPA, pkt.ip, 4)) {
        far_copy(far_near(pkt.hop_mac), far_add(pkt.frame, ARP_SHA), 6);
        pkt.arp_got = 1;
    } else if (op == ARP_REQUEST && pkt_same(ARP_TPA, pkt.ip, 4) && !pkt.arp_due) {
        far_copy(far_near(pkt.arp_mac), far_add(pkt.frame, ARP_SHA), 6);
        far_copy(far_near(pkt.arp_ip), far_add(pkt.frame, ARP_SPA), 4);
        pkt.arp_due = 1;
    }
}

// The ones' complement sum of UDP's pseudo-header and datagram: FFFFh when its checksum is right.
PKTDRV_CODE(pkt_udp_sum) static uint16_t pkt_udp_sum(uint16_t udp) {
    uint32_t sum = (uint32_t)IPV4_PROTO_UDP + udp;
    for (uint16_t at = IPV4_SRC; at < IPV4_SRC + 8; at += 2) sum += pkt_be(at);
    for (uint16_t i = 0; i < udp; i += 2) {
        far_ptr p = far_add(pkt.frame, (uint16_t)(UDP_SPORT + i));
        sum += (uint32_t)far_rd8(p) << 8 | (i + 1 < udp ? far_rd8(far_add(p, 1)) : 0);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

// A datagram of `n` bytes' frame: a piece of the reply awaited goes into its place. A datagram
// with a checksum must have it right: the card's CRC covers one wire, not the NAT or the routers.
PKTDRV_CODE(pkt_take_ip) static void pkt_take_ip(uint16_t n) {
    if (pkt_be(IPV4_VER_IHL) >> 8 != IPV4_V4_NO_OPTIONS || (uint8_t)pkt_be(IPV4_TTL) != IPV4_PROTO_UDP ||
        (pkt_be(IPV4_FRAG) & IPV4_FRAG_MASK) || !pkt_same(IPV4_SRC, pkt.host, 4) || !pkt_same(IPV4_DST, pkt.ip, 4) ||
        pkt_be(UDP_SPORT) != pkt.port || pkt_be(UDP_DPORT) != PKT_OWN_PORT)
        return;
    uint16_t udp = pkt_be(UDP_LEN);
    if (pkt_be(IPV4_TOTAL) != IPV4_HEAD + udp || UDP_DATA - 8 + udp > n || udp < 8 + NET_HEAD) return;
    if (pkt_be(UDP_SUM) && pkt_udp_sum(udp) != 0xFFFF) return;
    net_head h;
    far_copy(far_near(&h), far_add(pkt.frame, UDP_DATA), NET_HEAD);
    uint16_t piece = (uint16_t)(udp - 8 - NET_HEAD);
    bool call = pkt.kind == NET_CALL;
    uint8_t kind = h.nh_kind;
    if (h.nh_magic != NET_MAGIC || h.nh_version != NET_VERSION || h.nh_session != pkt.session ||
        h.nh_seq != pkt.seq || (kind != (call ? NET_CALL : NET_HELLO) && kind != (call ? NET_GONE : NET_FULL)) ||
        h.nh_length > SER_BODY_MAX || h.nh_count != net_pieces(h.nh_length) || h.nh_index >= h.nh_count ||
        piece != pkt_piece_length(h.nh_length, h.nh_index) || (kind == NET_CALL && h.nh_length < PKT_REPLY_HEAD))
        return;
    if (pkt.got && (h.nh_length != pkt.length || kind != pkt.got_kind)) return;
    pkt.length = h.nh_length;
    pkt.count = h.nh_count;
    pkt.got_kind = kind;
    uint16_t from = (uint16_t)(h.nh_index * NET_PIECE_MAX), at = PKT_HEAD;
    for (; piece && from < PKT_REPLY_HEAD; piece--, from++, at++) pkt.in[from] = far_rd8(far_add(pkt.frame, at));
    uint16_t to = (uint16_t)(from - PKT_REPLY_HEAD);
    if (to < pkt.rx_max) {
        if (piece > pkt.rx_max - to) piece = (uint16_t)(pkt.rx_max - to);
        far_copy(far_add(pkt.rx_buf, to), far_add(pkt.frame, at), piece);
    }
    pkt.got = (uint8_t)(pkt.got | 1 << h.nh_index);
}

// AX = 0: the frame buffer, unless a frame is being built there or the frame would not fit;
// AX = 1: the frame is in it.
extern "C" PKTDRV_CODE(pkt_upcall) __attribute__((used)) uint32_t pkt_upcall(uint16_t ax, uint16_t cx) {
    if (ax == PKT_RECV_ASK) {
        if (pkt.busy || cx > ETH_FRAME_MAX || cx < ARP_END) return 0;
        return (uint32_t)pkt.frame.seg << 16 | pkt.frame.off;
    }
    uint16_t type = pkt_be(ETH_TYPE);
    if (type == ETH_TYPE_ARP)
        pkt_take_arp();
    else if (type == ETH_TYPE_IPV4 && cx >= UDP_DATA)
        pkt_take_ip(cx);
    return 0;
}

// ---- the exchange ----

PKTDRV_CODE(pkt_answer_arp) __attribute__((noinline)) static void pkt_answer_arp() {
    if (!pkt.arp_due) return;
    pkt.busy = 1; // the asker's details are read here
    pkt_arp(ARP_REPLY, pkt.arp_mac, pkt.arp_ip);
    pkt.arp_due = 0;
    pkt.busy = 0;
}

// Sends the message and polls for its whole reply, sending it again after NET_RETRY_TICKS tick
// changes; false after `limit` tick changes. The pieces of a reply stay across sends.
PKTDRV_CODE(pkt_exchange) static bool pkt_exchange(uint16_t limit) {
    uint16_t changes = 0, quiet = 0;
    uint32_t last = 0;
    pkt.got = 0;
send:
    pkt_send_message();
    for (;;) {
        pkt_answer_arp();
        if (pkt.got && pkt.got == (uint8_t)((1u << pkt.count) - 1)) return true;
        uint32_t now = far_rd32(srv_ticks);
        if (!changes || now != last) {
            last = now;
            if (++changes > limit) return false;
            if (++quiet > NET_RETRY_TICKS) {
                quiet = 1;
                goto send;
            }
        }
        srv_idle();
    }
}

// A hello with the next number: true when the host answered NET_HELLO.
INSTALL_CODE(pkt_hello) static bool pkt_hello(uint16_t limit) {
    pkt.seq++;
    pkt.rx_max = 0;
    pkt.kind = NET_HELLO;
    return pkt_exchange(limit) && pkt.got_kind == NET_HELLO;
}

// One transaction: the reply's ctl_code (0: good) with its header over *rq and its payload, up
// to rxmax bytes, in buf; SER_NO_REPLY after SRV_TIMEOUT tick changes. A host that no longer
// holds the session (NET_GONE) gets a hello and the request again.
PKTDRV_CODE(pkt_call) __attribute__((noinline)) uint16_t pkt_call(srv_req* rq, far_ptr buf, uint16_t txlen,
                                                                  uint16_t rxmax) {
    // The call, or after NET_GONE a hello and the call again: kind NET_HELLO and back.
    for (uint8_t step = 0;; step++) {
        pkt.rq = rq;
        pkt.tx_buf = buf;
        pkt.tx_len = far_is_null(buf) ? 0 : txlen;
        pkt.rx_buf = buf;
        pkt.rx_max = far_is_null(buf) || step == 1 ? 0 : rxmax;
        pkt.kind = step == 1 ? NET_HELLO : NET_CALL;
        pkt.seq++;
        if (!pkt_exchange(SRV_TIMEOUT)) return SER_NO_REPLY;
        if (pkt.got_kind == NET_CALL) break;
        if (step == 2 || (step == 1 && pkt.got_kind != NET_HELLO)) return SER_NO_REPLY;
    }
    uint8_t* to = (uint8_t*)rq;
    for (uint16_t i = 0; i < SRV_HDRLEN; i++) to[i] = pkt.in[SER_CTL_BYTES + i];
    return pkt.in[0];
}

// ---- installation ----

#define PKT_TEXT __attribute__((section(".rodata.init.pktdrv")))
static constexpr char MSG_NO_DRIVER[] PKT_TEXT = "No packet driver at INT %xh-%xh\n";
static constexpr char MSG_NOT_DRIVER[] PKT_TEXT = "No packet driver at INT %xh\n";
static constexpr char MSG_TYPES[] PKT_TEXT = "The packet driver at %xh refuses IPv4 and ARP (error %d)\n";
static constexpr char MSG_ROUTE[] PKT_TEXT = "Host %s is beyond this PC's network: give a gateway (-G)\n";
static constexpr char MSG_NO_ARP[] PKT_TEXT = "No ARP answer from %s\n";
static constexpr char MSG_SILENT[] PKT_TEXT = "No host answers at %s\n";
static constexpr char MSG_FOUND[] PKT_TEXT = "Host link: packet driver at %xh, %s, %s to %s\n";
constexpr uint16_t PKT_ARP_TRIES = 3, PKT_ARP_TICKS = 18; // three tries of a second
constexpr uint16_t PKT_HELLO_TICKS = 3 * 18;             // a first exchange: three seconds

// "a.b.c.d", and ":port" when port is not 0, at `out`; the end.
INSTALL_CODE(pkt_dotted) static char* pkt_dotted(char* out, const uint8_t* ip, uint16_t port) {
    for (uint8_t i = 0; i < 4 + (port != 0); i++) {
        if (i) *out++ = i < 4 ? '.' : ':';
        uint16_t v = i < 4 ? ip[i] : port;
        char digits[6];
        uint8_t n = 0;
        do digits[n++] = (char)('0' + v % 10);
        while ((v /= 10));
        while (n) *out++ = digits[--n];
    }
    *out = 0;
    return out;
}

INSTALL_CODE(pkt_signed) static bool pkt_signed(uint8_t v) {
    far_ptr h = far_rdptr(far_make(0, (uint16_t)(v * 4)));
    for (uint8_t i = 0; i < PKT_SIGNATURE_LEN; i++)
        if (far_rd8(far_add(h, (uint16_t)(PKT_SIGNATURE_AT + i))) != (uint8_t)PKT_SIGNATURE[i]) return false;
    return true;
}

INSTALL_CODE(pkt_release) static void pkt_release() {
    for (uint8_t i = 0; i < 2; i++) {
        if (!pkt.handle[i]) continue;
        pkt_do((uint16_t)(PKT_RELEASE_TYPE << 8), (uint16_t)(pkt.handle[i] - 1), 0, far_make(0, 0), far_make(0, 0));
        pkt.handle[i] = 0;
    }
}

INSTALL_CODE(pkt_close) void pkt_close() {
    pkt_release();
    pkt_vector = 0;
}

INSTALL_CODE(pkt_refuse) static bool pkt_refuse() {
    pkt_close();
    return false;
}

INSTALL_CODE(pkt_open) bool pkt_open(const pkt_setup* s) {
    uint8_t v = s->vector;
    if (v) {
        if (!pkt_signed(v)) {
            msg_printf(MSG_NOT_DRIVER, v);
            return false;
        }
    } else {
        for (v = PKT_VECTOR_FIRST; !pkt_signed(v); v++)
            if (v == PKT_VECTOR_LAST) {
                msg_printf(MSG_NO_DRIVER, PKT_VECTOR_FIRST, PKT_VECTOR_LAST);
                return false;
            }
    }
    pkt_vector = v;
    char name[16], own[16], host[24];
    pkt_regs& r = pkt.regs;
    pkt_do((uint16_t)(PKT_DRIVER_INFO << 8 | 0xFF), 0, 0, far_make(0, 0), far_make(0, 0));
    far_ptr at = far_make(r.ds, r.si);
    uint8_t n = 0;
    for (; n < sizeof name - 1; n++)
        if (!(name[n] = (char)far_rd8(far_add(at, n)))) break;
    name[n] = 0;
    pkt.frame = pkt_frames(PKT_FRAMES);
    // IPv4 and ARP, each with the receiver; the handles kept plus 1, so that 0 means none. The
    // driver reads the type and writes the address in guest memory: the frame buffer's.
    far_ptr recv = pkt_receiver();
    for (uint8_t i = 0; i < 2; i++) {
        pkt_put_be(0, i ? ETH_TYPE_ARP : ETH_TYPE_IPV4);
        if (pkt_do((uint16_t)(PKT_ACCESS_TYPE << 8 | PKT_CLASS_ETHERNET), PKT_ANY_TYPE, 2, pkt.frame, recv)) {
            msg_printf(MSG_TYPES, v, r.dx >> 8);
            return pkt_refuse();
        }
        pkt.handle[i] = (uint16_t)(r.ax + 1);
    }
    pkt_do((uint16_t)(PKT_GET_ADDRESS << 8), (uint16_t)(pkt.handle[0] - 1), 6, far_make(0, 0), pkt.frame);
    far_copy(far_near(pkt.mac), pkt.frame, 6);
    far_copy(far_near(pkt.ip), far_near(s->ip), 4);
    far_copy(far_near(pkt.host), far_near(s->host), 4);
    pkt.port = s->port;
    pkt_dotted(own, s->ip, 0);
    pkt_dotted(host, s->host, s->port);
    // The host within this PC's network is asked for itself, one beyond it through the gateway.
    uint32_t mask = s->bits ? 0xFFFFFFFFu << (32 - s->bits) : 0;
    uint32_t a = (uint32_t)s->ip[0] << 24 | (uint32_t)s->ip[1] << 16 | s->ip[2] << 8 | s->ip[3];
    uint32_t b = (uint32_t)s->host[0] << 24 | (uint32_t)s->host[1] << 16 | s->host[2] << 8 | s->host[3];
    const uint8_t* hop = s->host;
    if ((a ^ b) & mask) {
        hop = s->gateway;
        if (!(hop[0] | hop[1] | hop[2] | hop[3])) {
            msg_printf(MSG_ROUTE, host);
            return pkt_refuse();
        }
    }
    far_copy(far_near(pkt.hop), far_near(hop), 4);
    pkt.ctl[0] = 1;
    for (uint16_t tries = 0; !pkt.arp_got; tries++) {
        if (tries == PKT_ARP_TRIES) {
            char ask[16];
            pkt_dotted(ask, hop, 0);
            msg_printf(MSG_NO_ARP, ask);
            return pkt_refuse();
        }
        pkt_arp(ARP_REQUEST, pkt.mac, pkt.hop);
        uint32_t start = bios_ticks();
        while (!pkt.arp_got && bios_ticks() - start < PKT_ARP_TICKS) {
            pkt_answer_arp();
            srv_idle();
        }
    }
    // A session of its own: from the tick count and the MAC, never 0 nor the last one's (the
    // tick count has moved on since).
    uint32_t t = bios_ticks();
    pkt.session = (t << 8 ^ (uint32_t)pkt.mac[2] << 24 ^ (uint32_t)pkt.mac[3] << 16 ^ pkt.mac[4] << 8 ^ pkt.mac[5]) | 1;
    pkt.seq = (uint16_t)t;
    if (!pkt_hello(PKT_HELLO_TICKS)) {
        msg_printf(MSG_SILENT, host);
        return pkt_refuse();
    }
    msg_printf(MSG_FOUND, v, name, own, host);
    return true;
}
