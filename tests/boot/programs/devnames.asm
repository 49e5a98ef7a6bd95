; DEVNAMES.COM DIR: what each call that takes a path makes of a character device's name in the
; directory DIR (made first if it is missing) and in DIR\NOPE, which does not exist. Run on the
; kernel's own drive and on a mapped drive, the two transcripts should be the same: the drive
; letter is never printed. For each name: open, create, create new, extended open (with 4400h's
; device information, a write and a read of the device where that is harmless, and the close),
; find first (the entry's attribute and name) and find next, get and set the attributes, rename to and from
; the name, delete; then the same for a plain file, FILE.TXT, as a check that the calls work.
        org     100h

        jmp     start
%include "report.inc"
%include "tail.inc"

start:
        ; The directory from the command tail.
        tail_word base
        mov     [base_end], di
        mov     ah, 1Ah
        mov     dx, dta
        int     21h
        mov     ah, 39h
        mov     dx, base
        int     21h                     ; made, or there already
        mov     si, file_txt
        call    make_path
        mov     ah, 3Ch
        xor     cx, cx
        int     21h
        jc      .nofile
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
.nofile:

        mov     si, names
.name:  cmp     byte [si], 0
        je      .done
        lodsb
        mov     [flags], al
        call    make_path               ; SI past the name
        push    si
        call    try_name
        pop     si
        jmp     .name
.done:
        mov     ax, 4C00h
        int     21h

; path = DIR "\" name at SI; SI left past the name's zero, DX at path.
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

; Prints the name relative to DIR.
label:
        push    si
        mov     si, path
        add     si, [base_end]
        sub     si, base
        inc     si
        call    print
        pop     si
        ret

; Runs every call on the path; [flags] bit 0: the device may be written and read.
try_name:
        call    label
        mov     ax, 3D02h
        mov     dx, path
        int     21h
        report  " open"
        call    opened

        call    label
        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, path
        int     21h
        report  " create"
        call    opened

        call    label
        mov     ah, 5Bh
        xor     cx, cx
        mov     dx, path
        int     21h
        report  " create new"
        call    opened

        call    label
        mov     ax, 6C00h
        mov     bx, 2
        xor     cx, cx
        mov     dx, 11h
        mov     si, path
        int     21h
        report  " extended open"
        jc      .ffirst
        value   "  action", cx
        call    opened

.ffirst:
        call    label
        mov     ah, 4Eh
        mov     cx, 16h
        mov     dx, path
        int     21h
        report  " find first"
        jc      .getattr
        xor     ax, ax
        mov     al, [dta + 15h]
        value   "  attribute", ax
        mov     si, dta + 1Eh
        call    print
        call    newline
        mov     ah, 4Fh
        int     21h
        report  "  find next"

.getattr:
        call    label
        mov     ax, 4300h
        mov     dx, path
        int     21h
        report  " get attributes"
        jc      .setattr
        value   "  attributes", cx
.setattr:
        call    label
        mov     ax, 4301h
        xor     cx, cx
        mov     dx, path
        int     21h
        report  " set attributes"

        ; A rename from the name, and from FILE.TXT to the name (undone when it worked).
        mov     si, ren_txt
        call    other                   ; path2: REN.TXT
        call    label
        mov     ah, 56h
        mov     dx, path
        mov     di, path2
        int     21h
        report  " rename from"
        jc      .to
        mov     ah, 56h
        mov     dx, path2
        mov     di, path
        int     21h
        report  "  renamed back"
.to:    mov     si, file_txt
        call    other                   ; path2: FILE.TXT
        call    label
        mov     ah, 56h
        mov     dx, path2
        mov     di, path
        int     21h
        report  " rename to"
        jc      .delete
        mov     ah, 56h
        mov     dx, path
        mov     di, path2
        int     21h
        report  "  renamed back"
.delete:
        call    label
        mov     ah, 41h
        mov     dx, path
        int     21h
        report  " delete"
        ret

; path2 = DIR "\" the name at SI; path keeps its own.
other:
        push    si
        mov     si, path
        mov     di, path2
        mov     cx, 80
        rep     movsb
        pop     si
        call    make_path
        mov     si, path
        mov     di, path2
        mov     cx, 80
.x:     mov     al, [si]
        xchg    al, [di]
        mov     [si], al
        inc     si
        inc     di
        loop    .x
        ret

; After an open or create: if it worked (carry clear, AX the handle), the device information (of a
; device), a write and a read where [flags] allows, and the close.
opened:
        jc      .none
        mov     bx, ax
        mov     ax, 4400h
        int     21h
        report  "  4400h"
        test    byte [flags], 4         ; a file's word tells the drive, local or remote
        jnz     .info
        value   "  device information", dx
.info:
        test    byte [flags], 1
        jz      .close
        mov     ah, 40h
        mov     cx, 3
        mov     dx, three
        int     21h
        report  "  write"
        value   "  written", ax
        mov     ah, 3Fh
        mov     cx, 3
        mov     dx, buffer
        int     21h
        report  "  read"
        value   "  read", ax
.close: mov     ah, 3Eh
        int     21h
        report  "  close"
        mov     ah, 3Eh
        int     21h
        report  "  closed again"
.none:  ret

report_texts
file_txt:  db   "FILE.TXT", 0
ren_txt:   db   "REN.TXT", 0
three:     db   "abc"
; A flag byte (bit 1 always set; bit 0: write and read it; bit 2: a file), then the name; a zero
; ends the table.
names:     db   3, "NUL", 0
           db   3, "nul.txt", 0
           db   2, "CON", 0
           db   2, "PRN.DAT", 0
           db   2, "AUX", 0
           db   2, "COM1", 0
           db   2, "LPT1.X", 0
           db   2, "CLOCK$", 0
           db   3, "HBDEV$.X", 0        ; hbdev.asm's, where it is installed
           db   3, "NOPE\NUL", 0
           db   2, "NOPE\CON.TXT", 0
           db   2, "NO*.TXT", 0
           db   6, "FILE.TXT", 0
           db   0
flags:     db   0
base_end:  dw   0
buffer:    times 4 db 0
dta:       times 64 db 0
base:      times 80 db 0
path:      times 80 db 0
path2:     times 80 db 0
