// A device driver's header, as DOS chains them from the NUL device's header in the list of lists
// (dosdefs/lol.h): here the fields a redirector reads to tell a character device's name.
#pragma once
#include "dosdefs/farptr.h"

struct __attribute__((packed)) dev_header {
    dos_farptr dh_next;    // 00h the next header; offset FFFFh ends the chain
    uint16_t dh_attr;      // 04h DEV_* below
    uint16_t dh_strategy;  // 06h offset of the strategy routine
    uint16_t dh_interrupt; // 08h offset of the interrupt routine
    uint8_t dh_name[8];    // 0Ah a character device's name, blank-padded
};
static_assert(offsetof(dev_header, dh_next) == 0x00, "device header layout");
static_assert(offsetof(dev_header, dh_attr) == 0x04, "device header layout");
static_assert(offsetof(dev_header, dh_strategy) == 0x06, "device header layout");
static_assert(offsetof(dev_header, dh_interrupt) == 0x08, "device header layout");
static_assert(offsetof(dev_header, dh_name) == 0x0A, "device header layout");
static_assert(sizeof(dev_header) == 18, "a device header is 18 bytes");

// dh_attr.
const uint16_t DEV_CHAR = 0x8000; // a character device (else a block device, with no name)
const uint16_t DEV_OCRM = 0x0800; // takes open and close requests
// The low bits that DOS copies into the device information word of a file table entry opened
// on the device: standard input, standard output, NUL, CLOCK$, fast output (INT 29h).
const uint16_t DEV_ID_BITS = 0x001F;
