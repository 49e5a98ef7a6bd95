// Ethernet II frames carrying ARP and UDP over IPv4, as BRIDGE -P sends and takes them and the
// virtual PC's model of an emulator's NAT answers them: the fields as offsets from the frame's
// first byte. Multi-byte fields are big-endian (network order). Freestanding: both sides compile it.
#pragma once
#include <stdint.h>

#include "protocol/net.h"

constexpr uint16_t ETH_DST = 0, ETH_SRC = 6, ETH_TYPE = 12, ETH_HEAD = 14;
constexpr uint16_t ETH_TYPE_IPV4 = 0x0800, ETH_TYPE_ARP = 0x0806;
constexpr uint16_t ETH_MIN = 60; // without the CRC: shorter frames go padded

// ARP for IPv4 over Ethernet.
constexpr uint16_t ARP_HTYPE = 14, ARP_PTYPE = 16, ARP_HLEN = 18, ARP_PLEN = 19, ARP_OP = 20, ARP_SHA = 22,
                   ARP_SPA = 28, ARP_THA = 32, ARP_TPA = 38, ARP_END = 42;
constexpr uint16_t ARP_REQUEST = 1, ARP_REPLY = 2;

// IPv4 without options, then UDP.
constexpr uint16_t IPV4_VER_IHL = 14, IPV4_TOTAL = 16, IPV4_ID = 18, IPV4_FRAG = 20, IPV4_TTL = 22, IPV4_PROTO = 23,
                   IPV4_SUM = 24, IPV4_SRC = 26, IPV4_DST = 30, IPV4_HEAD = 20;
constexpr uint8_t IPV4_V4_NO_OPTIONS = 0x45, IPV4_PROTO_UDP = 17;
constexpr uint16_t IPV4_FRAG_MASK = 0x3FFF; // more fragments, and the fragment's offset
constexpr uint16_t UDP_SPORT = 34, UDP_DPORT = 36, UDP_LEN = 38, UDP_SUM = 40, UDP_DATA = 42;
static_assert(UDP_DATA == ETH_HEAD + IPV4_HEAD + 8, "UDP's payload after the three headers");
constexpr uint16_t ETH_FRAME_MAX = UDP_DATA + NET_DATAGRAM_MAX; // 1514: one full frame
static_assert(ETH_FRAME_MAX == 1514, "a full Ethernet frame without its CRC");
