; FILEOPS.COM: what DOS programs do with files and directories on drive D:, one call at a time:
; directories, create, dup, truncation, dates, attributes (read-only, hidden), rename, delete,
; a find first/next walk, disk space, sharing modes and DOS's errors. Each call prints its
; outcome (report.inc); the test compares the transcript and then the host directory.
; The drive the program works on (a letter); the oracle tests build it for the kernel's own
; drive too.
%ifndef DRIVE
%define DRIVE 'D'
%endif

        org     100h

        jmp     start
%include "report.inc"

start:
        ; A sharing violation fails the call instead of asking Abort, Retry, Fail?
        mov     ax, 2524h
        mov     dx, fail_critical
        int     21h

        mov     ah, 39h
        mov     dx, work
        int     21h
        report  "mkdir D:\WORK"
        mov     ah, 39h
        int     21h
        report  "mkdir again"
        mov     ah, 3Bh
        int     21h
        report  "chdir D:\WORK"
        mov     ah, 47h
        mov     dl, DRIVE - 'A' + 1
        mov     si, buffer
        int     21h
        report  "getcwd D:"
        call    print
        call    newline

        ; Relative to D:'s current directory from here on.
        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, a_txt
        int     21h
        report  "create D:A.TXT"
        value   "handle", ax
        mov     bx, ax
        mov     ah, 40h
        mov     cx, 5
        mov     dx, hello
        int     21h
        report  "write 5"
        mov     ah, 45h
        int     21h
        report  "dup"
        value   "duplicate", ax
        mov     di, ax                  ; the duplicate shares the position
        push    bx
        mov     bx, di
        mov     ah, 40h
        mov     cx, 6
        mov     dx, world
        int     21h
        report  "write 6 through the duplicate"
        mov     ah, 3Eh
        int     21h
        report  "close the duplicate"
        pop     bx
        mov     ax, 4201h
        xor     cx, cx
        xor     dx, dx
        int     21h
        report  "position of the first"
        value   "position", ax
        mov     ax, 4200h               ; back to 5, then a write of no bytes cuts the file there
        mov     dx, 5
        int     21h
        mov     ah, 40h
        xor     cx, cx
        int     21h
        report  "truncate at 5"
        mov     ax, 4202h
        xor     dx, dx
        int     21h
        report  "size"
        value   "size", ax
        mov     ax, 5701h               ; 15 March 1994, 10:30:00
        mov     cx, (10 << 11) | (30 << 5)
        mov     dx, ((1994 - 1980) << 9) | (3 << 5) | 15
        int     21h
        report  "set date"
        mov     ah, 3Eh
        int     21h
        report  "close"
        mov     ax, 3D00h
        mov     dx, a_txt
        int     21h
        mov     bx, ax
        mov     ax, 5700h
        int     21h
        report  "get date"
        value   "time", cx
        value   "date", dx
        mov     ah, 3Eh
        int     21h

        ; Attributes: read-only refuses writes and deletion.
        mov     ax, 4301h
        mov     cx, 21h
        mov     dx, a_txt
        int     21h
        report  "set read-only"
        mov     ax, 4300h
        int     21h
        report  "get attributes"
        value   "attributes", cx
        mov     ax, 3D01h
        int     21h
        report  "open read-only file for writing"
        mov     ah, 41h
        int     21h
        report  "delete read-only file"
        mov     ax, 4301h
        mov     cx, 20h
        int     21h
        report  "clear read-only"

        ; Rename.
        mov     ah, 56h
        mov     dx, a_txt
        mov     di, b_txt
        int     21h
        report  "rename A.TXT B.TXT"
        mov     ah, 56h
        int     21h
        report  "rename missing"
        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, c_txt
        int     21h
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
        mov     ah, 56h
        mov     dx, c_txt
        mov     di, b_txt
        int     21h
        report  "rename onto an existing file"
        mov     ah, 39h
        mov     dx, sub
        int     21h
        report  "mkdir D:SUB"

        ; The directory walk: every entry of D:\WORK with directories, as DOS's DTA shows it.
        mov     ah, 1Ah
        mov     dx, dta
        int     21h
        mov     ah, 4Eh
        mov     cx, 10h
        mov     dx, all
        int     21h
        report  "find first"
