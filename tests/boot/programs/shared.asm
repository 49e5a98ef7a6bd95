; SHARED.COM: what the kernel makes of a sharing violation on D:. It creates D:\HELD.TXT and
; keeps it open denying all, then, each with its outcome and the extended error (59h): a second
; open denying none, a delete and a rename of the file held open. No INT 24h handler of its own:
; whatever prompt the kernel or the redirector raises reaches the user.
        org     100h

        jmp     start
%include "report.inc"

start:
        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, held
        int     21h
        report  "create"
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
        mov     ax, 3D12h               ; read/write, deny all
        int     21h
        report  "open deny all"
        mov     [handle], ax

        mov     ax, 3D40h               ; read, deny none
        int     21h
        report  "open deny none"
        call    extended
        mov     ah, 41h
        int     21h
        report  "delete held"
        call    extended
        mov     ah, 56h
        mov     di, renamed
        int     21h
        report  "rename held"
        call    extended

        mov     ah, 3Eh
        mov     bx, [handle]
        int     21h
        mov     ah, 41h
        int     21h
        report  "delete closed"
        mov     ax, 4C00h
        int     21h

; AH=59h changes DS, ES, SI, DI and DX, which the next call still needs.
extended:
        push    ds
        push    es
        push    si
        push    di
        push    dx
        mov     ah, 59h
        xor     bx, bx
        int     21h
        push    cs
        pop     ds
        value   "extended error", ax
        pop     dx
        pop     di
        pop     si
        pop     es
        pop     ds
        ret

report_texts
held:       db  "D:\HELD.TXT", 0
renamed:    db  "D:\MOVED.TXT", 0
handle:     dw  0
