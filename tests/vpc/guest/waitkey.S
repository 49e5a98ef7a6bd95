# The redirector's key wait: drops the keys already waiting, then waits for one and prints it.
        .code16
        .text
        .globl _start
_start:
1:      mov     $0x01, %ah
        int     $0x16
        jz      2f
        xor     %ah, %ah
        int     $0x16
        jmp     1b
2:      xor     %ah, %ah
        int     $0x16
        mov     %al, %dl
        mov     $0x02, %ah
        int     $0x21
        mov     $0x4C00, %ax
        int     $0x21
