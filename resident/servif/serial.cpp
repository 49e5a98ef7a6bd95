// The host channel over a 16550 UART (protocol/serial.h): each transaction goes out as a SER_CALL
// frame and its reply comes back as one, polled byte by byte with the UART's interrupts off.
//
// srv_call runs at the deepest point of the own stack, so the state of the frame going out and of
// the one coming in lies here in static data rather than in frames, and the calls below srv_call
// go no deeper than ser_call, the exchange, the byte output and the CRC: the static bound puts
// this path 10 bytes below the window's deepest (448 against 438 without a nested call, clang).
// Nothing of this runs, nor stays resident, while the window is the transport.
#include "protocol/serial.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

uint16_t ser_base; // resident: srv_call reads it whichever the transport

// A reply's control bytes and header. They come into ser.in, not over the request's header: a
// retransmit still needs the request until a reply's CRC has proved good.
constexpr uint16_t SER_REPLY_HEAD = SER_CTL_BYTES + SRV_HDRLEN;

// A frame's first bytes as they go on the line (little-endian, as the guest's words are), and
// a SER_CALL's control bytes after them.
struct __attribute__((packed)) ser_head {
    uint8_t mark[2];
    uint8_t kind;
    uint16_t seq;
    uint16_t len;
    uint8_t ctl[SER_CTL_BYTES];
};
static_assert(sizeof(ser_head) == SER_HEAD + SER_CTL_BYTES && __builtin_offsetof(ser_head, seq) == 3 &&
                  __builtin_offsetof(ser_head, len) == 5,
              "the frame's head as protocol/serial.h lays it out");

// The frame going out up to its header: the control bytes are the window's as posted.
static ser_head ser_out SERIAL_DATA = {{SER_MARK0, SER_MARK1}, 0, 0, 0, {1, 0, 0, 0}};

static struct {
    uint16_t seq;  // the number of the last frame sent
    uint16_t crc;  // of the frame going out
    uint8_t room;  // bytes the transmit FIFO still takes before LSR_THRE is awaited again
    uint8_t depth; // bytes it takes after LSR_THRE: UART_FIFO, or 1 without a FIFO
    uint8_t kind;  // of the frame going out, and of the reply awaited
    // The transaction: the request's payload, where the reply's payload goes.
    srv_req* rq;
    far_ptr tx_buf;
    uint16_t tx_len;
    far_ptr rx_buf;
    uint16_t rx_max;
    uint16_t crc_out; // the CRC of the frame going out, as sent
    // The frame coming in, up to its payload: its head, the reply's control bytes and header.
    union {
        uint8_t in[SER_HEAD + SER_REPLY_HEAD];
        struct __attribute__((packed)) {
            ser_head head;
            srv_req reply;
        } got;
    };
    uint16_t at;     // its bytes taken so far; 0 while looking for the marker
    uint16_t end;    // where its CRC begins
    uint16_t rx_crc; // over what was taken of it
    uint8_t crc_low; // the first byte of its CRC
    bool awaited;    // its kind and number are the ones awaited
}
// Aligned as the compiler needs, not to the 32 bytes g++ gives a large object: a gap kept resident.
ser SERIAL_DATA __attribute__((aligned(4)));

// Out of line and here, once for both ways: a copy the compiler made of ser_crc elsewhere would
// stay resident with the window.
SERIAL_CODE(ser_crc_add) __attribute__((noinline)) static uint16_t ser_crc_add(uint16_t crc, uint8_t byte) {
    return ser_crc(crc, byte);
}

SERIAL_CODE(ser_put) static void ser_put(uint8_t byte) {
    if (!ser.room) {
        while (!(port_in8((uint16_t)(ser_base + UART_LSR)) & LSR_THRE)) {}
        ser.room = ser.depth;
    }
    ser.room--;
    port_out8((uint16_t)(ser_base + UART_THR), byte);
    ser.crc = ser_crc_add(ser.crc, byte);
}

