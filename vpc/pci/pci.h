// The virtual PC's PCI bus (config::ivshmem, config::pci_host): configuration mechanism 1 on
// ports CF8h/CFCh, the host bridge 0:0.0 with its PAM registers as SeaBIOS leaves them, and an
// ivshmem-plain function whose BAR2 is a block of device memory. A 16 KiB segment from C0000h to
// EFFFFh whose PAM attribute is 0 goes to PCI: where BAR2 lies there with memory decoding on,
// guest accesses reach the device memory; elsewhere in such a segment nothing answers (FFh).
// Internal to the virtual PC.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vpc {

// The host bridge's dword 0 (device << 16 | vendor).
inline constexpr uint32_t PCI_I440FX = 0x12378086;
inline constexpr uint32_t PCI_Q35 = 0x29C08086;
inline constexpr uint32_t PCI_IVSHMEM = 0x11101AF4;
inline constexpr uint8_t PCI_IVSHMEM_SLOT = 4; // 00:04.0
inline constexpr uint16_t PCI_CONFIG_ADDRESS = 0xCF8, PCI_CONFIG_DATA = 0xCFC;

class pci_bus {
public:
    // host_id: the host bridge's dword 0 (PAM registers only on the i440FX and the Q35);
    // ivshmem_size: bytes of device memory, a power of two of 4 KiB or more, or 0 for no device.
    pci_bus(uint8_t* mem, uint32_t host_id, uint32_t ivshmem_size);

    bool owns(uint16_t port) const { return port >= PCI_CONFIG_ADDRESS && port < PCI_CONFIG_DATA + 4; }
    // An access of `size` bytes (1, 2, 4): a dword at CF8h, any width within CFCh-CFFh.
    uint32_t in(uint16_t port, int size);
    void out(uint16_t port, uint32_t value, int size);

    // The device memory's start where it is now (in guest memory while routed there) and the
    // bytes that follow it there; null without a device.
    uint8_t* window(size_t& size);
    // The linear address where guest accesses reach the device memory's start; 0 while they do not.
    uint32_t window_linear() const;
    // A configuration register of bus 0 (device, function, register), as the guest reads it.
    uint32_t config(uint8_t dev, uint8_t fn, uint8_t reg) const;
    // The PAM registers' first offset in the host bridge's configuration space (0: none).
    uint8_t pam_base() const { return pam_; }

private:
    static constexpr uint32_t FIRST = 0xC0000, LAST = 0xF0000; // PAM-routed segments
    static constexpr uint32_t PAGE = 0x1000;
    static constexpr size_t PAGES = (LAST - FIRST) / PAGE;
    enum page_kind : uint8_t { RAM, DEVICE, NOTHING };

    struct function {
        uint8_t space[256] = {};
        uint32_t rd32(uint8_t reg) const {
            return uint32_t(space[reg]) | uint32_t(space[reg + 1]) << 8 | uint32_t(space[reg + 2]) << 16 |
                   uint32_t(space[reg + 3]) << 24;
        }
        void wr32(uint8_t reg, uint32_t v) {
            for (int i = 0; i < 4; i++) space[reg + i] = uint8_t(v >> (8 * i));
        }
    };
    function* find(uint8_t dev, uint8_t fn);
    const function* find(uint8_t dev, uint8_t fn) const;
    void write_byte(function& f, bool host, uint8_t reg, uint8_t v);
    uint8_t pam_attribute(uint32_t linear) const;
    void remap();

    uint8_t* mem_;
    uint32_t address_ = 0; // CF8h
    function host_, device_;
    bool has_device_;
    uint8_t pam_;
    std::vector<uint8_t> memory_; // the device memory while not routed
    uint32_t bar_raw_[2] = {};    // what BAR2 and BAR3 were written, before their size mask
    page_kind page_[PAGES] = {};
    uint32_t page_offset_[PAGES] = {}; // DEVICE: the device memory's offset the page holds
    std::vector<uint8_t> ram_;         // the RAM of pages routed away, until they come back
};

// "i440fx", "q35" or "VVVV:DDDD" (another host bridge, without PAM registers) as the host
// bridge's dword 0; false otherwise.
bool pci_host_id(const std::string& text, uint32_t& id);
// Parses a size "N", "NK" or "NM" (bytes, KiB, MiB); false otherwise.
bool parse_size(const std::string& text, uint32_t& bytes);

} // namespace vpc
