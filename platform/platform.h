// The operations through which the DOS programs reach anything beyond their own near data:
// far memory, the I/O ports (the doorbell, a UART, PCI configuration), the BIOS, DOS and the host ROM.
//
// Two implementations exist: platform/dos (real mode, the shipped .COM programs) and
// platform/native (the host build, running against the virtual PC's memory and services).
// Each build puts its own directory on the include path; "platform_build.h" is the one
// build-specific header. Nothing outside platform/ knows which build it is compiled in.
#pragma once
#include <stdint.h>

// platform_build.h provides, for the build at hand:
//   struct far_ptr                 a far address; in DOS memory a far pointer is stored as the
//                                  offset word, then the segment word (use far_rdptr/far_wrptr)
//   far_ptr  far_make(uint16_t seg, uint16_t off)
//   far_ptr  far_near(const void* p)      far address of the program's own near data (or stack)
//   far_ptr  far_add(far_ptr p, uint16_t n)   offset + n, same segment (wraps like the CPU does)
//   far_ptr  far_norm(far_ptr p)          segment += off / 16, off %= 16
//   bool     far_is_null(far_ptr p)
//   uint32_t far_bits(far_ptr p)          segment << 16 | offset, for printing and comparing
//   uint8_t  far_rd8(far_ptr p)   uint16_t far_rd16(far_ptr p)   uint32_t far_rd32(far_ptr p)
//   far_ptr  far_rdptr(far_ptr p)         reads a stored far pointer (offset, then segment)
//   void     far_wr8(far_ptr p, uint8_t v)  far_wr16  far_wr32  far_wrptr(far_ptr at, far_ptr v)
//   void     far_copy(far_ptr dst, far_ptr src, uint16_t n)   forward byte copy; n = 0 copies nothing
//   struct entry_vars_t                   the INT 2Fh entry's control block (platform/entry.h)
#include "platform_build.h"

// ---- I/O ports ----
void port_out8(uint16_t port, uint8_t value);
uint8_t port_in8(uint16_t port);
// One 32-bit access (OUT DX,EAX and IN EAX,DX): PCI configuration mechanism 1 (CF8h, CFCh).
void port_out32(uint16_t port, uint32_t value);
uint32_t port_in32(uint16_t port);

// ---- BIOS ----
void bios_tty(uint8_t ch); // INT 10h AH=0Eh, AL = ch, BL = 0
bool bios_key_ready();     // INT 16h AH=01h: a key is waiting
uint16_t bios_key_read();  // INT 16h AH=00h: waits for a key, returns scan code : char
uint32_t bios_ticks();     // the tick count at 0000:046C
void cpu_idle();           // flags saved, interrupts on for one instruction, flags restored
void cpu_cli();            // interrupts off
void cpu_sti();            // interrupts on

// ---- the running program ----
uint16_t prog_psp();      // PSP segment of this program (ES at entry)
uint16_t prog_ds();       // this program's data segment
uint16_t prog_data_end(); // offset of the first byte after the resident data (bridge)
// Offset of the first byte after the serial line's code and data, which follow the resident data
// and stay only when a COM port is the transport (bridge); in the native build prog_data_end().
uint16_t prog_serial_end();
// Offset of the first byte after the long-name functions (bridge -L), which follow the serial
// line's code; in the native build prog_data_end().
uint16_t prog_lfn_end();
// Offset of the first byte after the packet driver link's code and data, which follow the
// long-name functions and stay only when it is the transport (bridge -P); in the native build
// prog_data_end().
uint16_t prog_pktdrv_end();

