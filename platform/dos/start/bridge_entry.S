// The INT 2Fh entry of the resident redirector, and its control block (platform/entry.h).
//
// The control block lies at the very start of the code, so the entry reaches it through CS before
// it has loaded any data segment. The entry answers AH=05h and AH=B8h itself, serves AH=11h and
// AH=51h on the own stack through dispatch(), and passes everything else on to the handler that
// owned the vector before, with the caller's stack exactly as it arrived.
        .code16
        .section .text.first,"ax"

        // Named for the start-up code, which sets the own stack and the busy count.
        .globl  entry_vars, ev_busy, ev_own, ev_error, ev_enabled, ev_caller
entry_vars:
ev_busy:        .byte   0               // served calls in progress
ev_error:       .byte   0               // non-zero: the current call failed
ev_enabled:     .byte   1               // AH=11h served, AH=B8h answered
ev_caller:      .word   0, 0            // the caller's SP, SS at entry
ev_own:         .word   0, 0            // SP, SS of the top of the own stack (set at start-up)
ev_prev:        .word   0, 0            // the previous INT 2Fh handler
ev_chain:       .word   0               // dispatch()'s result for the current call
ev_message:     .word   0, 0            // the text that AH=05h hands out
ev_msgcode:     .word   0               // non-zero: the one error code (BX) it is the text of

        .globl  int2f_entry
int2f_entry:
        pushf                           // the flags as the caller left them, for a call passed on
        cmpb    $0x05, %ah
        je      crit_text
        cmpb    $0x51, %ah
        je      serve
        cmpb    $0, %cs:ev_enabled
        je      pass_on
        cmpb    $0xB8, %ah
        je      net_check
        cmpb    $0x11, %ah
        jne     pass_on
serve:
        cmpb    $0, %cs:ev_busy
        jne     pass_on                 // one served call at a time: a nested one goes on
        popf
        incb    %cs:ev_busy
        movw    %ss, %cs:ev_caller+2
        movw    %sp, %cs:ev_caller
        movw    %cs:ev_own+2, %ss       // interrupts are still off from the INT
        movzwl  %cs:ev_own, %esp        // the compiled code addresses the stack through ESP
        // The compiled code may change the upper halves of EAX, ECX and EDX, and FS and GS:
        // keep them for the caller.
        pushl   %eax
        pushl   %ecx
        pushl   %edx
        pushw   %fs
        pushw   %gs
        // The int_frame: AX first, DS last (lowest).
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
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        // dispatch(far_ptr) as the real-mode build calls (cmake/dos.cmake): the far pointer to
        // the frame, by value, in EAX (offset in the low half). The top of the own stack is on a
        // 4-byte boundary and the compiled code counts on ESP being on one at every call: 16
        // bytes kept and the 18-byte frame above, so pad 2 bytes under the frame, which
        // begins 2 bytes above SP then.
        // dispatch gives DISPATCH_AGAIN when the call is to be served once more, as it came.
        subw    $2, %sp
0:      movw    %ss, %ax
        shll    $16, %eax
        movw    %sp, %ax
        addw    $2, %ax
        calll   dispatch
        cmpw    $2, %ax
        je      0b
        addw    $2, %sp
        movw    %ax, %cs:ev_chain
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
        movw    %dx, (%esp)             // the frame's low half under the kept upper half
        popl    %edx
        movw    %cx, (%esp)
        popl    %ecx
        movw    %ax, (%esp)
        popl    %eax
        cli
        decb    %cs:ev_busy
        movw    %cs:ev_caller+2, %ss
        movw    %cs:ev_caller, %sp
        cmpw    $0, %cs:ev_chain
        jne     chain
        addb    $0xFF, %cs:ev_error     // carry := error_flag != 0
        sti
        lret    $2                      // the caller's saved flags are dropped: carry stays

crit_text:
        popf
        testb   %al, %al
        jnz     1f
        movb    $0xFF, %al
        iret
        // DOS 4.0's command processor asks for the text of every error it reports (AX=0502h,
        // BX = the code): only the code of bridge's own report gets bridge's text, any other
        // the carry, "no text here", and the command processor's own text is shown.
1:      cmpw    $0, %cs:ev_msgcode
        je      2f
        cmpw    %cs:ev_msgcode, %bx
        je      2f
        sti
        stc
        lret    $2
2:      movb    $1, %al
        lesw    %cs:ev_message, %di
        sti
        clc
        lret    $2

net_check:
        popf
        movb    $1, %al
        iret

pass_on:
        popf
chain:
        ljmpw   *%cs:ev_prev
