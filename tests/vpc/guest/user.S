# Prints its PSP segment and the results of two INT 60h calls in hexadecimal; ends with the low
# byte of the second result.
        .code16
        .text
        .globl _start
_start:
        mov     $0x62, %ah
        int     $0x21
        call    print_hex
        int     $0x60
        mov     %ax, %bx
        call    print_hex
        int     $0x60
        push    %ax
        mov     %ax, %bx
        call    print_hex
        pop     %ax
        mov     $0x4C, %ah
        int     $0x21
# BX as four hexadecimal digits and CR LF
print_hex:
        mov     $4, %cx
1:      rol     $4, %bx
        mov     %bl, %dl
        and     $0x0F, %dl
        add     $'0', %dl
        cmp     $'9', %dl
        jbe     2f
        add     $7, %dl
2:      mov     $0x02, %ah
        push    %cx
        int     $0x21
        pop     %cx
        loop    1b
        mov     $0x02, %ah
        mov     $0x0D, %dl
        int     $0x21
        mov     $0x0A, %dl
        int     $0x21
        ret
