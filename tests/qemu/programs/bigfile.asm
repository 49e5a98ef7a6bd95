; BIGFILE.COM T: prints the time, so that two runs time the command between them.
; BIGFILE.COM W|R NAME: writes NAME with BIG_BLOCKS blocks of 4096 bytes and one of BIG_TAIL
; bytes (1 MiB and 123 bytes), byte i being i mod 251, or reads NAME back and checks every byte
; against that pattern and the size. Prints each failing call and, at the end, the time its
; reads or writes took (without its own filling and checking of the buffer, which in QEMU took
; longer than the transfer over a shared window). A prime period shows a block written at the
; wrong place.
;
; A time is "ticks=TTTT.FFFF": the BIOS tick count's low word (18.2 a second) and the 65536ths
; of a tick gone since, from the PIT's channel 0, which the program puts in mode 2 (a count
; falling by one) at the same rate if the BIOS left it in mode 3 (a count falling by two, twice
; a tick). A 1 MiB transfer over a shared window takes a few ticks only.
;
; The buffer begins on a 4 KiB page of its own: QEMU takes every store into a page that holds
; code it has run through its self-modifying-code path. (Measured over the shared window: its DOS
; calls took the same time with the buffer right after the code.)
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
        mov     [name], dx

        mov     cx, cs                  ; the buffer's offset: the first 4 KiB page after the code
        shl     cx, 4                   ; (linear addresses modulo 64 KiB)
        mov     ax, buffer_area + 4095
        add     ax, cx
        and     ax, 0F000h
        sub     ax, cx
        mov     [buffer], ax

        call    pit_mode2
        call    now
        mov     [start_time], ax
        mov     [start_time + 2], dx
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
        mov     dx, [name]
        int     21h
        report  "create"
        jc      failed
        mov     [handle], ax
        mov     word [blocks], BIG_BLOCKS
.block: mov     cx, BLOCK
        cmp     word [blocks], 0
        jne     .fill
        mov     cx, BIG_TAIL
.fill:  mov     di, [buffer]
        push    cx
.byte:  call    next_byte
        stosb
        loop    .byte
        pop     cx
        mov     ah, 40h
        mov     bx, [handle]
        mov     dx, [buffer]
        call    timed_dos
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
        mov     dx, [name]
        int     21h
        report  "open"
        jc      failed
        mov     [handle], ax
.block: mov     ah, 3Fh
        mov     bx, [handle]
        mov     cx, BLOCK
        mov     dx, [buffer]
        call    timed_dos
        jnc     .got
        report  "read"
        jmp     failed
.got:   test    ax, ax
        jz      .end
        mov     cx, ax
        add     [size], ax
        adc     word [size + 2], 0
        mov     si, [buffer]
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
        mov     ax, [io_time]
        mov     dx, [io_time + 2]
        call    print_time
        mov     ax, 4C00h
        int     21h

tell_ticks:
        mov     ax, [start_time]
        mov     dx, [start_time + 2]
        call    print_time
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

; Channel 0 to mode 2 (binary, count 65536: the BIOS's rate), unless it is in mode 2 already:
; setting it restarts the count, which loses the part of a tick gone.
pit_mode2:
        cli
        mov     al, 0E2h                ; read back: channel 0's status
        out     43h, al
        in      al, 40h
        sti
        and     al, 3Fh                 ; access both bytes, mode 2, binary
        cmp     al, 34h
        je      .done
        mov     al, 34h
        out     43h, al
        xor     al, al
        out     40h, al
        out     40h, al
.done:  ret

; The time in DX:AX: the tick count's low word (0040:006C) and the 65536ths of a tick since it
; changed (65536 less channel 0's count). QEMU counts the PIT from its clock but raises its
; interrupt a little later, so for a while after the count wraps the tick count is one behind:
; read in the first SETTLE 65536ths of a tick, the tick count is taken once that time is over.
SETTLE      equ 2000h                   ; about 6.9 ms
now:
        push    es
        push    bx
        mov     ax, 40h
        mov     es, ax
.again: mov     dx, [es:6Ch]
        call    count
        cmp     dx, [es:6Ch]
        jne     .again
        cmp     bx, SETTLE
        jae     .done
        call    settle
        mov     dx, [es:6Ch]
.done:  mov     ax, bx
        pop     bx
        pop     es
        ret

; Waits until SETTLE 65536ths of the tick have gone (interrupts enabled).
settle:
        push    bx
        sti
.wait:  call    count
        cmp     bx, SETTLE
        jb      .wait
        pop     bx
        ret

; The 65536ths of the current tick gone, in BX.
count:
        push    ax
        xor     al, al                  ; latch channel 0's count
        out     43h, al
        in      al, 40h
        mov     bl, al
        in      al, 40h
        mov     bh, al
        neg     bx
        pop     ax
        ret

; INT 21h with the caller's registers; the time it took added to io_time.
timed_dos:
        push    ax
        push    dx
        call    settle                  ; so that the first reading need not wait
        call    now
        mov     [call_start], ax
        mov     [call_start + 2], dx
        pop     dx
        pop     ax
        int     21h
        pushf
        push    ax
        push    dx
        call    now
        sub     ax, [call_start]
        sbb     dx, [call_start + 2]
        add     [io_time], ax
        adc     [io_time + 2], dx
        pop     dx
        pop     ax
        popf
        ret

; Prints "ticks=DX.AX" and a line end.
print_time:
        push    si
        push    ax
        mov     si, ticks_text
        call    print
        mov     ax, dx
        call    print_hex
        mov     dl, '.'
        mov     ah, 02h
        int     21h
        pop     ax
        call    print_hex
        call    newline
        pop     si
        ret

        report_texts
ticks_text:  db "ticks=", 0
mode:        db 0
counter:     db 0
handle:      dw 0
blocks:      dw 0
name:        dw 0
buffer:      dw 0
start_time:  dd 0
call_start:  dd 0
io_time:     dd 0
size:        dd 0
buffer_area:
