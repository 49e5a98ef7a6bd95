# A resident INT 2Fh handler as a redirector hooks it: answers AX=5100h with BX=BEEFh and passes
# every other call to the previous handler by a far jump.
        .code16
        .text
        .globl _start
_start:
        mov     $0x352F, %ax
        int     $0x21
        mov     %bx, prev
        mov     %es, prev + 2
        mov     $0x252F, %ax
        mov     $handler, %dx
        int     $0x21
        mov     $(end - _start + 0x100 + 15) / 16, %dx
        mov     $0x3100, %ax
        int     $0x21
handler:
        cmp     $0x5100, %ax
        jne     1f
        mov     $0xBEEF, %bx
        iret
1:      ljmp    *%cs:prev
prev:   .word   0, 0
end:
