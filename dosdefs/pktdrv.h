// The DOS packet driver interface (version 1.09): the calls BRIDGE -P makes and the virtual PC's
// driver serves, through a software interrupt in 60h-80h whose handler carries PKT_SIGNATURE
// 3 bytes after its start. AH is the function; carry set means failed, with the error in DH.
#pragma once
#include <stdint.h>

constexpr uint8_t PKT_VECTOR_FIRST = 0x60, PKT_VECTOR_LAST = 0x80;
constexpr char PKT_SIGNATURE[] = "PKT DRVR";
constexpr uint16_t PKT_SIGNATURE_AT = 3;
constexpr uint8_t PKT_SIGNATURE_LEN = 8;

enum pkt_function : uint8_t {
    PKT_DRIVER_INFO = 1, // AL=FFh: BX version, CH class, DX type, CL number, DS:SI name, AL level
    PKT_ACCESS_TYPE = 2, // AL class, BX type (FFFFh any), DL number, DS:SI the type's bytes, CX
                         // their count, ES:DI the receiver: AX the handle
    PKT_RELEASE_TYPE = 3, // BX handle
    PKT_SEND_PKT = 4,     // DS:SI the frame, CX its length
    PKT_GET_ADDRESS = 6,  // BX handle, ES:DI a buffer, CX its size: CX the address's length
};
constexpr uint8_t PKT_CLASS_ETHERNET = 1;
constexpr uint16_t PKT_ANY_TYPE = 0xFFFF;

// Errors, in DH with the carry.
enum pkt_error : uint8_t {
    PKT_BAD_HANDLE = 1,
    PKT_NO_CLASS = 2,
    PKT_NO_TYPE = 3,
    PKT_BAD_TYPE = 5,
    PKT_NO_SPACE = 9,
    PKT_TYPE_INUSE = 10,
    PKT_BAD_COMMAND = 11,
    PKT_CANT_SEND = 12,
};

// The receiver: called far by the driver, inside its interrupt, twice a frame. First AX = 0,
// BX the handle, CX the frame's length: it returns ES:DI, where the driver copies the frame, or
// 0:0 to have it dropped. Then AX = 1, with DS:SI that buffer, the frame in it.
constexpr uint16_t PKT_RECV_ASK = 0, PKT_RECV_DONE = 1;
