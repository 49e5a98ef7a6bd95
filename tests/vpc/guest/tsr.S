# Hooks INT 60h with a handler that counts its calls (AX = 1230h + count) and stays resident.
        .code16
        .text
        .globl _start
_start:
        mov     $0x2560, %ax
        mov     $handler, %dx
        int     $0x21
        mov     $(end - _start + 0x100 + 15) / 16, %dx
        mov     $0x3100, %ax
        int     $0x21
handler:
        incw    %cs:count
        mov     %cs:count, %ax
        add     $0x1230, %ax
        iret
count:  .word   0
end:
