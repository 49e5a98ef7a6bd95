// A program for tools/stack_bound.py with a known own-stack bound: from `entry`, 58 bytes, on
// the path entry > leaf_caller > shallow (a switch case). Each comment gives the depth after it.
        .code16
        .text
        .globl  entry
entry:
        pushf                           // on the caller's stack: not counted
        movw    %cs:own, %ss
        movzwl  %cs:own + 2, %esp       // the own stack's top: 0
        pushl   %eax                    // 4
        pushw   %ds                     // 6
        calll   leaf_caller             // leaf_caller runs from 10
        popw    %ds
        popl    %eax
        movw    %cs:caller, %ss
        movw    %cs:caller + 2, %sp
        popf
        iret

        .type   leaf_caller, @function
leaf_caller:
        pushl   %ebx                    // 14
        pushl   $1                      // 18: an argument the callee pops
        calll   popper                  // popper runs from 22 and returns to 14
        calll   *sink                   // deep or shallow (their addresses are taken), from 18
        subl    $8, %esp                // 22
        calll   on_dos_stack            // from 26
        addl    $8, %esp
        popl    %ebx
        retl
        .size   leaf_caller, . - leaf_caller

        .type   popper, @function
popper:
        pushw   %ax                     // 24
        popw    %ax
        retl    $4
        .size   popper, . - popper

        .type   deep, @function
deep:
        subl    $20, %esp               // 38
        int     $0x10                   // 44 while the interrupt's frame is on the stack
        addl    $20, %esp
        retl
        .size   deep, . - deep

        .type   shallow, @function
shallow:
        movzbl  %al, %ecx
        jmpl    *cases(, %ecx, 4)
case0:  retl
case1:  subl    $40, %esp               // 58: the deepest point, reached through the table only
        addl    $40, %esp
        retl
        .size   shallow, . - shallow

        // Switches to another stack, as a call into DOS on its caller's stack does.
        .type   on_dos_stack, @function
on_dos_stack:
        pushl   %ebp                    // 30
        movw    %ss, %bx
        movl    %esp, %ecx
        movw    %dx, %ss
        movzwl  %di, %esp               // elsewhere: nothing below counts
        pushw   %bx
        pushw   %cx
        subl    $100, %esp
        int     $0x21
        addl    $100, %esp
        popw    %cx
        popw    %bx
        movw    %bx, %ss
        movzwl  %cx, %esp               // back at 30
        popl    %ebp
        retl
        .size   on_dos_stack, . - on_dos_stack

        // Recursion, which leaves the bound unknown.
        .globl  recursive_entry
recursive_entry:
        movw    %cs:own, %ss
        movzwl  %cs:own + 2, %esp
        calll   recurse
        iret

        .type   recurse, @function
recurse:
        decw    %ax
        jz      1f
        calll   recurse
1:      retl
        .size   recurse, . - recurse

        .section .rodata
cases:  .long   case0, case1
        .data
sink:   .long   deep, shallow
own:    .word   0, 0
caller: .word   0, 0
