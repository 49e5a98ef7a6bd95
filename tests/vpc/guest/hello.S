# Prints through DOS (AH=09h, 02h, 40h) and the BIOS teletype, then ends with the return code
# given in decimal as its command tail.
        .code16
        .text
        .globl _start
_start:
        mov     $hello, %dx
        mov     $0x09, %ah
        int     $0x21
        mov     $'!', %dl
        mov     $0x02, %ah
        int     $0x21
        mov     $0x40, %ah
        mov     $1, %bx
        mov     $world_len, %cx
        mov     $world, %dx
        int     $0x21
        mov     $0x0E, %ah
        mov     $'T', %al
        xor     %bx, %bx
        int     $0x10
        mov     $0x0E0D, %ax
        int     $0x10
        mov     $0x0E0A, %ax
        int     $0x10
        # the return code: decimal digits after the blank that starts the tail
        mov     $0x82, %si
        xor     %bl, %bl
1:      mov     (%si), %al
        cmp     $'0', %al
        jb      2f
        cmp     $'9', %al
        ja      2f
        sub     $'0', %al
        mov     %bl, %cl
        shl     $3, %bl
        add     %cl, %bl
        add     %cl, %bl
        add     %al, %bl
        inc     %si
        jmp     1b
2:      mov     %bl, %al
        mov     $0x4C, %ah
        int     $0x21
hello:  .ascii  "Hello$"
world:  .ascii  " world\r\n"
world_len = . - world
