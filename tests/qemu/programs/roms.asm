; ROMS.COM: prints every option ROM of the upper memory area from C0000h to EFFFFh, a line
; "rom SSSS paragraphs NNNN" each: a 55AAh header at a 2 KiB boundary and its size byte (in
; 512-byte blocks). For the tests that check where BRIDGE -M put the window.
        org     100h

        jmp     start
%include "report.inc"

start:  mov     bx, 0C000h
.next:  mov     es, bx
        cmp     word [es:0], 0AA55h
        jne     .skip
        xor     ax, ax
        mov     al, [es:2]
        shl     ax, 5                   ; 512-byte blocks to paragraphs
        jz      .skip
        mov     si, rom_text
        call    print
        mov     ax, bx
        call    print_hex
        mov     si, size_text
        call    print
        mov     al, [es:2]
        xor     ah, ah
        shl     ax, 5
        call    print_hex
        call    newline
.skip:  add     bx, 80h                 ; 2 KiB
        cmp     bx, 0F000h
        jb      .next
        mov     ax, 4C00h
        int     21h

        report_texts
rom_text:   db "rom ", 0
size_text:  db " paragraphs ", 0