SERIAL_CODE(ser_put_far) static void ser_put_far(far_ptr p, uint16_t n) {
    for (uint16_t i = 0; i < n; i++) ser_put(far_rd8(far_add(p, i)));
}

// Near data's far address made here once rather than at each caller.
SERIAL_CODE(ser_put_near) __attribute__((noinline)) static void ser_put_near(const void* p, uint16_t n) {
    ser_put_far(far_near(p), n);
}

__attribute__((always_inline)) static inline void ser_move(void* dst, const void* src, uint16_t n) {
    for (uint16_t i = 0; i < n; i++) ((uint8_t*)dst)[i] = ((const uint8_t*)src)[i];
}

// The frame of the transaction (or an empty one of its kind), with the number of the last one.
__attribute__((always_inline)) static inline void ser_send() {
    bool call = ser.kind == SER_CALL;
    ser_out.kind = ser.kind;
    ser_out.seq = ser.seq;
    ser_out.len = call ? (uint16_t)(SER_REPLY_HEAD + ser.tx_len) : 0;
    // ser.room carries over from the last frame: the FIFO has only emptied since.
    ser_put_near(&ser_out, 2);
    ser.crc = SER_CRC_INIT;
    ser_put_near(&ser_out.kind, call ? SER_HEAD + SER_CTL_BYTES - 2 : SER_HEAD - 2);
    if (call) {
        ser_put_near(ser.rq, SRV_HDRLEN);
        ser_put_far(ser.tx_buf, ser.tx_len);
    }
    ser.crc_out = ser.crc;
    ser_put_near(&ser.crc_out, 2);
    ser.at = 0; // the reply is looked for from the next byte on
}

// One byte from the host; true when it ends a good frame of the kind and number awaited. Bytes
// outside a frame are skipped; a frame too long, of another number or with a bad CRC is dropped
// and the search goes on from the byte after it. The payload of an awaited frame goes straight
// into the caller's buffer, never past rx_max: only the host, having applied the request, sends
// that number, and it answers every retransmit with the reply it remembers, so a damaged copy's
// bytes are overwritten by a good one's or the call fails.
__attribute__((always_inline)) static inline bool ser_take(uint8_t b) {
    uint16_t at = ser.at++;
    if (at < 2) {
        if (b == ser_out.mark[at]) {
            ser.rx_crc = SER_CRC_INIT;
            ser.end = SER_HEAD; // until the length is in
            return false;
        }
        ser.at = b == SER_MARK0; // A5 A5 5A: the second A5 may begin the marker
        return false;
    }
    if (at < ser.end) {
        ser.rx_crc = ser_crc_add(ser.rx_crc, b);
        uint16_t i = (uint16_t)(at - sizeof ser.in);
        if (at < sizeof ser.in)
            ser.in[at] = b;
        else if (ser.awaited && i < ser.rx_max)
            far_wr8(far_add(ser.rx_buf, i), b);
        if (at == SER_HEAD - 1) {
            uint16_t len = ser.got.head.len;
            ser.end = (uint16_t)(SER_HEAD + len);
            ser.awaited = ser.got.head.kind == ser.kind && ser.got.head.seq == ser.seq &&
                          (ser.kind != SER_CALL || len >= SER_REPLY_HEAD);
            if (len > SER_BODY_MAX) ser.at = 0;
        }
        return false;
    }
    if (at == ser.end) {
        ser.crc_low = b;
        return false;
    }
    ser.at = 0;
    return ser.awaited && (uint16_t)(ser.crc_low | b << 8) == ser.rx_crc;
}

