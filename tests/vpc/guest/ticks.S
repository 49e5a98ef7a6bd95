# Waits as the redirector's host channel does: polls the BIOS tick count until more than 360
# changes have been seen, with the idle step between polls (HLT when the tail is " h").
        .code16
        .text
        .globl _start
_start:
        xor     %ax, %ax
        mov     %ax, %es
        xor     %bp, %bp                # no reading yet
        xor     %cx, %cx                # changes seen
1:      mov     %es:0x46C, %eax
        test    %bp, %bp
        jz      2f
        cmp     %edx, %eax
        je      3f
2:      mov     %eax, %edx
        mov     $1, %bp
        inc     %cx
        cmp     $360, %cx
        ja      4f
3:      cmpb    $'h', 0x82
        je      5f
        pushf
        sti
        nop
        popf
        jmp     1b
5:      sti
        hlt
        jmp     1b
4:      mov     $0x4C00, %ax
        int     $0x21
