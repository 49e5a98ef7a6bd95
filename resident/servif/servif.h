// The host channel: one request/reply transaction over the shared window or a serial line, and
// the catalogue of host requests built on it.
#pragma once
#include "platform/platform.h"
#include "protocol/window.h"

// The shared window's segment: SRV_WINDOW_SEG, or the one BRIDGE -M moved the PCI device memory
// to at installation (pci_window.cpp). Fixed from then on.
extern uint16_t srv_window_seg;
__attribute__((always_inline)) inline far_ptr srv_window() { return far_make(srv_window_seg, 0x0000); }
constexpr far_ptr srv_ticks = far_make(0x0000, 0x046C); // the BIOS tick count, folded into each access

void srv_call(srv_req* rq, far_ptr buf, uint16_t txlen, uint16_t rxmax);
void srv_ring();
void srv_idle();

// ---- the serial line (protocol/serial.h) ----
// Its code and data lie after data_end (platform/dos/com.ld) and stay resident only when a COM
// port is the transport; without one, nothing of it runs. Each function has a section of its
// own, so that one nothing calls is still dropped.
#define SERIAL_CODE(name) __attribute__((section(".serial.text." #name)))
#define SERIAL_DATA __attribute__((section(".serial.data")))
extern uint16_t ser_base; // the UART's base port; 0 while the window is the transport (resident)
// Detects the UART at `base` and programs it; true, and ser_base set, when one answers.
bool ser_open(uint16_t base);
// Starts a session with SER_HELLO, retrying a few times: true when the host answered.
bool ser_hello();
// One transaction as a SER_CALL frame: the reply's ctl_code (0: good) with its header over *rq
// and its payload, up to rxmax bytes, in buf; or SER_NO_REPLY after SRV_TIMEOUT tick changes.
constexpr uint16_t SER_NO_REPLY = 0x100;
uint16_t ser_call(srv_req* rq, far_ptr buf, uint16_t txlen, uint16_t rxmax);

// ---- the window in a PCI device's memory (BRIDGE -M, pci_window.cpp) ----
// Installation code only. What win_open changed on the PCI bus, for win_close to put back; bdf 0
// while nothing changed.
struct win_saved {
    uint16_t bdf; // the ivshmem function: bus << 8 | device << 3 | function
    uint8_t command;
    uint8_t pam_reg, pam_count, pam[2]; // the PAM registers changed, as they were
    uint32_t bar2, bar3;
};
constexpr uint16_t WIN_CHOOSE = 0xFFFF; // win_open's `want`: any free segment
// Moves the ivshmem device's memory to the segment `want` (or a free one), makes it the window
// and exchanges SRV_HELLO through it; true when the host answered. Prints what it did, or why not.
bool win_open(uint16_t want, win_saved* bus);
void win_close(const win_saved* bus);

// ---- the network through a DOS packet driver (protocol/net.h, resident/servif/pktdrv.cpp) ----
// Its code and data follow the serial line's (PKTDRV_CODE, PKTDRV_DATA) and stay resident only
// with -P.
extern uint8_t pkt_vector; // the driver's interrupt; 0 while another link is the transport (resident)
struct pkt_setup {
    uint8_t vector;  // 0: the first driver at 60h-80h
    uint8_t ip[4];   // this PC's
    uint8_t bits;    // its network's prefix length
    uint8_t host[4]; // the host's
    uint8_t gateway[4]; // the router to a host beyond the network; 0.0.0.0: none
    uint16_t port;   // the host's UDP port
};
// Finds the driver, takes IPv4 and ARP, resolves the host or gateway and says hello; prints what
// it found, or why it refused (and then keeps nothing of the driver). True when installed.
bool pkt_open(const pkt_setup* s);
void pkt_close(); // installation code: releases what pkt_open took, if anything
uint16_t pkt_call(srv_req* rq, far_ptr buf, uint16_t txlen, uint16_t rxmax);

uint16_t srv_open(const char* path, uint16_t mode, uint16_t* fid);
uint16_t srv_create(const char* path, uint16_t attr, uint8_t is_new, uint16_t* fid);
uint16_t srv_unlink(const char* path);
uint16_t srv_mkdir(const char* path, uint8_t attr);
// A request that carries a path and nothing else: SRV_UNLINK, SRV_RMDIR, SRV_CHKDIR.
uint16_t srv_name_req(uint32_t code, const char* path);
uint16_t srv_rmdir(const char* path);
uint16_t srv_chkdir(const char* path);
uint16_t srv_rename(const char* oldp, const char* newp);
uint16_t srv_ffirst(const char* pattern, uint8_t attr, srv_findrec* rec);
uint16_t srv_fnext(srv_findrec* rec);
uint16_t srv_diskinfo(const char* path, uint16_t* free_cl, uint16_t* sec_per_cl, uint16_t* bytes_per_sec,
                      uint16_t* total_cl);
// code: SRV_READ or SRV_WRITE; srv_read and srv_write are the two.
uint16_t srv_transfer(uint32_t code, uint16_t fid, far_ptr buf, uint16_t count, uint16_t* moved);
uint16_t srv_read(uint16_t fid, far_ptr buf, uint16_t count, uint16_t* got);
uint16_t srv_write(uint16_t fid, far_ptr buf, uint16_t count, uint16_t* put);
uint16_t srv_seek(uint16_t fid, uint32_t* posn);
uint16_t srv_seek_end(uint16_t fid, uint32_t* posn);
uint16_t srv_tell(uint16_t fid, uint32_t* posn);
uint16_t srv_settime(uint16_t fid, uint16_t date, uint16_t time);
uint16_t srv_close(uint16_t fid);
uint16_t srv_chmod(const char* path, uint8_t attr);
uint16_t srv_lockop(uint8_t unlock, uint16_t fid, uint32_t offset, uint32_t length);
uint16_t srv_lock(uint16_t fid, uint32_t offset, uint32_t length);
uint16_t srv_unlock(uint16_t fid, uint32_t offset, uint32_t length);
uint16_t srv_stat(const char* path, srv_statrec* rec);
// Sends nothing: the host file keeps its length. Inline, so that a call costs nothing.
inline uint16_t srv_truncate(uint16_t, uint32_t) { return 0; }
uint8_t srv_mode(uint8_t attr);
