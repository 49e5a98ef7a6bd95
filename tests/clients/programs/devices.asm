; DEVICES.COM: device names on drive D: and the IOCTL answers programs ask before they treat a
; handle as a file: NUL and CON with and without an extension in a directory of D: open the
; device, not a host file; 4400h tells devices from files of a network drive, 4409h calls D:
; remote; 5F02h lists D: among the redirections.
; The drive the program works on (a letter); the oracle tests build it for the kernel's own
; drive too.
%ifndef DRIVE
%define DRIVE 'D'
%endif

        org     100h

        jmp     start
%include "report.inc"

start:
        mov     ah, 39h
        mov     dx, dev_dir
        int     21h
        report  "mkdir D:\DEV"

        mov     si, names
.names: cmp     byte [si], 0
        je      .named
        mov     dx, si
        call    print
        mov     ax, 3D02h
        int     21h
        report  ""
        jc      .next
        mov     bx, ax
        mov     ax, 4400h
        int     21h
        value   "  device information", dx
        mov     ah, 40h
        mov     cx, 2
        mov     dx, crlf
        int     21h
        report  "  write"
        value   "  written", ax
        mov     ah, 3Eh
        int     21h
.next:  jmp     .names                  ; print left SI past the name
.named:

        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, file_name
        int     21h
        report  "create D:\DEV\FILE.TXT"
        mov     bx, ax
        mov     ax, 4400h
        int     21h
        report  "4400h of the file"
        value   "  device information", dx
        mov     ah, 3Eh
        int     21h

        mov     ax, 4409h
        mov     bl, DRIVE - 'A' + 1
        int     21h
        report  "4409h of D:"
        and     dx, 1000h
        value   "  remote bit", dx

        mov     ax, 5F02h
        xor     bx, bx
        mov     si, local
        mov     di, remote
        int     21h
        report  "5F02h entry 0"
        xor     bh, bh
        value   "  device type", bx
        call    print                   ; SI: the local name
        call    newline
        mov     si, remote
        call    print
        call    newline

        mov     ax, 4C00h
        int     21h

dev_dir:   db   DRIVE, ":\DEV", 0
file_name: db   DRIVE, ":\DEV\FILE.TXT", 0
names:     db   DRIVE, ":\DEV\NUL", 0
           db   DRIVE, ":\DEV\NUL.TXT", 0
           db   DRIVE, ":NUL", 0
           db   DRIVE, ":\DEV\CON.DAT", 0
           db   0
           report_texts
local:     times 16 db 0
remote:    times 128 db 0
