# Waits for a byte on COM2 as a polled serial driver does: reads the UART's line status (base
# port from the BIOS data area) until a byte is there, or until more than 360 tick changes have
# been seen, with the idle step between polls. Ends with return code 2 when a byte came, 1 at the
# time-out.
        .code16
        .text
        .globl _start
_start:
        xor     %ax, %ax
        mov     %ax, %es
        mov     %es:0x402, %bx          # COM2's base port
        xor     %bp, %bp                # no reading of the tick count yet
        xor     %cx, %cx                # changes seen
1:      lea     5(%bx), %dx
        in      %dx, %al
        test    $1, %al                 # a byte received
        jnz     5f
        mov     %es:0x46C, %eax
        test    %bp, %bp
        jz      2f
        cmp     %esi, %eax
        je      3f
2:      mov     %eax, %esi
        mov     $1, %bp
        inc     %cx
        cmp     $360, %cx
        ja      4f
3:      pushf
        sti
        nop
        popf
        jmp     1b
4:      mov     $0x4C01, %ax
        int     $0x21
5:      mov     $0x4C02, %ax
        int     $0x21
