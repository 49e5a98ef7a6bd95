# Goes wrong in the way its command tail names: u invalid opcode, d a DOS function the model lacks,
# l endless loop, k key wait, p key status polled until a key comes, z divide by zero,
# i unsupported interrupt.
        .code16
        .text
        .globl _start
_start:
        mov     0x82, %al
        cmp     $'u', %al
        je      undefined
        cmp     $'d', %al
        je      dos
        cmp     $'l', %al
        je      loop
        cmp     $'k', %al
        je      key
        cmp     $'p', %al
        je      poll
        cmp     $'z', %al
        je      divide
        cmp     $'i', %al
        je      interrupt
        mov     $0x4C00, %ax
        int     $0x21
undefined:
        ud2
dos:    mov     $0x0300, %ax
        int     $0x21
loop:   jmp     loop
key:    xor     %ah, %ah
        int     $0x16
poll:   mov     $0x01, %ah
        int     $0x16
        jz      poll
        mov     $0x4C00, %ax
        int     $0x21
divide: xor     %cx, %cx
        mov     $1, %ax
        div     %cx
interrupt:
        mov     $0x1234, %ax
        int     $0x99
