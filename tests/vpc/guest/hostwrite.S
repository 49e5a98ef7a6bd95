# Writes "to host" CR LF to the host file id given as the digit of its command tail, through the
# window and the doorbell, as the redirector's host output does; ends with the reply's rq_code.
        .code16
        .text
        .globl _start
_start:
        mov     0x82, %bl
        sub     $'0', %bl
        xor     %bh, %bh
        mov     $0xF500, %ax
        mov     %ax, %es
        movl    $0x00000001, %es:0      # ctl_code 1, ctl_done 0
        movw    $1, %es:48
        movw    $28 + text_len, %es:52
        movl    $13, %es:64             # write
        mov     %bx, %es:68
        movw    $0, %es:70
        movl    $text_len, %es:72
        mov     $text, %si
        mov     $76, %di
        mov     $text_len, %cx
        cld
        rep movsb
        mov     $0xFCE0, %dx
        mov     $3, %al
        out     %al, %dx
        mov     %es:64, %al
        mov     $0x4C, %ah
        int     $0x21
text:   .ascii  "to host\r\n"
text_len = . - text
