# Shows its registers at entry to INT 61h (which the test serves), then ends with code 0.
        .code16
        .text
        .globl _start
_start:
        int     $0x61
        mov     $0x4C00, %ax
        int     $0x21
