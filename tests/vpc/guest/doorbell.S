# Posts a request into the shared window at F500:0000 and rings the doorbell; prints the reply
# payload and ends with the reply-ready byte as its return code.
        .code16
        .text
        .globl _start
_start:
        mov     $0xF500, %ax
        mov     %ax, %es
        cld
        movb    $1, %es:0               # ctl_code
        movb    $0, %es:1               # ctl_done
        movw    $0, %es:2
        mov     $4, %di
        mov     $44, %cx
        mov     $0xAA, %al
        rep stosb
        movw    $1, %es:48              # rq_kind
        movw    $32, %es:52             # rq_len: header and 4 bytes
        movl    $0x12345678, %es:64     # rq_code
        movl    $5, %es:68              # rq_p1
        movl    $6, %es:72              # rq_p2
        movl    $0x676E6970, %es:76     # "ping"
        mov     $0xFCE0, %dx
        mov     $3, %al
        out     %al, %dx
        mov     $76, %si
1:      mov     %es:(%si), %dl
        test    %dl, %dl
        jz      2f
        mov     $0x02, %ah
        int     $0x21
        inc     %si
        jmp     1b
2:      mov     %es:1, %al
        mov     $0x4C, %ah
        int     $0x21
