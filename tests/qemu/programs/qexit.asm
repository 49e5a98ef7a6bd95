; QEXIT.COM: ends the QEMU run, run last from AUTOEXEC.BAT. A byte V written to QEMU's
; isa-debug-exit port (F4h) ends QEMU with the exit status V*2+1: 1 gives 3.
        org     100h
        mov     al, 1
        out     0F4h, al
        hlt
