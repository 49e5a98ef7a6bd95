; LFN.COM [X]: the long-name functions (INT 21h AH=71h) on drive X: (D: without one), with their
; errors: the volume information, the long create and open with each action, a name too long, a
; missing path, a long search to its end, and the functions each in turn. Every call's outcome
; is one line. The same program on a kernel's own drive with DOSLFN is the oracle for D:.
        org     100h

        jmp     start
%include "report.inc"

; AX=716Ch of the name at DS:SI with the mode in BX, the action in DX; reports and closes.
%macro long_open 3
        mov     ax, 716Ch
        mov     bx, 2
        xor     cx, cx
        mov     dx, %2
        mov     si, %1
        int     21h
        report  %3
        jc      %%shut
        value   "  action", cx
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
%%shut:
%endmacro

start:
        mov     si, 81h                 ; the drive letter of the command tail, if any
.blank: lodsb
        cmp     al, ' '
        je      .blank
        and     al, 0DFh
        cmp     al, 'A'
        jb      .patch
        cmp     al, 'Z'
        ja      .patch
        mov     [letter], al
.patch: mov     al, [letter]
        mov     si, paths
.next:  mov     bx, [si]
        test    bx, bx
        jz      .patched
        mov     [bx], al
        add     si, 2
        jmp     .next
.patched:
        mov     ah, 0Eh                 ; the drive the current one: the relative names are on it
        mov     dl, [letter]
        sub     dl, 'A'
        int     21h
        mov     ax, 71A0h
        mov     dx, root
        mov     di, fs_name
        mov     cx, 32
        int     21h
        report  "71A0 D:\"
        value   "  flags", bx
        value   "  name max", cx
        value   "  path max", dx

        ; Created with the replace-or-create action, then written through DOS's handle.
        mov     ax, 716Ch
        mov     bx, 2
        xor     cx, cx
        mov     dx, 12h
        mov     si, long_name
        int     21h
        report  "716C create"
        value   "  action", cx
        mov     bx, ax
        mov     ah, 40h
        mov     cx, hello_len
        mov     dx, hello
        int     21h
        report  "  write"
        mov     ah, 3Eh
        int     21h

        long_open long_name, 01h, "716C open"
        long_open long_name, 10h, "716C create new, exists"
        long_open long_name, 12h, "716C replace"
        long_open long_name, 11h, "716C open or create"
        long_open new_name, 11h, "716C open or create, new"
        long_open missing_name, 01h, "716C open missing"
        long_open missing_dir, 11h, "716C missing directory"
        long_open too_long, 11h, "716C name too long"

        ; The long search: each name found, long and short, to its end.
        mov     ax, 714Eh
        mov     cx, 0010h
        mov     si, 1
        mov     dx, all_files
        mov     di, found
        int     21h
        report  "714E D:\*"
        jc      .searched
        mov     [handle], ax
.found: mov     si, found + 2Ch
        call    print
        mov     dl, '|'
        mov     ah, 02h
        int     21h
        mov     si, found + 130h
        call    print
        call    newline
        mov     ax, 714Fh
        mov     bx, [handle]
        mov     si, 1
        mov     di, found
        int     21h
        jnc     .found
        report  "714F"
        mov     ax, 71A1h
        mov     bx, [handle]
        int     21h
        report  "71A1"
