// Compiled once per case by tests/runtime/CMakeLists.txt: cases 0 (bridge) and 10 (hostdisk)
// must compile, every other case must be refused by the compile-time format check.
#if CASE < 10
#include "resident/core/core.h"

void formats(far_ptr p, msg_long l, char* name) {
#if CASE == 0
    msg_printf("%s %d %x %c %ld %-8s %04X %%\n", name, 1, 2u, 'c', l, "x", (uint8_t)3);
#elif CASE == 1
    msg_printf("%d\n"); // a conversion without its argument
#elif CASE == 2
    msg_printf("%d\n", 1, 2); // an argument left over
#elif CASE == 3
    msg_printf("%s\n", 5); // a number for a text
#elif CASE == 4
    msg_printf("%x\n", p); // a far pointer for a number
#elif CASE == 5
    msg_printf("%d\n", l); // 32 bits for a 16-bit conversion
#elif CASE == 6
    msg_printf("%lx\n", 5); // a plain number for a 32-bit conversion
#elif CASE == 7
    msg_printf("%u\n", 5); // a conversion bridge's formatter does not have
#endif
    (void)p, (void)l, (void)name;
}
#else
#include "utility/hostdisk.h"

void formats(char* name) {
#if CASE == 10
    out_printf("%s %d %u %x %c %08lx %%\n", name, 1, 2, 3, 'c', 4ul);
#elif CASE == 11
    out_printf("%s\n", 5);
#elif CASE == 12
    out_printf("%X\n", 5); // hostdisk converts lower-case letters only
#endif
    (void)name;
}
#endif
