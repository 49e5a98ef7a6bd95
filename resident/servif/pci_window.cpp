// BRIDGE -M: the shared window in the memory of a PCI ivshmem-plain device (QEMU's
// `-device ivshmem-plain`), which the BIOS puts above 4 GiB's reach of real mode. At installation
// its BAR2 is moved to a free segment of the upper memory area and that segment routed to PCI
// through the host bridge's PAM register (configuration mechanism 1, ports CF8h/CFCh); the
// transport then uses it as it uses F500:0000, with the same doorbell. Nothing of this stays
// resident: only srv_window_seg changes.
//
// The device memory's size is a power of two and BAR2 is aligned to it. 8 KiB (the least that
// holds SRV_WINDOW_MIN) to 16 KiB take one 16 KiB segment; 32 and 64 KiB take as many aligned
// segments, all of them free and all routed to PCI: left read-only RAM, a segment would send its
// writes to the device and answer its reads from RAM. Larger memory is refused.
#include "protocol/window.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

#define PCI_TEXT __attribute__((section(".rodata.init.pci")))

static constexpr char MSG_NO_DEVICE[] PCI_TEXT = "No ivshmem PCI device for the host window\n";
static constexpr char MSG_HOST_BRIDGE[] PCI_TEXT = "Unknown PCI host bridge %04x:%04x\n";
static constexpr char MSG_SIZE[] PCI_TEXT = "Host window memory of %d KiB: 8 to 64 KiB needed\n";
static constexpr char MSG_NO_SEGMENT[] PCI_TEXT = "No free upper memory segment for the host window\n";
static constexpr char MSG_NOT_FREE[] PCI_TEXT = "Segment %xh is not free for the host window\n";
static constexpr char MSG_NO_ANSWER[] PCI_TEXT = "No answer from the host at %xh: exclude %x-%x from upper memory\n";
static constexpr char MSG_WINDOW[] PCI_TEXT = "Host window: %xh, PCI %02x:%02x.%d\n";

constexpr uint16_t PCI_ADDRESS = 0xCF8, PCI_DATA = 0xCFC;
constexpr uint32_t PCI_ENABLE = 0x80000000;
constexpr uint32_t ID_IVSHMEM = 0x11101AF4, ID_I440FX = 0x12378086, ID_Q35 = 0x29C08086;
constexpr uint8_t PAM_I440FX = 0x59, PAM_Q35 = 0x90; // the PAM registers' first (F0000h's)
constexpr uint8_t REG_COMMAND = 0x04, REG_BAR2 = 0x18, REG_BAR3 = 0x1C;
constexpr uint8_t COMMAND_MEMORY = 0x02;
constexpr uint8_t PAM_READ_ONLY = 1; // PAM 0 sends the segment to PCI; SeaBIOS leaves 1 up to E7FFFh
// From C0000h, in 16 KiB segments; E8000h up holds SeaBIOS's run-time data.
constexpr uint32_t UMA_FIRST = 0xC0000, UMA_END = 0xE8000, SEGMENT = 0x4000;
constexpr uint32_t SPAN_MAX = 0x10000;
constexpr uint16_t ROM_STEP = 2048;  // option ROMs begin at 2 KiB boundaries
constexpr uint16_t HELLO_TICKS = 55; // about 3 s for the first exchange

// bdf: bus << 8 | device << 3 | function.
INSTALL_CODE(pci_select) static void pci_select(uint16_t bdf, uint8_t reg) {
    port_out32(PCI_ADDRESS, PCI_ENABLE | (uint32_t)bdf << 8 | (reg & 0xFC));
}

INSTALL_CODE(pci_rd) static uint32_t pci_rd(uint16_t bdf, uint8_t reg) {
    pci_select(bdf, reg);
    return port_in32(PCI_DATA);
}

INSTALL_CODE(pci_rd8) static uint8_t pci_rd8(uint16_t bdf, uint8_t reg) {
    return (uint8_t)(pci_rd(bdf, reg) >> 8 * (reg & 3));
}

INSTALL_CODE(pci_wr) static void pci_wr(uint16_t bdf, uint8_t reg, uint32_t v) {
    pci_select(bdf, reg);
    port_out32(PCI_DATA, v);
}

// One byte: the command word's low byte alone (the status word above it clears bits written as
// one), a PAM register alone.
INSTALL_CODE(pci_wr8) static void pci_wr8(uint16_t bdf, uint8_t reg, uint8_t v) {
    pci_select(bdf, reg);
    port_out8((uint16_t)(PCI_DATA + (reg & 3)), v);
}

// The 16 KiB segment at `linear` is the PAM's attribute number i, from 1 at C0000h: register
// pam + (i + 1) / 2, its low nibble when i is odd.
INSTALL_CODE(pam_number) static uint8_t pam_number(uint32_t linear) {
    return (uint8_t)((linear - UMA_FIRST) / SEGMENT + 1);
}

// `span` bytes at `at`, aligned to the span, below UMA_END: each segment read-only RAM by its
// PAM attribute, all zeros, and covered by no option ROM's header (55AAh, its size / 512).
INSTALL_CODE(span_free) static bool span_free(uint8_t pam, uint32_t at, uint32_t span) {
    if (at < UMA_FIRST || at + span > UMA_END || (at & (span - 1))) return false;
    for (uint32_t s = at; s < at + span; s += SEGMENT) {
        uint8_t i = pam_number(s);
        if ((pci_rd8(0, (uint8_t)(pam + (i + 1) / 2)) >> (i & 1 ? 0 : 4) & 3) != PAM_READ_ONLY) return false;
        for (uint16_t off = 0; off < SEGMENT; off += 4)
            if (far_rd32(far_make((uint16_t)(s >> 4), off))) return false;
        for (uint32_t r = UMA_FIRST; r < s + SEGMENT; r += ROM_STEP) {
            far_ptr rom = far_make((uint16_t)(r >> 4), 0);
            if (far_rd16(rom) == 0xAA55 && r + far_rd8(far_add(rom, 2)) * 512u > s) return false;
        }
    }
    return true;
}

