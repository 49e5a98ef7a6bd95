// A far pointer as DOS keeps it in its own memory: the offset word, then the segment word. The
// structures of this folder hold their pointers in this form; a program reaches them through
// the platform's far_ptr (platform/far_field.h).
#pragma once
#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) dos_farptr {
    uint16_t off; // 00h
    uint16_t seg; // 02h
};
static_assert(offsetof(dos_farptr, off) == 0x00, "offset word first");
static_assert(offsetof(dos_farptr, seg) == 0x02, "segment word second");
static_assert(sizeof(dos_farptr) == 4, "a far pointer is two words");