// Sends the frame and polls for its reply, sending the same frame again whenever SER_RETRY_TICKS
// tick changes pass without a byte from the host. Gives the reply's ctl_code, its header copied
// over the request's for a SER_CALL; SER_NO_REPLY after the time-out.
SERIAL_CODE(ser_exchange) static uint16_t ser_exchange() {
    uint16_t changes = 0, quiet = 0;
    uint32_t last = 0;
send:
    ser_send();
    for (;;) {
        if (port_in8((uint16_t)(ser_base + UART_LSR)) & LSR_DR) {
            quiet = 0;
            if (ser_take(port_in8((uint16_t)(ser_base + UART_RBR)))) break;
            continue;
        }
        uint32_t now = far_rd32(srv_ticks);
        if (!changes || now != last) {
            last = now;
            // A call waits as long as the window's; the hello about a second for each of three tries.
            if (++changes > (ser.kind == SER_CALL ? SRV_TIMEOUT : 3 * SER_RETRY_TICKS)) return SER_NO_REPLY;
            if (++quiet > SER_RETRY_TICKS) {
                quiet = 1;
                goto send;
            }
        }
        srv_idle();
    }
    if (ser.kind == SER_CALL) ser_move(ser.rq, &ser.got.reply, SRV_HDRLEN);
    return ser.got.head.ctl[0];
}

// Out of line, so that none of it stays resident with the window.
SERIAL_CODE(ser_call)
__attribute__((noinline)) uint16_t ser_call(srv_req* rq, far_ptr buf, uint16_t txlen, uint16_t rxmax) {
    ser.rq = rq;
    ser.tx_buf = buf;
    ser.tx_len = far_is_null(buf) ? 0 : txlen;
    ser.rx_buf = buf;
    ser.rx_max = far_is_null(buf) ? 0 : rxmax; // a reply's payload then goes nowhere
    ser.kind = SER_CALL;
    ser.seq++;
    return ser_exchange();
}

// ---- installation ----

// A UART answers where LSR is not FFh (what an unassigned port reads) and the scratch register
// keeps what is written to it.
INSTALL_CODE(ser_open) bool ser_open(uint16_t base) {
    if (port_in8((uint16_t)(base + UART_LSR)) == 0xFF) return false;
    for (uint8_t pattern = 0x55;; pattern = 0xAA) {
        port_out8((uint16_t)(base + UART_SCR), pattern);
        if (port_in8((uint16_t)(base + UART_SCR)) != pattern) return false;
        if (pattern == 0xAA) break;
    }
    port_out8((uint16_t)(base + UART_IER), 0); // polled: no interrupts
    port_out8((uint16_t)(base + UART_LCR), LCR_DLAB);
    port_out8((uint16_t)(base + UART_DLL), (uint8_t)SER_DIVISOR);
    port_out8((uint16_t)(base + UART_DLM), (uint8_t)(SER_DIVISOR >> 8));
    port_out8((uint16_t)(base + UART_LCR), LCR_8N1);
    // The receive trigger at 14 bytes: polling never waits for it, but QEMU 7.2 fills the FIFO
    // from its socket only up to the trigger, so at 1 byte a 4 KiB reply crept in a byte per
    // look (measured in QEMU: host to DOS 32 KiB/s at 1 byte, 111 KiB/s at 14).
    port_out8((uint16_t)(base + UART_FCR), FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX | FCR_TRIGGER_14);
    port_out8((uint16_t)(base + UART_MCR), MCR_DTR | MCR_RTS); // no OUT2: no IRQ reaches the PIC
    // An 8250 or 16450 has no FIFO to enable: one byte per LSR_THRE there.
    ser.depth = (port_in8((uint16_t)(base + UART_IIR)) & IIR_FIFO) == IIR_FIFO ? UART_FIFO : 1;
    ser_base = base;
    // Numbered from the tick count, so that a guest booted again does not send the numbers of
    // its last session, whose replies the host may still remember.
    ser.seq = (uint16_t)(bios_ticks() - 1);
    return true;
}

// About a second for each of three tries.
INSTALL_CODE(ser_hello) bool ser_hello() {
    ser.seq++;
    ser.rx_max = 0;
    ser.kind = SER_HELLO;
    return ser_exchange() != SER_NO_REPLY;
}
