# Shrinks its memory to 64 KiB, then runs the program its command tail names (" D:\X.COM rest":
# the rest, from its blank, is the child's tail) with INT 21h AX=4B00h, its own FCBs and a copy
# of its environment. Shows AX of 4Dh, then of a second 4Dh, to INT 61h and ends with the
# child's return code; E0h + the error code when 4Ah or 4Bh fails.
        .code16
        .text
        .globl _start
_start:
        mov     $0x4A00, %ax
        mov     $0x1000, %bx
        int     $0x21
        jc      fail
        mov     $0x81, %si
1:      cmpb    $' ', (%si)
        jne     2f
        inc     %si
        jmp     1b
2:      mov     $path, %di
3:      mov     (%si), %al
        cmp     $' ', %al
        je      4f
        cmp     $0x0D, %al
        je      4f
        mov     %al, (%di)
        inc     %si
        inc     %di
        jmp     3b
4:      movb    $0, (%di)
        mov     $ctail + 1, %di
        xor     %cx, %cx
5:      mov     (%si), %al
        mov     %al, (%di)
        cmp     $0x0D, %al
        je      6f
        inc     %si
        inc     %di
        inc     %cx
        jmp     5b
6:      mov     %cl, ctail
        mov     %cs, %ax
        mov     %ax, block + 4
        mov     %ax, block + 8
        mov     %ax, block + 12
        mov     $0x4B00, %ax
        mov     $path, %dx
        mov     $block, %bx
        int     $0x21
        jc      fail
        mov     $0x4D00, %ax
        int     $0x21
        push    %ax
        int     $0x61
        mov     $0x4D00, %ax
        int     $0x21
        int     $0x61
        pop     %ax
        mov     $0x4C, %ah
        int     $0x21
fail:   or      $0xE0, %al
        mov     $0x4C, %ah
        int     $0x21
block:  .word   0                       # the environment: a copy of ours
        .word   ctail, 0
        .word   0x5C, 0
        .word   0x6C, 0
path:   .space  80
ctail:  .space  130