.walk:  jc      .walked
        mov     si, dta + 1Eh
        call    print
        mov     al, [dta + 15h]
        xor     ah, ah
        value   " attributes", ax
        mov     ah, 4Fh
        int     21h
        jmp     .walk
.walked:
        report  "find next at the end"

        ; Hidden: kept by the host, and left out of a search without the hidden bit.
        mov     ax, 4301h
        mov     cx, 22h
        mov     dx, c_txt
        int     21h
        report  "set C.TXT hidden"
        mov     ax, 4300h
        int     21h
        value   "attributes", cx
        mov     ax, 4301h
        mov     cx, 10h
        int     21h
        report  "set the directory bit"
        xor     cx, cx
        call    names
        mov     cx, 02h
        call    names

        ; Sharing: a deny-write open lets readers in and keeps writers out.
        mov     ax, 3D20h               ; read, deny write
        mov     dx, b_txt
        int     21h
        report  "open deny write"
        mov     bx, ax
        mov     ax, 3D40h               ; read, deny none
        int     21h
        report  "second open for reading"
        push    ax
        mov     ax, 3D41h               ; write, deny none
        int     21h
        report  "second open for writing"
        mov     ah, 3Eh
        int     21h
        pop     bx
        mov     ah, 3Eh
        int     21h

        ; Disk space: the figures are the host's; DOS says FFFFh for a drive it does not know.
        mov     ah, 36h
        mov     dl, DRIVE - 'A' + 1
        int     21h
        cmp     ax, 0FFFFh
        mov     si, space_ok
        jne     .space
        mov     si, space_bad
.space: call    print
        mov     ah, 36h
        mov     dl, 26
        int     21h
        value   "disk space of Z: AX", ax

        ; DOS's errors.
        mov     ax, 3D00h
        mov     dx, missing
        int     21h
        report  "open missing file"
        mov     ax, 3D00h
        mov     dx, no_path
        int     21h
        report  "open in a missing directory"
        mov     ah, 3Bh
        mov     dx, no_dir
        int     21h
        report  "chdir missing"
        mov     ah, 3Ah
        mov     dx, work
        int     21h
        report  "rmdir the current directory"
        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, in_sub
        int     21h
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
        mov     ah, 3Ah
        mov     dx, sub
        int     21h
        report  "rmdir not empty"
        mov     ah, 41h
        mov     dx, in_sub
        int     21h
        mov     ah, 3Ah
        mov     dx, sub
        int     21h
        report  "rmdir D:SUB"
        mov     ah, 41h
        mov     dx, c_txt
        int     21h
        report  "delete C.TXT"
        mov     ah, 41h
        int     21h
        report  "delete it again"
        mov     ah, 3Eh
        mov     bx, 19
        int     21h
        report  "close a handle not open"

        mov     ax, 4C00h
        int     21h

; Prints the names a search of D:*.* with the attributes in CX finds, on one line.
names:
        mov     ah, 4Eh
        mov     dx, all
        int     21h
        pushf                           ; the outcome, past the printing
        mov     si, search_text
        call    print
        mov     ax, cx
        call    print_hex
        mov     dl, ':'
        mov     ah, 02h
        int     21h
        popf
.next:  jc      .done
        mov     dl, ' '
        mov     ah, 02h
        int     21h
        mov     si, dta + 1Eh
        call    print
        mov     ah, 4Fh
        int     21h
        jmp     .next
.done:  call    newline
        ret

fail_critical:
        mov     al, 3
        iret

work:      db   DRIVE, ":\WORK", 0
sub:       db   DRIVE, ":SUB", 0
in_sub:    db   DRIVE, ":SUB\X", 0
a_txt:     db   DRIVE, ":A.TXT", 0
b_txt:     db   DRIVE, ":B.TXT", 0
c_txt:     db   DRIVE, ":C.TXT", 0
all:       db   DRIVE, ":\WORK\*.*", 0
missing:   db   DRIVE, ":\NOSUCH.TXT", 0
no_path:   db   DRIVE, ":\NODIR\X.TXT", 0
no_dir:    db   DRIVE, ":\NODIR", 0
hello:     db   "hello"
world:     db   " world"
search_text: db "search with attributes ", 0
space_ok:  db   "disk space of D: known", 13, 10, 0
space_bad: db   "disk space of D: FFFF", 13, 10, 0
           report_texts
buffer:    times 64 db 0
dta:       times 128 db 0
