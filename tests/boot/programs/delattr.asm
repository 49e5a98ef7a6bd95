; DELATTR.COM DIR: which files each kind of delete takes by their attributes. In the directory
; DIR (made first if it is missing; the drive's current directory for the FCBs until the end,
; when its root is), before each case: N.TXT (normal), H.TXT (hidden) and S.TXT (system); then
; one delete: INT 21h AH=41h of the hidden file, of the system file and of ?.TXT; AH=13h with a
; plain FCB of H.TXT and of ????????.TXT; AH=13h with an extended FCB of attribute 02h (H.TXT)
; and 06h (????????.TXT). Each case prints its outcome and the names left. Run on the kernel's
; own drive and on a mapped drive, the two transcripts should be the same: the drive letter is
; never printed.
        org     100h

        jmp     start
%include "report.inc"
%include "tail.inc"

start:
        ; The directory from the command tail.
        tail_word base
        mov     al, [base]
        or      al, 20h
        sub     al, 'a' - 1
        mov     [fcb_plain], al         ; the FCBs' drive: 1 is A:
        mov     [fcb_ext + 7], al
        mov     ah, 1Ah
        mov     dx, dta
        int     21h
        mov     ah, 39h
        mov     dx, base
        int     21h                     ; made, or there already
        mov     ah, 3Bh
        mov     dx, base
        int     21h
        report  "cd"

        call    fresh
        mov     si, h_txt
        call    make_path
        mov     ah, 41h
        int     21h
        report  "41h hidden"
        call    left

        call    fresh
        mov     si, s_txt
        call    make_path
        mov     ah, 41h
        int     21h
        report  "41h system"
        call    left

        call    fresh
        mov     si, any_txt
        call    make_path
        mov     ah, 41h
        int     21h
        report  "41h ?.TXT"
        call    left

        call    fresh
        mov     si, fcb_h
        mov     di, fcb_plain + 1
        call    fcb_name
        mov     ah, 13h
        mov     dx, fcb_plain
        int     21h
        xor     ah, ah
        value   "13h hidden, AL", ax
        call    left

        call    fresh
        mov     si, fcb_any
        mov     di, fcb_plain + 1
        call    fcb_name
        mov     ah, 13h
        mov     dx, fcb_plain
        int     21h
        xor     ah, ah
        value   "13h ????????.TXT, AL", ax
        call    left

        call    fresh
        mov     byte [fcb_ext + 6], 02h
        mov     si, fcb_h
        mov     di, fcb_ext + 8
        call    fcb_name
        mov     ah, 13h
        mov     dx, fcb_ext
        int     21h
        xor     ah, ah
        value   "13h extended 02h hidden, AL", ax
        call    left

        call    fresh
        mov     byte [fcb_ext + 6], 06h
        mov     si, fcb_any
        mov     di, fcb_ext + 8
        call    fcb_name
        mov     ah, 13h
        mov     dx, fcb_ext
        int     21h
        xor     ah, ah
        value   "13h extended 06h ????????.TXT, AL", ax
        call    left

        call    fresh                   ; the files stay for the test to see
        mov     al, [base]
        mov     [root], al
        mov     ah, 3Bh                 ; back to the root, where the shell's prompt was
        mov     dx, root
        int     21h
        mov     ax, 4C00h
        int     21h

; path = DIR "\" name at SI; DX at path.
make_path:
        mov     di, path
        push    si
        mov     si, base
.b:     lodsb
        test    al, al
        jz      .sep
        stosb
        jmp     .b
.sep:   pop     si
        mov     al, '\'
        stosb
.n:     lodsb
        stosb
        test    al, al
        jnz     .n
        mov     dx, path
        ret

; The 11 bytes of an FCB's name from SI to DI.
fcb_name:
        mov     cx, 11
        rep     movsb
        ret

; N.TXT, H.TXT and S.TXT made again with their attributes, whatever was left of them.
fresh:
        mov     bx, files
.one:   mov     si, [bx]
        test    si, si
        jz      .done
        call    make_path
        mov     ax, 4301h
        xor     cx, cx
        int     21h
        mov     ah, 41h
        int     21h
        mov     ah, 3Ch
        mov     cx, [bx + 2]
        int     21h
        jc      .next
        push    bx
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
        pop     bx
.next:  add     bx, 4
        jmp     .one
.done:  ret

; "  left:" and the names of the three that are there still.
left:
        mov     si, left_text
        call    print
        mov     bx, files
.one:   mov     si, [bx]
        test    si, si
        jz      .done
        call    make_path
        mov     ax, 4300h
        int     21h
        jc      .next
        mov     dl, ' '
        mov     ah, 02h
        int     21h
        mov     si, [bx]
        call    print
.next:  add     bx, 4
        jmp     .one
.done:  call    newline
        ret

n_txt:     db   "N.TXT", 0
h_txt:     db   "H.TXT", 0
s_txt:     db   "S.TXT", 0
any_txt:   db   "?.TXT", 0
files:     dw   n_txt, 0, h_txt, 02h, s_txt, 04h, 0
left_text: db   "  left:", 0
root:      db   "?:\\", 0
fcb_h:     db   "H       TXT"
fcb_any:   db   "????????TXT"
           report_texts
fcb_plain: times 37 db 0
fcb_ext:   db   0FFh, 0, 0, 0, 0, 0, 0
           times 37 db 0
base:      times 80 db 0
path:      times 96 db 0
dta:       times 128 db 0
