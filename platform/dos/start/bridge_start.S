// Start-up of the resident redirector. DOS enters at 100h with CS = DS = ES = SS = the PSP
// segment. Installation runs on the upper part of the own stack, the same stack that the served
// calls use later, so the high-water mark that the control interface reports includes it.
        .code16
        .section .text.start,"ax"
        .globl  _start
_start:
        jmp     bridge_start

        // Needed only once: it may lie in the part of the image that does not stay resident.
        .section .text.init.bridge_start,"ax"
bridge_start:
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %es, prog_psp_seg       // ES at entry is the PSP segment
        movw    %es, psp_seg
        movw    %ax, %es
        cli
        movw    %ax, %ss
        // The top of the own stack, on a 4-byte boundary. ESP is loaded whole: -m16 code
        // addresses the stack through ESP, so its high word must be zero.
        movl    own_stack_top, %esp
        andl    $0xFFFC, %esp
        sti
        cld
        movw    %sp, ev_own             // own_stack: SP, then SS
        movw    %ax, ev_own + 2
        movb    $0, ev_busy
        calll   _Z12program_mainv
        movw    $0x4C00, %ax            // program_main returned: exit with code 0
        int     $0x21
