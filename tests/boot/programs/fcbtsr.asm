; FCBTSR.COM: opens D:KEPT.DAT by FCB, reads a byte of it and stays resident, so that its process
; never ends and the redirector's FCB cache never sees that end; with the command tail " C" it
; closes the FCB first.
        org     100h

        jmp     start
%include "report.inc"

start:
        mov     al, [80h]               ; the tail's length, before the read fills the DTA there
        mov     [close], al
        mov     ah, 0Fh
        mov     dx, kept_fcb
        int     21h
        xor     ah, ah
        value   "open FCB", ax
        mov     word [kept_fcb + 0Eh], 1        ; record size 1, read from byte 0
        mov     word [kept_fcb + 21h], 0
        mov     word [kept_fcb + 23h], 0
        mov     ah, 21h
        mov     dx, kept_fcb
        int     21h
        xor     ah, ah
        value   "read FCB", ax
        cmp     byte [close], 0
        je      .stay
        mov     ah, 10h
        mov     dx, kept_fcb
        int     21h
        xor     ah, ah
        value   "close FCB", ax
.stay:  mov     dx, (the_end - $$ + 100h + 15) / 16
        mov     ax, 3100h
        int     21h

report_texts
close:      db  0
kept_fcb:   db  4, "KEPT    DAT"
        times   37 - 12 db 0
the_end:
