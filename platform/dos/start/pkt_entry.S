// bridge's receiver entry for a DOS packet driver (platform.h, pkt_receiver): the driver calls it
// far from inside its interrupt, on its own stack, with its own DS and ES. The entry keeps every
// register but ES:DI's answer, moves to a small stack of its own in the image (the compiled code
// counts on SS = DS and on ESP's high word being zero), and calls pkt_upcall(AX, CX).
        .code16
        .section .pktdrv.text.entry,"ax"
        .globl  pkt_entry
pkt_entry:
        // Nothing goes on the driver's stack: SS is loaded through AX, kept in memory meanwhile.
        movw    %ss, %cs:pkt_caller_ss
        movl    %esp, %cs:pkt_caller_esp
        movw    %ax, %cs:pkt_caller_ax
        movw    %cs, %ax
        movw    %ax, %ss                // holds off interrupts for the next instruction
        movl    $pkt_stack_top, %esp
        movw    %cs:pkt_caller_ax, %ax
        pushl   %eax                    // each register, not PUSHAD: the static stack bound follows these
        pushl   %ecx
        pushl   %edx
        pushl   %ebx
        pushl   %ebp
        pushl   %esi
        pushl   %edi
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushw   %cs
        popw    %ds
        pushw   %cs
        popw    %es
        cld
        movzwl  %cx, %edx               // regparm: the first argument in EAX, the second in EDX
        movzwl  %ax, %eax
        subw    $4, %sp                 // the 36 bytes kept, then ESP on a 4-byte boundary at the call
        calll   pkt_upcall
        addw    $4, %sp
        movl    %eax, %cs:pkt_result
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popl    %edi
        popl    %esi
        popl    %ebp
        popl    %ebx
        popl    %edx
        popl    %ecx
        popl    %eax
        movw    %cs:pkt_caller_ss, %ss
        movl    %cs:pkt_caller_esp, %esp
        testw   %ax, %ax
        jnz     1f
        lesw    %cs:pkt_result, %di
1:      lretw

        .section .pktdrv.data.entry,"aw"
        .p2align 2
pkt_caller_esp: .long   0
pkt_result:     .long   0
pkt_caller_ss:  .word   0
pkt_caller_ax:  .word   0
        // The receiver's stack: the entry's 40 bytes and pkt_upcall's calls (measured with the
        // static bound, tests/resident).
pkt_stack:      .fill   192, 1, 0
pkt_stack_top:
