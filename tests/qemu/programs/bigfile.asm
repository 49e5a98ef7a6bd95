; BIGFILE.COM T: prints the BIOS tick count, so that two runs time the command between them.
; BIGFILE.COM W|R NAME: writes NAME with BIG_BLOCKS blocks of 4096 bytes and one of BIG_TAIL
; bytes (1 MiB and 123 bytes), byte i being i mod 251, or reads NAME back and checks every byte
; against that pattern and the size. Prints each failing call and, at the end, the BIOS ticks
; (18.2 a second) the transfer took. A prime period shows a block written at the wrong place.
        org     100h

BIG_BLOCKS  equ 256
BIG_TAIL    equ 123
BLOCK       equ 4096

        jmp     start
%include "report.inc"

start:
        mov     si, 81h                 ; the command tail: mode letter, spaces, name
        call    skip_spaces
        lodsb
        and     al, 0DFh                ; upper case
        mov     [mode], al
        call    skip_spaces
        mov     dx, si                  ; the name ends at the first space or CR
.name:  lodsb
        cmp     al, ' '
        ja      .name
        mov     byte [si - 1], 0

        call    ticks
        mov     [start_ticks], ax
        cmp     byte [mode], 'W'
        je      write_file
        cmp     byte [mode], 'R'
        je      read_file
        cmp     byte [mode], 'T'
        je      tell_ticks
        mov     ax, 4C02h
        int     21h

write_file:
        mov     ah, 3Ch
        xor     cx, cx
        int     21h
        report  "create"
        jc      failed
        mov     [handle], ax
        mov     word [blocks], BIG_BLOCKS
.block: mov     cx, BLOCK
        cmp     word [blocks], 0
        jne     .fill
        mov     cx, BIG_TAIL
.fill:  mov     di, buffer
        push    cx
.byte:  call    next_byte
        stosb
        loop    .byte
        pop     cx
        mov     ah, 40h
        mov     bx, [handle]
        mov     dx, buffer
        int     21h
        jc      .bad
        cmp     ax, cx
        je      .next
        stc                             ; a short write: the disk is full
.bad:   report  "write"
        jmp     failed
.next:  sub     word [blocks], 1
        jnc     .block
        jmp     close_file

read_file:
        mov     ax, 3D00h
        int     21h
        report  "open"
        jc      failed
        mov     [handle], ax
.block: mov     ah, 3Fh
        mov     bx, [handle]
        mov     cx, BLOCK
        mov     dx, buffer
        int     21h
        jnc     .got
        report  "read"
        jmp     failed
.got:   test    ax, ax
        jz      .end
        mov     cx, ax
        add     [size], ax
        adc     word [size + 2], 0
        mov     si, buffer
.byte:  call    next_byte
        cmp     al, [si]
        jne     .wrong
        inc     si
        loop    .byte
        jmp     .block
.wrong: mov     ax, [size]              ; the offset: the size so far less the bytes unchecked
        mov     dx, [size + 2]
        sub     ax, cx
        sbb     dx, 0
        value   "mismatch at high", dx
        value   "mismatch at low", ax
        jmp     failed
.end:   value   "size high", [size + 2]
        value   "size low", [size]

close_file:
        mov     ah, 3Eh
        mov     bx, [handle]
        int     21h
        report  "close"
        jc      failed
        call    ticks
        sub     ax, [start_ticks]
        value   "ticks", ax
        mov     ax, 4C00h
        int     21h

tell_ticks:
        value   "ticks", [start_ticks]
        mov     ax, 4C00h
        int     21h

failed:
        mov     ax, 4C01h
        int     21h

; The pattern's next byte in AL: the byte counter mod 251.
next_byte:
        mov     al, [counter]
        inc     byte [counter]
        cmp     byte [counter], 251
        jb      .done
        mov     byte [counter], 0
.done:  ret

skip_spaces:
        cmp     byte [si], ' '
        jne     .done
        inc     si
        jmp     skip_spaces
.done:  ret

; The low word of the BIOS tick count (0040:006C) in AX.
ticks:
        push    es
        mov     ax, 40h
        mov     es, ax
        mov     ax, [es:6Ch]
        pop     es
        ret

        report_texts
mode:        db 0
counter:     db 0
handle:      dw 0
blocks:      dw 0
start_ticks: dw 0
size:        dd 0
buffer:
