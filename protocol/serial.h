// The serial line: the window's transactions carried as frames over a 16550 UART at 115200 baud,
// 8 data bits, no parity, 1 stop bit, for PCs and emulators that have no shared window.
// protocol/README.md describes it. Freestanding like window.h: both sides compile it.
//
// A frame, either way:
//   0  2 bytes  SER_MARK0 SER_MARK1, the start marker
//   2  1        ser_kind: SER_CALL or SER_HELLO
//   3  2        the sequence number (little-endian)
//   5  2        the body's length in bytes (little-endian), at most SER_BODY_MAX
//   7  n        the body
//   7+n 2       CRC-16/CCITT-FALSE over bytes 2 to 6+n (little-endian)
//
// SER_CALL's body is the window's transaction as the guest posts it: the first SER_CTL_BYTES of
// the control area (ctl_code 1, ctl_done 0, the word 0), the 28-byte header and the payload. The
// host's reply is a SER_CALL frame with the same sequence number and the window's reply as the
// body: ctl_code (0 = good), ctl_done (non-zero), the word, the reply header and its payload.
//
// The guest numbers each new request one above the last and sends the same frame again, with the
// same number, when no good reply with that number has come after SER_RETRY_TICKS ticks without a
// byte from the host; it gives up after SRV_TIMEOUT tick changes in all, as the window does. The
// host applies a request once: a frame with the number of the request it answered last gets that
// reply again, whatever its body. A reply whose number is not the one awaited is a late copy and
// is skipped. Either side skips bytes until a start marker, and a frame whose length is above
// SER_BODY_MAX or whose CRC is wrong is dropped unread (the host then looks for a marker again
// from the byte after the dropped frame's marker).
//
// SER_HELLO starts a session: BRIDGE sends it (empty body) when it installs. The host drops every
// state of an earlier session (open files, searches, the remembered reply) and answers with an
// empty SER_HELLO of the same number; the guest's requests then number from that one plus 1.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "protocol/window.h"

constexpr uint8_t SER_MARK0 = 0xA5, SER_MARK1 = 0x5A;
enum ser_kind : uint8_t { SER_CALL = 1, SER_HELLO = 2 };
constexpr uint16_t SER_HEAD = 7;      // marker, kind, number, length
constexpr uint16_t SER_CTL_BYTES = 4; // of the control area: code, done, word
constexpr uint16_t SER_BODY_MAX = SER_CTL_BYTES + SRV_HDRLEN + MAXDATA; // 4128
constexpr uint16_t SER_FRAME_MAX = SER_HEAD + SER_BODY_MAX + 2;
constexpr uint16_t SER_RETRY_TICKS = 18; // about a second without a byte from the host
constexpr uint32_t SER_BAUD = 115200;
constexpr uint16_t SER_DIVISOR = 1; // 115200 / SER_BAUD, for the UART's divisor latch

// The COM ports' usual base addresses, for a BIOS data area that holds none (0040:0000-0007
// holds COM1-COM4's).
constexpr uint16_t SER_COM_BASE[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// CRC-16/CCITT-FALSE (polynomial 1021h, initial FFFFh, no reflection, no final XOR): one byte
// into the running value. ser_crc(ser_crc(0xFFFF, ...)...) over "123456789" gives 29B1h.
constexpr uint16_t SER_CRC_INIT = 0xFFFF;
constexpr uint16_t ser_crc(uint16_t crc, uint8_t byte) {
    uint16_t x = (uint16_t)((crc >> 8) ^ byte);
    x = (uint16_t)(x ^ (x >> 4));
    return (uint16_t)((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
}
// The CRC of n bytes at hand, as a host checks or closes a whole frame (the guest adds each
// byte as it goes).
constexpr uint16_t ser_crc_over(const uint8_t* p, size_t n, uint16_t crc = SER_CRC_INIT) {
    for (size_t i = 0; i < n; i++) crc = ser_crc(crc, p[i]);
    return crc;
}
constexpr uint16_t ser_crc_of(const char* s, uint16_t crc = SER_CRC_INIT) {
    return *s ? ser_crc_of(s + 1, ser_crc(crc, (uint8_t)*s)) : crc;
}
static_assert(ser_crc_of("123456789") == 0x29B1, "CRC-16/CCITT-FALSE check value");

// The 16550's registers, as offsets from its base port, and the bits used here.
constexpr uint8_t UART_RBR = 0, UART_THR = 0, UART_DLL = 0; // DLL/DLM while LCR_DLAB is set
constexpr uint8_t UART_IER = 1, UART_DLM = 1;
constexpr uint8_t UART_IIR = 2, UART_FCR = 2;
constexpr uint8_t UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6, UART_SCR = 7;
constexpr uint8_t LCR_8N1 = 0x03, LCR_DLAB = 0x80;
constexpr uint8_t FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02, FCR_CLEAR_TX = 0x04, FCR_TRIGGER_14 = 0xC0;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT2 = 0x08, MCR_LOOP = 0x10;
constexpr uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_THRE = 0x20, LSR_TEMT = 0x40;
constexpr uint8_t IIR_FIFO = 0xC0; // both set: the FIFO is on (a 16550A)
constexpr uint8_t UART_FIFO = 16;  // bytes the transmit FIFO takes after LSR_THRE
