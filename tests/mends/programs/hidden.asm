; HIDDEN.COM d: : ATTRIB +H as DOS's ATTRIB does it (4301h with the attribute byte) hides
; HIDE.TXT from a search of attribute 0, 4300h shows the bit, the directory bit is refused; a
; file created hidden (3Ch with CX = 2) is hidden from its create on. The search lists what it
; finds, so the test sees SHOW.TXT there and neither hidden file.
        org     100h

        jmp     start
%include "report.inc"
%include "drive.inc"

start:
        mov     si, paths
        call    set_drive
        jc      usage
        mov     ax, 4301h
        mov     cx, 22h
        mov     dx, hide
        int     21h
        report  "set HIDE.TXT hidden"
        mov     ax, 4300h
        int     21h
        report  "attributes of HIDE.TXT"
        value   "attributes", cx
        mov     ax, 4301h
        mov     cx, 30h
        mov     dx, show
        int     21h
        report  "set the directory bit on SHOW.TXT"

        mov     ah, 3Ch
        mov     cx, 2
        mov     dx, made
        int     21h
        report  "create MADE.TXT hidden"
        jc      .list
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
        mov     ax, 4300h
        mov     dx, made
        int     21h
        report  "attributes of MADE.TXT"
        value   "attributes", cx

.list:  mov     ah, 1Ah
        mov     dx, dta
        int     21h
        mov     si, found
        call    print
        mov     ah, 4Eh
        xor     cx, cx
        mov     dx, all
        int     21h
.next:  jc      .done
        mov     si, dta + 1Eh
        call    print
        mov     si, blank
        call    print
        mov     ah, 4Fh
        int     21h
        jmp     .next
.done:  call    newline
        mov     ax, 4C00h
        int     21h
usage:  mov     ax, 4C01h
        int     21h

hide:      db   "?:\HIDE.TXT", 0
show:      db   "?:\SHOW.TXT", 0
made:      db   "?:\MADE.TXT", 0
all:       db   "?:\*.TXT", 0
paths:     dw   hide, show, made, all, 0
found:     db   "attribute 0 finds: ", 0
blank:     db   " ", 0
           report_texts
dta:       times 128 db 0
