// bridge's private control interface, through which hostdisk steers it: INT 2Fh with AH = 51h
// and the subfunction in AL. BX carries the argument and comes back with the result; ES:DI
// points at a text where one is passed. Shared by the resident program and the utility, so it
// uses fixed-width types from <stdint.h> only.
#pragma once
#include <stdint.h>

constexpr uint8_t CTL_MULTIPLEX = 0x51;  // AH
constexpr uint16_t CTL_VERSION = 0x010C; // 1.12, given by CTL_PRESENT

// Subfunctions (AL). An unknown one gives BX = FFFFh.
// Drives are numbered from 0 for A:; a prefix is at most 80 characters.
constexpr uint8_t CTL_PRESENT =
    0x00;                            // AL becomes 01h and BX = CTL_VERSION (a BX of 0 coming back: no bridge)
constexpr uint8_t CTL_UNMAP = 0x63;  // BX = drive: its prefix is dropped; BX = 1, or 0 when it had none
constexpr uint8_t CTL_ENABLE = 0x65; // BX = 1: serve the network drives; 0: pass every call on
constexpr uint8_t CTL_GETMAP =
    0x67; // BX = drive, ES:DI = buffer: its prefix, NUL-terminated; BX = 1, or 0 (empty text)
constexpr uint8_t CTL_MAP = 0x6D;    // ES:DI = "D:prefix", NUL-terminated; BX = 1, or 0 when refused
constexpr uint8_t CTL_RESET = 0x72;  // drops every prefix
constexpr uint8_t CTL_STATUS = 0x73; // BX = the enable setting
constexpr uint8_t CTL_TRACE = 0x74;  // BX = 1: trace every call; 0: stop; either way prints the stack use
constexpr uint8_t CTL_RESIDENT =
    0x75; // BX = 0: BX comes back as the resident copy's PSP segment, whose offset
          // CTL_RESIDENT_AT holds its ctl_resident; BX = 1: the same, and the copy lets go for
          // unloading (the host files of its FCB cache closed, every call passed on from then on)
constexpr uint16_t CTL_RESIDENT_AT = 0x6C; // the PSP's second FCB, which nothing reads after the start

// What CTL_RESIDENT points at: where the resident copy is and what its removal puts back. A far
// pointer is the offset word, then the segment word, as DOS keeps one.
struct __attribute__((packed)) ctl_farptr {
    uint16_t off;
    uint16_t seg;
};
struct __attribute__((packed)) ctl_resident {
    ctl_farptr cr_entry; // 00h its INT 2Fh entry: only while the vector points here can it go
    ctl_farptr cr_prev;  // 04h the handler it chains to, which goes back into the vector
    ctl_farptr cr_ifs;   // 08h its file system header, for the drive table entries of DOS 4.0+
    uint16_t cr_psp;     // 0Ch its program segment prefix: this block and its environment are freed
    ctl_farptr cr_int21; // 0Eh its INT 21h entry while it serves long names (-L), else 0:0
};
static_assert(__builtin_offsetof(ctl_resident, cr_prev) == 4 && __builtin_offsetof(ctl_resident, cr_ifs) == 8 &&
                  __builtin_offsetof(ctl_resident, cr_psp) == 12 && __builtin_offsetof(ctl_resident, cr_int21) == 14,
              "ctl_resident layout");
static_assert(sizeof(ctl_resident) == 18, "ctl_resident is 18 bytes");
