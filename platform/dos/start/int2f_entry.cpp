// The far address of bridge's INT 2Fh entry code (bridge_entry.S), for the interrupt vector.
#include "platform/entry.h"

extern char int2f_entry_code[] asm("int2f_entry");

// For the vector hook: needed only while installing.
PLAT_INIT_CODE(int2f_entry) far_ptr int2f_entry() {
    uint16_t cs;
    asm("movw %%cs, %0" : "=r"(cs));
    return far_make(cs, (uint16_t)(uintptr_t)int2f_entry_code);
}

extern char int21_entry_code[] asm("int21_entry");

PLAT_INIT_CODE(int21_entry) far_ptr int21_entry() {
    uint16_t cs;
    asm("movw %%cs, %0" : "=r"(cs));
    return far_make(cs, (uint16_t)(uintptr_t)int21_entry_code);
}

extern char pkt_entry_code[] asm("pkt_entry");

PLAT_INIT_CODE(pkt_receiver) far_ptr pkt_receiver() {
    uint16_t cs;
    asm("movw %%cs, %0" : "=r"(cs));
    return far_make(cs, (uint16_t)(uintptr_t)pkt_entry_code);
}
