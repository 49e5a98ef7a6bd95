# Prints the program path that follows its environment, then its command tail.
        .code16
        .text
        .globl _start
_start:
        mov     0x2C, %ax
        mov     %ax, %es
        xor     %di, %di
1:      cmpw    $0, %es:(%di)
        je      2f
        inc     %di
        jmp     1b
2:      add     $4, %di                 # the two NULs, then the string count
3:      mov     %es:(%di), %dl
        test    %dl, %dl
        jz      4f
        mov     $0x02, %ah
        int     $0x21
        inc     %di
        jmp     3b
4:      mov     $'|', %dl
        mov     $0x02, %ah
        int     $0x21
        mov     $0x40, %ah
        mov     $1, %bx
        mov     0x80, %cl
        xor     %ch, %ch
        mov     $0x81, %dx
        int     $0x21
        mov     $0x4C00, %ax
        int     $0x21
