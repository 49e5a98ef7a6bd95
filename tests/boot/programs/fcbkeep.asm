; FCBKEEP.COM: a parent and a child that both leave an FCB open. Without a command tail it opens
; D:PARENT.DAT by FCB, runs itself again (D:\FCBKEEP.COM C) as the child, which opens
; D:CHILD.DAT by FCB and ends without closing it, and then reads its own file: the child's end
; must release the child's file alone. The parent ends without closing its file either.
        org     100h

        jmp     start
%include "report.inc"

start:
        cmp     byte [80h], 0
        jne     child

        mov     ah, 4Ah                 ; ES = our PSP: give back what lies past 64 KiB
        mov     bx, 1000h
        int     21h
        mov     ah, 0Fh
        mov     dx, parent_fcb
        int     21h
        xor     ah, ah
        value   "open parent FCB", ax
        mov     word [parent_fcb + 0Eh], 1      ; record size 1, read from byte 0
        mov     word [parent_fcb + 21h], 0
        mov     word [parent_fcb + 23h], 0

        mov     [block_tail + 2], cs
        mov     [block_fcb1 + 2], cs
        mov     [block_fcb2 + 2], cs
        mov     [saved_sp], sp
        mov     ax, 4B00h
        mov     dx, self_name
        mov     bx, block
        int     21h
        mov     bx, cs                  ; DOS keeps only CS:IP for the caller
        mov     ss, bx
        mov     sp, [cs:saved_sp]
        mov     ds, bx
        mov     es, bx
        report  "exec the child"
        mov     ah, 1Ah                 ; the child's end need not give the DTA back
        mov     dx, dta
        int     21h

        mov     ah, 21h                 ; random read of a byte of the parent's own file
        mov     dx, parent_fcb
        int     21h
        xor     ah, ah
        value   "read parent FCB after the child", ax
        mov     al, [dta]
        value   "byte", ax
        mov     ax, 4C00h
        int     21h

child:
        mov     ah, 0Fh
        mov     dx, child_fcb
        int     21h
        xor     ah, ah
        value   "open child FCB", ax
        mov     ax, 4C00h
        int     21h

report_texts
parent_fcb: db  4, "PARENT  DAT"
        times   37 - 12 db 0
child_fcb:  db  4, "CHILD   DAT"
        times   37 - 12 db 0
self_name:  db  "D:\FCBKEEP.COM", 0
tail:       db  2, " C", 13
blank_fcb:  db  0, "           "
        times   37 - 12 db 0
saved_sp:   dw  0
dta:        db  0
block:      dw  0                       ; the parent's environment
block_tail: dw  tail, 0
block_fcb1: dw  blank_fcb, 0
block_fcb2: dw  blank_fcb, 0