// SRV_HELLO through the window, with a short time-out: true when the host answered, with either
// result.
INSTALL_CODE(win_hello) static bool win_hello() {
    srv_req rq;
    mem_zero(&rq, SRV_HDRLEN);
    rq.rq_kind = 1;
    rq.rq_len = SRV_HDRLEN;
    rq.rq_code = SRV_HELLO;
    rq.rq_p1 = (uint16_t)bios_ticks(); // the session's number, for the host's trace
    far_ptr w = srv_window();
    far_wr32(w, 1);
    far_copy(far_add(w, SRV_REQ_OFFSET), far_near(&rq), SRV_HDRLEN);
    srv_ring();
    uint16_t changes = 0;
    uint32_t last = 0;
    while (!far_rd8_at<1>(w)) {
        uint32_t now = bios_ticks();
        if (!changes || now != last) {
            last = now;
            if (++changes > HELLO_TICKS) return false;
        }
        srv_idle();
    }
    return far_rd8(w) == 0;
}

INSTALL_CODE(win_open) bool win_open(uint16_t want, win_saved* bus) {
    uint16_t bdf = 1; // bus 0 only: the host bridge forwards the upper memory area there
    while (bdf < 256 && pci_rd(bdf, 0) != ID_IVSHMEM) bdf++;
    if (bdf == 256) {
        msg_printf(MSG_NO_DEVICE);
        return false;
    }
    uint32_t host = pci_rd(0, 0);
    uint8_t pam = host == ID_I440FX ? PAM_I440FX : host == ID_Q35 ? PAM_Q35 : 0;
    if (!pam) {
        msg_printf(MSG_HOST_BRIDGE, (uint16_t)host, (uint16_t)(host >> 16));
        return false;
    }
    // From here on win_close puts back what changes.
    bus->bdf = bdf;
    bus->command = pci_rd8(bdf, REG_COMMAND);
    bus->bar2 = pci_rd(bdf, REG_BAR2);
    bus->bar3 = pci_rd(bdf, REG_BAR3);
    uint8_t off = (uint8_t)(bus->command & ~COMMAND_MEMORY);
    pci_wr8(bdf, REG_COMMAND, off);
    // The size, from the bits that stay zero when all ones are written.
    pci_wr(bdf, REG_BAR2, 0xFFFFFFFF);
    uint32_t size = ~(pci_rd(bdf, REG_BAR2) & ~0xFu) + 1;
    pci_wr(bdf, REG_BAR2, bus->bar2);
    if (size < SRV_WINDOW_MIN || size > SPAN_MAX) {
        uint32_t kib = size >> 10;
        msg_printf(MSG_SIZE, (uint16_t)(kib > 9999 ? 9999 : kib));
        return false;
    }
    uint32_t span = size < SEGMENT ? SEGMENT : size;
    uint32_t at = (uint32_t)want << 4;
    if (want == WIN_CHOOSE)
        for (at = UMA_FIRST; at < UMA_END && !span_free(pam, at, span); at += span) {}
    if (!span_free(pam, at, span)) {
        if (want == WIN_CHOOSE)
            msg_printf(MSG_NO_SEGMENT);
        else
            msg_printf(MSG_NOT_FREE, want);
        return false;
    }
    // Aligned to its size, the span covers whole PAM registers, or half of one.
    uint8_t first = pam_number(at);
    bus->pam_reg = (uint8_t)(pam + (first + 1) / 2);
    bus->pam_count = span > 2 * SEGMENT ? 2 : 1;
    for (uint8_t i = 0; i < bus->pam_count; i++) bus->pam[i] = pci_rd8(0, (uint8_t)(bus->pam_reg + i));
    pci_wr(bdf, REG_BAR3, 0);
    pci_wr(bdf, REG_BAR2, at);
    for (uint32_t s = at; s < at + span; s += SEGMENT) {
        uint8_t i = pam_number(s);
        uint8_t reg = (uint8_t)(pam + (i + 1) / 2);
        pci_wr8(0, reg, (uint8_t)(pci_rd8(0, reg) & (i & 1 ? 0xF0 : 0x0F)));
    }
    pci_wr8(bdf, REG_COMMAND, (uint8_t)(off | COMMAND_MEMORY));
    uint16_t seg = (uint16_t)(at >> 4);
    srv_window_seg = seg;
    if (!win_hello()) {
        msg_printf(MSG_NO_ANSWER, seg, seg, (uint16_t)(seg + (span >> 4) - 1));
        return false;
    }
    msg_printf(MSG_WINDOW, seg, (uint16_t)(bdf >> 8), (uint16_t)((bdf >> 3) & 31), (uint16_t)(bdf & 7));
    return true;
}

INSTALL_CODE(win_close) void win_close(const win_saved* bus) {
    uint16_t bdf = bus->bdf;
    if (!bdf) return;
    pci_wr8(bdf, REG_COMMAND, (uint8_t)(bus->command & ~COMMAND_MEMORY));
    pci_wr(bdf, REG_BAR2, bus->bar2);
    pci_wr(bdf, REG_BAR3, bus->bar3);
    for (uint8_t i = 0; i < bus->pam_count; i++) pci_wr8(0, (uint8_t)(bus->pam_reg + i), bus->pam[i]);
    pci_wr8(bdf, REG_COMMAND, bus->command);
    srv_window_seg = SRV_WINDOW_SEG;
}
