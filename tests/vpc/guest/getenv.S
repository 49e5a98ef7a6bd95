# Asks the host ROM service at F000:4000 for the variable named by its command tail. Prints the
# value, or "refused"; ends with BX, or 99 when the service did not keep DS or SP.
        .code16
        .text
        .globl _start
_start:
        cld
        mov     $0x82, %si
        mov     $name, %di
1:      lodsb
        cmp     $0x0D, %al
        je      2f
        stosb
        jmp     1b
2:      movb    $0, (%di)
        movb    $0, value
        mov     %sp, %bp
        mov     $name, %si
        mov     $value, %di
        mov     $0x011E, %ax
        mov     $1, %bx
        lcall   $0xF000, $0x4000
        cmp     %sp, %bp
        jne     bad
        mov     %ds, %ax
        mov     %cs, %cx
        cmp     %ax, %cx
        jne     bad
        push    %bx
        test    %bx, %bx
        jnz     refused
        mov     $value, %si
3:      lodsb
        test    %al, %al
        jz      4f
        mov     %al, %dl
        mov     $0x02, %ah
        int     $0x21
        jmp     3b
refused:
        mov     $refused_text, %dx
        mov     $0x09, %ah
        int     $0x21
4:      pop     %ax
        mov     $0x4C, %ah
        int     $0x21
bad:    mov     $0x4C63, %ax
        int     $0x21
refused_text:
        .ascii  "refused$"
name:   .space  130
value:  .space  82
guard:  .ascii  "GUARD"
