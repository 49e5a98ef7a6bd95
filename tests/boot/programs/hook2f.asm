; HOOK2F.COM: a resident program that hooks INT 2Fh after whatever is there and passes every
; call on, as a later TSR does; it keeps its PSP and a few bytes.
        org     100h

        jmp     start

handler:
        jmp     far [cs:previous]
previous:
        dd      0

start:
        mov     ax, 352Fh
        int     21h
        mov     [previous], bx
        mov     [previous + 2], es
        mov     ax, 252Fh
        mov     dx, handler
        int     21h
        mov     dx, (start - $$ + 100h + 15) / 16
        mov     ax, 3100h
        int     21h
