; APPEND.COM d: : two programs append to one log through handles that deny nothing; a seek
; from the end lands after what the other wrote since, not on it.
        org     100h

        jmp     start
%include "report.inc"
%include "drive.inc"

start:
        mov     si, paths
        call    set_drive
        jc      usage
        mov     ax, 3D42h
        mov     dx, log
        int     21h
        report  "open LOG.TXT"
        jc      quit
        mov     [first], ax
        mov     ax, 3D42h
        int     21h
        report  "open LOG.TXT again"
        jc      quit
        mov     [second], ax

        mov     bx, [first]
        call    to_end
        mov     ah, 40h
        mov     cx, 5
        mov     dx, one
        int     21h
        report  "write one"
        mov     bx, [second]
        call    to_end
        mov     ah, 40h
        mov     cx, 5
        mov     dx, two
        int     21h
        report  "write two"
        mov     ah, 3Eh
        mov     bx, [first]
        int     21h
        mov     ah, 3Eh
        mov     bx, [second]
        int     21h
        report  "close both"
quit:   mov     ax, 4C00h
        int     21h
usage:  mov     ax, 4C01h
        int     21h

; Seeks handle BX to its file's end and prints where that is.
to_end: mov     ax, 4202h
        xor     cx, cx
        xor     dx, dx
        int     21h
        report  "seek to the end"
        value   "end", ax
        value   "end high", dx
        ret

log:       db   "?:\LOG.TXT", 0
paths:     dw   log, 0
first:     dw   0
second:    dw   0
one:       db   "one", 13, 10
two:       db   "two", 13, 10
           report_texts
