// BRIDGE's INT 21h entry (-L): the long-name calls (AH=71h) on the redirector's drives.
//
// Its code and variables lie in the .lfn sections after the resident data (platform/dos/com.ld)
// and stay resident only with -L. Every call but AH=71h goes straight on to the previous handler.
// An AH=71h call is served on the INT 2Fh entry's own stack through dispatch21(), with the same
// busy count: while a call of either entry is being served (the busy count is not 0), or while a
// critical-error prompt of one is outstanding (the own stack's top moved down from where it was
// at installation, resident/bridge/kernel.cpp), the call goes on to the previous handler as it
// came. So the two entries never share the stack at the same time, and each call starts at the
// top: the stack bound of each entry holds alone.
//
// dispatch21() answers 0 (served: carry from ev_error), 1 (passed on) or 2: the call is to be
// made again, by the registers it left in the frame, with the previous handler, outside the own
// stack and with the busy count back at 0 (the long open and create end as DOS's own open of
// the file's short name, so that DOS makes the handle). After that call, with its carry clear,
// a non-zero lfn_action replaces CX (what was done, as AX=716Ch reports it).
        .code16
        .section .lfn.text.entry,"ax"

        .globl  lfn_prev21, lfn_own_top, lfn_action, int21_entry
lfn_prev21:     .word   0, 0            // the previous INT 21h handler
lfn_own_top:    .word   0               // the own stack's top offset while no prompt is up
lfn_action:     .byte   0
lfn_result:     .byte   0               // dispatch21()'s result for the current call

int21_entry:
        pushf                           // the flags as the caller left them, for a call passed on
        cmpb    $0x71, %ah
        jne     pass21
        cmpb    $0, %cs:ev_enabled
        je      pass21
        cmpb    $0, %cs:ev_busy
        jne     pass21
        pushw   %ax
        movw    %cs:ev_own, %ax
        cmpw    %cs:lfn_own_top, %ax
        popw    %ax
        jne     pass21
        popf
        incb    %cs:ev_busy
        movw    %ss, %cs:ev_caller+2
        movw    %sp, %cs:ev_caller
        movw    %cs:ev_own+2, %ss       // interrupts are still off from the INT
        movzwl  %cs:ev_own, %esp
        // As the INT 2Fh entry (bridge_entry.S): the upper halves and FS, GS kept, the int_frame.
        pushl   %eax
        pushl   %ecx
        pushl   %edx
        pushw   %fs
        pushw   %gs
        pushw   %ax
        pushw   %bx
        pushw   %cx
        pushw   %dx
        pushw   %si
        pushw   %di
        pushw   %bp
        pushw   %es
        pushw   %ds
        sti
        cld
        movb    $0, %cs:ev_error
        movb    $0, %cs:lfn_action
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ss, %ax
        shll    $16, %eax
        movw    %sp, %ax
        subw    $2, %sp
        calll   dispatch21
        addw    $2, %sp
        movb    %al, %cs:lfn_result
        popw    %ds
        popw    %es
        popw    %bp
        popw    %di
        popw    %si
        popw    %dx
        popw    %cx
        popw    %bx
        popw    %ax
        popw    %gs
        popw    %fs
        movw    %dx, (%esp)
        popl    %edx
        movw    %cx, (%esp)
        popl    %ecx
        movw    %ax, (%esp)
        popl    %eax
        cli
        decb    %cs:ev_busy
        movw    %cs:ev_caller+2, %ss
        movw    %cs:ev_caller, %sp
        cmpb    $1, %cs:lfn_result
        je      chain21
        ja      again21
        addb    $0xFF, %cs:ev_error     // carry := error_flag != 0
        sti
        lret    $2                      // the caller's saved flags are dropped: carry stays

again21:
        sti
        pushw   %ds                     // the path lies in the program's segment
        pushw   %cs
        popw    %ds
        pushf                           // an interrupt's frame for the previous handler's IRET
        lcall   *%cs:lfn_prev21
        popw    %ds                     // the caller's again; the flags stay the call's
        jc      1f
        cmpb    $0, %cs:lfn_action
        je      1f
        movb    %cs:lfn_action, %cl
        movb    $0, %ch                 // leaves the carry clear
1:      sti
        lret    $2

pass21:
        popf
chain21:
        ljmpw   *%cs:lfn_prev21
