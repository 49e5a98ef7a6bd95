; REMOTE.COM: what the kernel says of the boot drive A: and of D: when asked whether a drive is
; remote (INT 21h AX=4409h: DX bit 12 set for a network drive) and whether it is removable
; (AX=4408h, a call for a local drive's driver, which a network drive refuses).
        org     100h

        jmp     start
%include "report.inc"

start:
        mov     ax, 4409h
        mov     bl, 1                   ; A:
        int     21h
        report  "4409h on A"
        value   "A: attributes", dx
        mov     ax, 4409h
        mov     bl, 4                   ; D:
        int     21h
        report  "4409h on D"
        value   "D: attributes", dx
        mov     ax, 4408h
        mov     bl, 4
        int     21h
        report  "4408h on D"
        mov     ax, 4C00h
        int     21h

report_texts
