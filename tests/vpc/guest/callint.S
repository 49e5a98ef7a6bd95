# Issues INT 61h with AX=5100h and ends with the low byte of the BX it gets back.
        .code16
        .text
        .globl _start
_start:
        mov     $0x5100, %ax
        xor     %bx, %bx
        int     $0x61
        mov     %bl, %al
        mov     $0x4C, %ah
        int     $0x21
