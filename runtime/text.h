// The small string, memory and number routines of the DOS programs, which have no C library.
// One inline definition of each, used by bridge and hostdisk alike; where the compiler does not
// inline one, the linker keeps a single copy of it per program.
#pragma once
#include <stdint.h>

// Characters before the NUL.
__attribute__((always_inline)) inline uint16_t text_len(const char* s) {
    uint16_t n = 0;
    while (s[n]) n++;
    return n;
}

// The same characters, case counting.
inline bool text_eq(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// At most n characters and a NUL into dst; false when src had more (the copy is then cut).
inline bool text_copy(char* dst, const char* src, uint16_t n) {
    uint16_t i = 0;
    while (i < n && src[i]) {
        dst[i] = src[i];
        i++;
    }
    dst[i] = 0;
    return src[i] == 0;
}

// ASCII letters only: DOS names compare without the code page here.
inline char text_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + ('a' - 'A')) : c; }

__attribute__((always_inline)) inline void mem_zero(void* p, uint16_t n) {
    uint8_t* b = (uint8_t*)p;
    for (uint16_t i = 0; i < n; i++) b[i] = 0;
}

inline constexpr char NUM_DIGITS[] = "0123456789ABCDEF";

// The digits of value in base (2 to 16, upper-case letters) written backward from end, which gets
// the NUL; returns the most significant digit. 32 bits take at most 10 digits in base 10, 8 in 16.
__attribute__((always_inline)) inline char* num_digits(uint32_t value, uint16_t base, char* end) {
    *end = 0;
    do {
        *--end = NUM_DIGITS[value % base];
        value /= base;
    } while (value);
    return end;
}

// The digits of value in base (2 to 16) and a NUL into dst, most significant first. Returns their
// number, or -1 (and an empty text) when they and the NUL do not fit in size bytes: dst[size - 1]
// is the last byte ever written.
inline int16_t num_to_text(uint32_t value, uint16_t base, char* dst, uint16_t size) {
    char digits[33]; // 32 binary digits and the NUL
    const char* d = num_digits(value, base, digits + 32);
    uint16_t count = (uint16_t)(digits + 32 - d);
    if (count + 1 > size) {
        if (size) dst[0] = 0;
        return -1;
    }
    for (uint16_t i = 0; i <= count; i++) dst[i] = d[i];
    return (int16_t)count;
}
