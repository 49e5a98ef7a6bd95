; HELD.COM d: : a file held open through a handle is neither deleted nor renamed; a file that
; an FCB opened is deleted all the same; once the handle is closed its file goes too.
        org     100h

        jmp     start
%include "report.inc"
%include "drive.inc"

start:
        mov     si, paths
        call    set_drive
        jc      usage
        mov     al, [held]
        sub     al, 'A' - 1
        mov     [fcb], al               ; the FCB's drive: 1 for A:
        mov     ax, 3D42h               ; read and write, deny nothing
        mov     dx, held
        int     21h
        report  "open HELD.TXT"
        jc      quit
        mov     [handle], ax
        mov     ah, 41h
        mov     dx, held
        int     21h
        report  "delete HELD.TXT while open"
        mov     ah, 56h
        mov     dx, held
        push    ds
        pop     es
        mov     di, kept
        int     21h
        report  "rename HELD.TXT while open"

        mov     ah, 0Fh
        mov     dx, fcb
        int     21h
        xor     ah, ah
        value   "FCB open of FCB.TXT", ax
        mov     ah, 41h
        mov     dx, fcb_txt
        int     21h
        report  "delete FCB.TXT held by the FCB"

        mov     ah, 3Eh
        mov     bx, [handle]
        int     21h
        report  "close HELD.TXT"
        mov     ah, 41h
        mov     dx, held
        int     21h
        report  "delete HELD.TXT after the close"
quit:   mov     ax, 4C00h
        int     21h
usage:  mov     ax, 4C01h
        int     21h

held:      db   "?:\HELD.TXT", 0
kept:      db   "?:\KEPT.TXT", 0
fcb_txt:   db   "?:\FCB.TXT", 0
paths:     dw   held, kept, fcb_txt, 0
handle:    dw   0
fcb:       db   0, "FCB     TXT"
           times 25 db 0
           report_texts
