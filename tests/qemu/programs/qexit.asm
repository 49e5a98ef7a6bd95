; QEXIT.COM: ends the QEMU run, run last from AUTOEXEC.BAT. A byte V written to QEMU's
; isa-debug-exit port (F4h) ends QEMU with the exit status V*2+1: 1 gives 3. A PC without that
; device (DOSBox) goes on: the program then ends as any other.
        org     100h
        mov     al, 1
        out     0F4h, al
        mov     ax, 4C00h
        int     21h
