; EXEC.COM: a parent as a command processor is one. It gives back the memory past its 64 KiB,
; opens a log file on D: (handle 5, which the child inherits), parses the child's first FCB with
; INT 21h 29h, runs D:\CHILD.EXE with INT 21h 4B00h, its own environment block and a command
; tail, reads the child's return code with 4Dh and writes to the log again after it; then the
; error of a program that is not there.
        org     100h

        jmp     start
%include "report.inc"

start:
        mov     ah, 4Ah                 ; ES = our PSP
        mov     bx, 1000h
        int     21h
        report  "shrink to 64 KiB"

        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, log_name
        int     21h
        report  "create D:\LOG.TXT"
        value   "handle", ax
        mov     [log], ax
        mov     bx, ax
        mov     ah, 40h
        mov     cx, parent_len
        mov     dx, parent_line
        int     21h

        mov     ax, 2901h               ; skip leading separators
        mov     si, fcb_text
        mov     di, fcb1
        int     21h
        xor     ah, ah
        value   "parse D:FILE.TXT", ax

        mov     ax, env_block           ; paragraph-aligned in our segment
        mov     cl, 4
        shr     ax, cl
        mov     bx, cs
        add     ax, bx
        mov     [block_env], ax
        mov     [block_tail + 2], cs
        mov     [block_fcb1 + 2], cs
        mov     [block_fcb2 + 2], cs
        mov     [saved_sp], sp
        mov     ax, 4B00h
        mov     dx, child_name
        mov     bx, block
        int     21h
        mov     bx, cs                  ; DOS keeps only CS:IP for the caller
        mov     ss, bx
        mov     sp, [cs:saved_sp]
        mov     ds, bx
        mov     es, bx
        report  "exec D:\CHILD.EXE"
        mov     ah, 4Dh
        int     21h
        value   "return code", ax

        mov     ah, 40h
        mov     bx, [log]
        mov     cx, again_len
        mov     dx, again_line
        int     21h
        report  "write to the log after the child"
        mov     ah, 3Eh
        int     21h

        mov     [saved_sp], sp
        mov     ax, 4B00h
        mov     dx, missing_name
        mov     bx, block
        int     21h
        mov     bx, cs
        mov     ss, bx
        mov     sp, [cs:saved_sp]
        mov     ds, bx
        mov     es, bx
        report  "exec a missing program"

        mov     ax, 4C00h
        int     21h

log_name:     db  "D:\LOG.TXT", 0
child_name:   db  "D:\CHILD.EXE", 0
missing_name: db  "D:\NOSUCH.EXE", 0
fcb_text:     db  " D:FILE.TXT X", 0
parent_line:  db  "parent", 13, 10
parent_len    equ $ - parent_line
again_line:   db  "parent again", 13, 10
again_len     equ $ - again_line
tail:         db  13, " D:FILE.TXT X", 13
              report_texts
log:          dw  0
saved_sp:     dw  0
block:                                  ; INT 21h 4B00h's parameter block
block_env:    dw  0
block_tail:   dw  tail, 0
block_fcb1:   dw  fcb1, 0
block_fcb2:   dw  fcb2, 0
fcb1:         times 37 db 0
fcb2:         db  0, "           "
              times 25 db 0
              align 16, db 0
env_block:    db  "CLIENT=EXEC", 0, "PATH=D:\", 0, 0
