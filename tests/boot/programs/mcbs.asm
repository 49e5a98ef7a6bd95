; MCBS.COM: the chain of memory control blocks from the list of lists (INT 21h AH=52h, the word
; before ES:BX), a line per block: its segment, its owner (0: free) and its size in paragraphs,
; in hexadecimal, and for a program's own block (owned by the PSP right after it) the name that
; DOS 4.0 and later keep in it. Upper memory blocks linked into the chain follow.
        org     100h

        jmp     start
%include "report.inc"

start:
        mov     ah, 52h
        int     21h
        mov     ax, [es:bx - 2]
.block: mov     es, ax
        call    print_hex
        call    space
        mov     ax, [es:1]
        call    print_hex
        call    space
        mov     ax, [es:3]
        call    print_hex
        mov     ax, es
        inc     ax
        cmp     ax, [es:1]
        jne     .named
        call    space
        mov     cx, 8
        mov     di, 8
.char:  mov     dl, [es:di]
        cmp     dl, ' '
        jbe     .named
        mov     ah, 02h
        int     21h
        inc     di
        loop    .char
.named: call    newline
        cmp     byte [es:0], 'Z'
        je      .done
        mov     ax, es
        add     ax, [es:3]
        inc     ax
        jmp     .block
.done:  mov     ax, 4C00h
        int     21h

space:  push    ax
        push    dx
        mov     dl, ' '
        mov     ah, 02h
        int     21h
        pop     dx
        pop     ax
        ret

report_texts
