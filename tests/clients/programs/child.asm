; CHILD.EXE: an MZ program written by hand, which the parent EXEC.COM starts with INT 21h 4Bh.
; Its data segment comes from a relocation and its stack from SS:SP and the minimum
; allocation, as a linker lays out an .EXE. It prints its command tail, the first FCB DOS
; copied into its PSP, its environment's first string and its own path after the environment,
; looks at the PSP's parent and handle table fields, writes a line to the handle it inherited
; (5) and ends with return code 42.

        section header start=0 vstart=0
header_begin:
        db      "MZ"
        dw      file_size % 512         ; bytes in the last 512-byte page
        dw      (file_size + 511) / 512 ; pages
        dw      1                       ; relocations
        dw      header_paras
        dw      stack_paras             ; minimum allocation: the stack, past the image
        dw      0FFFFh                  ; maximum allocation
        dw      image_paras             ; SS, relative to the load segment
        dw      stack_paras * 16        ; SP
        dw      0                       ; checksum
        dw      start                   ; IP
        dw      0                       ; CS, relative
        dw      relocations             ; offset of the relocation table
        dw      0                       ; overlay
relocations:
        dw      data_fixup + 1, 0       ; the word after MOV AX's opcode, in the code segment
        align   16, db 0
header_end:

        section code follows=header vstart=0
code_begin:
%include "report.inc"

start:
        mov     bx, ds                  ; the PSP
data_fixup:
        mov     ax, data_paras          ; + the load segment: the data segment
        mov     ds, ax
        mov     es, bx
        mov     [psp], bx

        mov     si, tail_text
        call    print
        mov     cl, [es:80h]
        xor     ch, ch
        mov     si, 81h
.tail:  jcxz    .tailed
        mov     dl, [es:si]
        mov     ah, 02h
        int     21h
        inc     si
        dec     cx
        jmp     .tail
.tailed:
        mov     dl, ']'
        mov     ah, 02h
        int     21h
        call    newline

        mov     al, [es:5Ch]
        xor     ah, ah
        value   "FCB drive", ax
        mov     si, fcb_text
        call    print
        push    ds
        push    es
        pop     ds
        mov     si, 5Dh
        mov     cx, 11
.name:  lodsb
        mov     dl, al
        mov     ah, 02h
        int     21h
        loop    .name
        pop     ds
        mov     dl, ']'
        mov     ah, 02h
        int     21h
        call    newline

        ; The environment: its first string, then past the empty string and the count, the path.
        mov     ax, [es:2Ch]
        mov     es, ax
        xor     di, di
        mov     si, env_text
        call    print
        call    print_es
        call    newline
.skip:  cmp     byte [es:di], 0
        je      .strings_end
        call    skip_es
        jmp     .skip
.strings_end:
        inc     di                      ; the empty string
        value   "strings after it", [es:di]
        add     di, 2
        mov     si, path_text
        call    print
        call    print_es
        call    newline

        ; PSP fields: the parent's PSP begins with INT 20h; 20 handles at PSP:18h.
        mov     es, [psp]
        mov     ax, [es:16h]
        mov     si, parent_bad
        cmp     ax, [psp]
        je      .parent
        mov     es, ax
        cmp     word [es:0], 20CDh
        jne     .parent
        mov     si, parent_ok
.parent:
        call    print
        mov     es, [psp]
        value   "handle count", [es:32h]
        mov     si, table_bad
        cmp     word [es:34h], 18h
        jne     .table
        mov     ax, es
        cmp     [es:36h], ax
        jne     .table
        mov     si, table_ok
.table: call    print

        mov     ah, 40h
        mov     bx, 5
        mov     cx, child_line_len
        mov     dx, child_line
        int     21h
        report  "write to the inherited handle"
        mov     ax, 4C2Ah
        int     21h

; Prints the ASCIIZ string at ES:DI; DI ends past its zero.
print_es:
        mov     dl, [es:di]
        inc     di
        test    dl, dl
        jz      .done
        mov     ah, 02h
        int     21h
        jmp     print_es
.done:  ret

skip_es:
        inc     di
        cmp     byte [es:di - 1], 0
        jne     skip_es
        ret

        align   16, db 0
code_end:

        section data follows=code align=16 vstart=0
data_begin:
            report_texts
psp:        dw  0
tail_text:  db  "child tail [", 0
fcb_text:   db  "FCB name [", 0
env_text:   db  "first string ", 0
path_text:  db  "path ", 0
parent_ok:  db  "parent PSP: ok", 13, 10, 0
parent_bad: db  "parent PSP: wrong", 13, 10, 0
table_ok:   db  "handle table at PSP:18h", 13, 10, 0
table_bad:  db  "handle table elsewhere", 13, 10, 0
child_line: db  "child", 13, 10
child_line_len equ $ - child_line
        align   16, db 0
data_end:

header_paras equ (header_end - header_begin) / 16
code_size    equ code_end - code_begin
data_size    equ data_end - data_begin
data_paras   equ code_size / 16
image_paras  equ (code_size + data_size) / 16
file_size    equ header_paras * 16 + code_size + data_size
stack_paras  equ 20h
