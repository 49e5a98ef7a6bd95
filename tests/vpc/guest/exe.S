# An .EXE with its own MZ header: one relocation, the stack in the minimum allocation beyond the
# image. Shows its entry registers to INT 61h, then (AX = 6101h) BX = the relocated word, prints
# a line and ends with code 42.
        .code16
        .text
        .globl _start
_start:
        .ascii  "MZ"
        .word   (image_end - _start) % 512     # bytes in the last page
        .word   (image_end - _start + 511) / 512
        .word   1                              # relocations
        .word   (code - _start) / 16           # header paragraphs
        .word   0x0040                         # minimum extra paragraphs: the stack
        .word   0xFFFF                         # maximum
        .word   (image_end - code) / 16        # SS, relative to the load segment
        .word   0x0200                         # SP
        .word   0                              # checksum
        .word   entry - code                   # IP
        .word   0                              # CS
        .word   relocs - _start
        .word   0                              # overlay
relocs: .word   fixup - code, 0
        .balign 16
code:
        .word   0x1111                         # code does not start at IP 0
entry:
        int     $0x61
        mov     %cs:(fixup - code), %bx
        mov     $0x6101, %ax
        int     $0x61
        push    %cs
        pop     %ds
        mov     $(message - code), %dx
        mov     $0x09, %ah
        int     $0x21
        mov     $0x4C2A, %ax
        int     $0x21
fixup:  .word   0                              # segment 0 of the image: the load segment after relocation
message: .ascii "EXE here\r\n$"
        .balign 16
image_end:
