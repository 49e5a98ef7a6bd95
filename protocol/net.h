// The network: the window's transactions carried in UDP datagrams over IPv4, for a guest whose
// PC reaches the host through a DOS packet driver (an emulated NE2000 or PCnet behind the
// emulator's user-mode NAT, a tap, a real LAN). protocol/README.md ("The network") describes it.
// Freestanding like window.h: both sides compile it.
//
// Every datagram, either way, is one piece of a message: a NET_HEAD-byte header, then at most
// NET_PIECE_MAX bytes of the message's body. A whole datagram is at most NET_DATAGRAM_MAX bytes,
// the UDP payload of one 1500-byte IP packet, so no datagram is ever sent in IP fragments.
//
//   0  1 byte   NET_MAGIC
//   1  1        NET_VERSION
//   2  1        net_kind
//   3  1        the piece's index, 0 to count - 1
//   4  1        count: the message's pieces, 1 to NET_PIECES_MAX
//   5  1        0
//   6  2        the sequence number
//   8  4        the session, chosen by the guest when it installs; never 0
//   12 2        the whole body's length (of all pieces together), at most SER_BODY_MAX
//   14 2        0
//   16 n        this piece of the body: bytes NET_PIECE_MAX * index on; every piece but the last
//               holds NET_PIECE_MAX bytes, so count is the body's length over NET_PIECE_MAX,
//               rounded up (1 for an empty body)
//
// Numbers are little-endian. The body of a NET_CALL is serial.h's SER_CALL body: the control
// bytes, the 28-byte header and the payload, the request's from the guest and the reply's from
// the host; so a request or reply of 4 KiB goes as 3 datagrams, and a small one as one.
//
// NET_HELLO (empty body) starts a session: the guest picks a session number that is not 0 and
// not its last (from the tick count and its MAC address), sends NET_HELLO with it and a sequence
// number H, and numbers its requests from H + 1. The host ends any earlier session of the same
// session number or of the same source address and port (the same guest, rebooted), closing its
// files, and answers with NET_HELLO of the same session and number. A copy of the hello that
// began a session (same session, same number) is answered again and changes nothing. When the
// host holds as many sessions as it may, it answers NET_FULL instead.
//
// NET_CALL: the host gathers the pieces of a request (in any order), serves it once whole and
// sends the reply's pieces, all at once, with the request's session and number. It serves a
// request whose number is ahead of the last one it answered in the session (by 1 to 32,767,
// modulo 65,536); a whole request with the number it answered last gets the same reply again,
// whatever its body, and one behind that is a late copy and is dropped. The guest sends the
// whole request again, with the same number, when its reply is not whole after NET_RETRY_TICKS
// tick changes; it keeps the pieces it has (a reply sent again is the same bytes) and gives up
// after SRV_TIMEOUT tick changes in all, as on the window. A reply piece of another session or
// number is a late copy and is skipped.
//
// NET_GONE (empty body, the call's session and number) answers a call of a session the host
// does not hold (ended by silence, by the session limit, or the daemon started again): the
// guest's files there are closed, and it must send NET_HELLO before anything else.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "protocol/serial.h"

constexpr uint8_t NET_MAGIC = 0x48; // 'H'
constexpr uint8_t NET_VERSION = 1;
enum net_kind : uint8_t { NET_CALL = 1, NET_HELLO = 2, NET_GONE = 3, NET_FULL = 4 };
constexpr uint16_t NET_HEAD = 16;
constexpr uint16_t NET_DATAGRAM_MAX = 1500 - 20 - 8; // an IPv4 packet of 1500 bytes, less the IP and UDP headers
constexpr uint16_t NET_PIECE_MAX = NET_DATAGRAM_MAX - NET_HEAD; // 1456
constexpr uint8_t NET_PIECES_MAX = (SER_BODY_MAX + NET_PIECE_MAX - 1) / NET_PIECE_MAX; // 3
constexpr uint16_t NET_PORT = 5599;      // the host's UDP port unless another is given
constexpr uint16_t NET_RETRY_TICKS = 4;  // about a fifth of a second without the whole reply
static_assert(NET_DATAGRAM_MAX == 1472 && NET_PIECE_MAX == 1456, "one Ethernet frame's UDP payload");
static_assert(NET_PIECES_MAX == 3, "a 4 KiB request or reply is three datagrams");
static_assert(NET_PIECES_MAX <= 8, "a message's pieces are one byte of bits");

// The header's fields, as offsets (the guest builds datagrams in place, the host reads them
// field by field, whatever its byte order).
constexpr uint16_t NET_AT_MAGIC = 0, NET_AT_VERSION = 1, NET_AT_KIND = 2, NET_AT_INDEX = 3, NET_AT_COUNT = 4,
                   NET_AT_SEQ = 6, NET_AT_SESSION = 8, NET_AT_LENGTH = 12;

struct net_head {
    uint8_t nh_magic;    // 00h  NET_MAGIC
    uint8_t nh_version;  // 01h  NET_VERSION
    uint8_t nh_kind;     // 02h  net_kind
    uint8_t nh_index;    // 03h  this piece, from 0
    uint8_t nh_count;    // 04h  the message's pieces
    uint8_t nh_res5;     // 05h  0
    uint16_t nh_seq;     // 06h  the sequence number
    uint32_t nh_session; // 08h  the session
    uint16_t nh_length;  // 0Ch  the whole body's length
    uint16_t nh_res14;   // 0Eh  0
};
static_assert(sizeof(net_head) == NET_HEAD, "the datagram header is 16 bytes");
static_assert(offsetof(net_head, nh_version) == NET_AT_VERSION && offsetof(net_head, nh_kind) == NET_AT_KIND &&
                  offsetof(net_head, nh_index) == NET_AT_INDEX && offsetof(net_head, nh_count) == NET_AT_COUNT &&
                  offsetof(net_head, nh_seq) == NET_AT_SEQ && offsetof(net_head, nh_session) == NET_AT_SESSION &&
                  offsetof(net_head, nh_length) == NET_AT_LENGTH && offsetof(net_head, nh_res14) == 14,
              "datagram header layout");

// The pieces a body of `length` bytes goes in.
constexpr uint8_t net_pieces(uint16_t length) {
    return length ? (uint8_t)((length + NET_PIECE_MAX - 1) / NET_PIECE_MAX) : 1;
}
// The bytes piece `index` of such a body holds.
constexpr uint16_t net_piece_length(uint16_t length, uint8_t index) {
    return (uint16_t)(index + 1 < net_pieces(length) ? NET_PIECE_MAX : length - index * NET_PIECE_MAX);
}
static_assert(net_pieces(0) == 1 && net_pieces(NET_PIECE_MAX) == 1 && net_pieces(NET_PIECE_MAX + 1) == 2 &&
                  net_pieces(SER_BODY_MAX) == 3 && net_piece_length(SER_BODY_MAX, 2) == 4128 - 2 * 1456,
              "pieces of a body");