// ---- DOS (INT 21h) ----
void dos_putc(char c);            // AH=02h
void dos_print(const char* text); // AH=09h, text ends with '$'
uint16_t dos_write(uint16_t handle, const void* buf, uint16_t n, uint16_t* written); // AH=40h: 0 or error
far_ptr dos_getvect(uint8_t n);                                                      // AH=35h
void dos_setvect(uint8_t n, far_ptr handler);                                        // AH=25h
uint16_t dos_version();      // AH=30h: AL major, AH minor
uint16_t dos_true_version(); // AX=3306h: BL major, BH minor; 0 where DOS has no such call (AL = FFh)
uint8_t dos_oem();           // AH=30h: BH, the maker's number (FDh FreeDOS, EEh DR-DOS)
far_ptr dos_sda();           // AX=5D06h: DS:SI, the swappable data area; 0:0 on an error
[[noreturn]] void dos_keep(uint8_t code, uint16_t paras); // AH=31h
[[noreturn]] void dos_exit(uint8_t code);                 // AH=4Ch
uint16_t dos_free(uint16_t seg);                          // AH=49h, ES = seg: 0 or error
uint16_t dos_chdir(const char* path);                     // AH=3Bh: 0 or error
uint16_t dos_findfirst(const char* path, uint16_t attr,
                       void* dta);           // AH=1Ah then 4Eh: 0 or error; dta holds 43 bytes
far_ptr dos_lists();                         // AH=52h: ES:BX
void dos_get_machine_name(char* buf);        // AX=5E00h, DS:DX = buf (16 bytes)
void dos_set_machine_name(const char* name); // AX=5E01h, DS:DX = name
uint16_t dos_get_psp();                      // AH=62h: BX
uint8_t dos_get_drive();                     // AH=19h: AL, the current drive (0 for A:)
uint8_t dos_cur_drive();                     // AH=19h: AL, the current drive (0 = A:)
uint16_t dos_cur_psp();                      // AH=62h: BX, as dos_get_psp (bridge -L's own copy)

// ---- the multiplex interrupt (INT 2Fh) ----
uint8_t mux_net_check();                                 // AX=B800h: AL
uint16_t mux_ctl(uint8_t al, uint16_t bx, far_ptr esdi); // AH=51h, AL, BX, ES:DI: BX after the call
// DOS internal services, called on the stack of the INT 2Fh caller (`stack`, the caller's SS:SP):
// the own SS:SP is pushed there, the call made, and the own stack restored.
uint32_t mux_now_on(far_ptr stack);                                         // AX=120Dh: date << 16 | time
uint8_t mux_crit_on(far_ptr stack, uint16_t ax_value, uint16_t error_code); // AX=1206h, DI = code,
    // the AX value pushed: the action byte

// ---- host ROM service at F000:4000 ----
uint16_t rom_getenv(const char* name, char* value); // AX=011Eh, BX=1, DS:SI, ES:DI: BX

// ---- a DOS packet driver (bridge -P, dosdefs/pktdrv.h) ----
// Code and data that stay resident only with the packet driver link: after the serial line's
// (platform/dos/com.ld), each function in a section of its own.
#define PKTDRV_CODE(name) __attribute__((section(".pktdrv.text." #name)))
#define PKTDRV_DATA __attribute__((section(".pktdrv.data")))
struct pkt_regs {
    uint16_t ax, bx, cx, dx, si, di, ds, es; // 00 02 04 06 08 0A 0C 0E
    uint16_t flags;                          // 10: as the driver returned them
};
static_assert(sizeof(pkt_regs) == 18, "the packet driver call's registers, as the real-mode call reads them");
// INT n through its vector with r's registers, on the own stack; r then holds what the driver
// returned. True when it set the carry (failed: the error in DH).
bool pkt_int(uint8_t n, pkt_regs* r);
// n bytes of guest memory for frames, which the driver reads and writes; kept while resident.
// Once, at installation.
far_ptr pkt_frames(uint16_t n);
// The far address of the receiver entry (bridge only): each call of the driver's comes to
// pkt_upcall(AX, CX) on a small stack of the entry's own, and for AX = 0 its result (segment << 16
// | offset) goes back in ES:DI. C linkage: the entry code calls it by this name.
far_ptr pkt_receiver();
extern "C" uint32_t pkt_upcall(uint16_t ax, uint16_t cx);

// Every program provides this; the platform's start-up calls it once.
void program_main();
