; OPENS.COM DIR: how many files a program can hold open at once in the directory DIR (made first
; if it is missing): it creates DIR\FA.TMP, DIR\FB.TMP and on until a create fails, prints the
; failing create's outcome and the count, then closes and deletes them. Run on the kernel's own
; drive and on a mapped drive, the two transcripts should be the same: the drive letter is never
; printed.
        org     100h

        jmp     start
%include "report.inc"
%include "tail.inc"

MOST    equ     26

start:
        ; The directory from the command tail, then "\FA.TMP" after it.
        tail_word path
        mov     ah, 39h
        mov     dx, path
        int     21h                     ; made, or there already
        mov     si, file_part
        mov     cx, file_part_len
        rep     movsb
        sub     di, file_part_len - 2
        mov     [letter], di            ; the letter after "\F"

        xor     bp, bp                  ; files open
.create:
        mov     ax, bp
        add     al, 'A'
        mov     bx, [letter]
        mov     [bx], al
        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, path
        int     21h
        jc      .full
        mov     bx, bp
        shl     bx, 1
        mov     [handles + bx], ax
        inc     bp
        cmp     bp, MOST
        jb      .create
        clc
.full:  report  "create after the last"
        value   "open at once", bp

        ; Each closed and deleted.
.undo:  test    bp, bp
        jz      .done
        dec     bp
        mov     bx, bp
        shl     bx, 1
        mov     bx, [handles + bx]
        mov     ah, 3Eh
        int     21h
        mov     ax, bp
        add     al, 'A'
        mov     bx, [letter]
        mov     [bx], al
        mov     ah, 41h
        mov     dx, path
        int     21h
        jmp     .undo
.done:  mov     ax, 4C00h
        int     21h

file_part:      db      "\FA.TMP", 0
file_part_len   equ     $ - file_part
                report_texts
letter:         dw      0
handles:        times MOST dw 0
path:           times 96 db 0