.searched:
        mov     ax, 714Eh
        mov     cx, 0010h
        mov     si, 1
        mov     dx, no_match
        mov     di, found
        int     21h
        report  "714E no match"

        ; Directories: made, entered, listed by their long names, not removed while full.
        mov     ax, 7139h
        mov     dx, sub_dir
        int     21h
        report  "7139 mkdir"
        mov     ax, 7139h
        mov     dx, sub_dir
        int     21h
        report  "7139 mkdir again"
        long_open sub_file, 12h, "716C create in it"
        mov     ax, 713Bh
        mov     dx, sub_dir
        int     21h
        report  "713B chdir"
        mov     ax, 7147h
        mov     dl, [letter]
        sub     dl, 'A' - 1
        mov     si, found
        int     21h
        report  "7147 D:"
        mov     si, found
        call    print
        call    newline
        mov     cx, 0001h
        mov     si, sub_rel
        call    truename
        mov     cx, 8002h
        mov     si, found
        mov     di, found + 200h
        mov     ax, 7160h
        int     21h
        report  "7160 long of the short"
        mov     si, found + 200h
        call    print
        call    newline
        mov     cx, 0000h
        mov     si, dots
        call    truename
        mov     cx, 0002h
        mov     si, missing_rel
        call    truename
        mov     ax, 713Bh
        mov     dx, root
        int     21h
        report  "713B chdir back"
        mov     ax, 713Ah
        mov     dx, sub_dir
        int     21h
        report  "713A rmdir, not empty"

        ; Renames: to a long name, onto a wildcard, across drives.
        mov     ax, 7156h
        mov     dx, long_name
        mov     di, renamed
        int     21h
        report  "7156 rename"
        mov     ax, 7156h
        mov     dx, renamed
        mov     di, wild_txt
        int     21h
        report  "7156 rename to a wildcard"
        mov     ax, 7156h
        mov     dx, renamed
        mov     di, on_c
        int     21h
        report  "7156 rename to C:"

        ; Attributes and times.
        mov     ax, 7143h
        mov     bl, 0
        mov     dx, renamed
        int     21h
        report  "7143 get attributes"
        value   "  attributes", cx
        mov     ax, 7143h
        mov     bl, 1
        mov     cx, 21h
        mov     dx, renamed
        int     21h
        report  "7143 set read-only"
        mov     ax, 7143h
        mov     bl, 0
        mov     dx, renamed
        int     21h
        value   "  attributes", cx
        mov     ax, 7143h
        mov     bl, 1
        mov     cx, 20h
        mov     dx, renamed
        int     21h
        mov     ax, 7143h
        mov     bl, 3
        mov     cx, 6000h               ; 12:00:00
        mov     di, 5A21h               ; 2025-01-01
        mov     dx, renamed
        int     21h
        report  "7143 set write time"
        mov     ax, 7143h
        mov     bl, 4
        mov     dx, renamed
        int     21h
        report  "7143 get write time"
        value   "  time", cx
        value   "  date", di
        mov     ax, 7143h
        mov     bl, 2
        mov     dx, renamed
        int     21h
        report  "7143 size"
        value   "  size", ax
        mov     ax, 7143h
        mov     bl, 4
        mov     dx, missing_name
        int     21h
        report  "7143 missing"
        mov     ax, 7143h
        mov     bl, 9
        mov     dx, renamed
        int     21h
        report  "7143 BL=09h"

        ; A handle's information.
        mov     ax, 716Ch
        mov     bx, 0
        xor     cx, cx
        mov     dx, 1
        mov     si, renamed
        int     21h
        mov     bx, ax
        mov     ax, 71A6h
        mov     dx, found
        stc
        int     21h
        report  "71A6 handle"
        value   "  attributes", [found]
        value   "  size", [found + 24h]
        value   "  links", [found + 28h]
        mov     ah, 3Eh
        int     21h

        ; The short name a long one has or would get.
        mov     ax, 71A8h
        mov     si, renamed + 3
        mov     di, found
        mov     dx, 0100h
        int     21h
        report  "71A8 existing"
        mov     si, found
        call    print
        call    newline

        ; Deletes: one file, a pattern, one that is gone; then the empty directory goes.
        mov     ax, 7141h
        mov     si, 0
        mov     dx, renamed
        int     21h
        report  "7141 delete"
        mov     ax, 7141h
        mov     si, 0
        mov     dx, renamed
        int     21h
        report  "7141 delete again"
        mov     ax, 7141h
        mov     si, 1
        mov     cx, 0
        mov     dx, sub_pattern
        int     21h
        report  "7141 delete a pattern"
        mov     ax, 713Ah
        mov     dx, sub_dir
        int     21h
        report  "713A rmdir"

        ; Not this redirector's, answered by the kernel: the console's handle, a search handle
        ; of no search here, a function not served.
        mov     ax, 71A6h
        mov     bx, 0
        mov     dx, found
        stc
        int     21h
        report  "71A6 console"
        mov     ax, 71A1h
        mov     bx, 1
        int     21h
        report  "71A1 other handle"
        mov     ax, 71AAh
        mov     bx, 0
        int     21h
        report  "71AA"

        mov     ax, 4C00h
        int     21h

; AX=7160h with CX, DS:SI: reports, then prints the path at ES:DI.
truename:
        mov     di, found
        mov     ax, 7160h
        int     21h
        report  "7160"
        jc      .done
        push    si
        mov     si, found
        call    print
        call    newline
        pop     si
.done:  ret

root:           db      "D:\", 0
long_name:      db      "D:\A long file name.txt", 0
new_name:       db      "D:\Another long one.markdown", 0
missing_name:   db      "D:\No such file.txt", 0
missing_dir:    db      "D:\No such folder\x.txt", 0
too_long:       db      "D:\"
                times   300 db "n"
                db      0
all_files:      db      "D:\*", 0
no_match:       db      "D:\*.none", 0
sub_dir:        db      "D:\Sub Folder", 0
sub_file:       db      "D:\Sub Folder\another_long_name.markdown", 0
sub_rel:        db      "another_long_name.markdown", 0
sub_pattern:    db      "D:\Sub Folder\*.markdown", 0
missing_rel:    db      "nothing here", 0
dots:           db      "..\sub folder\.\x y", 0
renamed:        db      "D:\Renamed long name.txt", 0
wild_txt:       db      "D:\*.txt", 0
on_c:           db      "C:\Renamed long name.txt", 0
hello:          db      "hello"
hello_len       equ     $ - hello
; Every path that names the drive, its letter set at the start.
paths:          dw      root, long_name, new_name, missing_name, missing_dir, too_long, all_files
                dw      no_match, sub_dir, sub_file, sub_pattern, renamed, wild_txt, 0
letter:         db      'D'
report_texts
handle:         dw      0
fs_name:        times   32 db 0
found:          times   318 db 0
