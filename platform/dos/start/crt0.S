// Start-up of a plain .COM program (hostdisk and the test programs): DOS enters at 100h with
// CS = DS = ES = SS = the PSP segment.
        .code16
        .section .text.start,"ax"
        .globl  _start
_start:
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %es, prog_psp_seg       // ES at entry is the PSP segment
        movw    %ax, %es
        // The stack goes at the top of the 64 KiB segment, or lower when DOS gave the program
        // less (PSP offset 2 holds the segment just past its memory). ESP is loaded whole:
        // -m16 code addresses the stack through ESP, so its high word must be zero.
        movw    2, %bx
        subw    %ax, %bx
        movl    $0xFFFC, %ecx
        cmpw    $0x1000, %bx
        jae     1f
        movzwl  %bx, %ecx
        shll    $4, %ecx
        subl    $4, %ecx
1:      movw    %ax, %ss
        movl    %ecx, %esp
        cld
        calll   _Z12program_mainv
        movw    $0x4C00, %ax            // program_main returned: exit with code 0
        int     $0x21
