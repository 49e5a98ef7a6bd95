; HBDEV.SYS: a character device driver of the test's own, named HBDEV$, that takes every request:
; an input gives nothing (no bytes), an output takes everything. Loaded with DEVICE= it stands in
; DOS's device chain as any installed character device does.
        org     0

        dd      -1                      ; the next header: DOS fills it in
        dw      8000h                   ; a character device
        dw      strategy
        dw      interrupt
        db      "HBDEV$  "

request: dd     0

strategy:
        mov     [cs:request], bx
        mov     [cs:request + 2], es
        retf

interrupt:
        push    ds
        push    bx
        lds     bx, [cs:request]
        cmp     byte [bx + 2], 0        ; initialise: the driver ends at its end
        jne     .input
        mov     word [bx + 0Eh], driver_end
        mov     [bx + 10h], cs
        jmp     .done
.input: cmp     byte [bx + 2], 4        ; input: no bytes
        jne     .done
        mov     word [bx + 12h], 0
.done:  mov     word [bx + 3], 0100h    ; done, no error
        pop     bx
        pop     ds
        retf

driver_end:
