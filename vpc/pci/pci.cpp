// The PCI bus model: see pci.h. Routed pages swap their contents: while a page of the upper
// memory area goes to PCI, guest memory holds what the guest reaches there (the device memory's
// bytes, or FFh where nothing decodes) and the RAM it hides is kept aside; both CPU paths then
// see the same bytes without a memory hook.
#include "vpc/pci/pci.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vpc {

namespace {

// SeaBIOS 1.16's PAM settings, the F0000h BIOS's register first: C0000h-E7FFFh read-only RAM,
// E8000h-EFFFFh RAM.
constexpr uint8_t PAM_SEABIOS[7] = {0x10, 0x11, 0x11, 0x11, 0x11, 0x11, 0x33};
constexpr uint8_t PAM_I440FX = 0x59, PAM_Q35 = 0x90;
constexpr uint8_t REG_COMMAND = 0x04, REG_BAR0 = 0x10, REG_BAR2 = 0x18, REG_BAR3 = 0x1C;
constexpr uint16_t COMMAND_MEMORY = 0x0002;
constexpr uint32_t BAR0_SIZE = 0x100;       // ivshmem's registers
constexpr uint32_t BAR2_FLAGS = 0xC;        // 64-bit, prefetchable
constexpr uint32_t BAR2_HIGH = 0xFE000000u; // where SeaBIOS puts it
constexpr uint32_t BAR0_HIGH = 0xFEBF1000u;

} // namespace

pci_bus::pci_bus(uint8_t* mem, uint32_t host_id, uint32_t ivshmem_size)
    : mem_(mem), has_device_(ivshmem_size != 0), memory_(ivshmem_size), ram_(PAGES * PAGE) {
    host_.wr32(0x00, host_id);
    host_.wr32(0x04, 0x00000006);
    host_.wr32(0x08, 0x06000002); // a host bridge
    pam_ = host_id == PCI_I440FX ? PAM_I440FX : host_id == PCI_Q35 ? PAM_Q35 : 0;
    if (pam_) std::memcpy(host_.space + pam_, PAM_SEABIOS, sizeof PAM_SEABIOS);
    if (has_device_) {
        device_.wr32(0x00, PCI_IVSHMEM);
        device_.wr32(0x04, COMMAND_MEMORY);
        device_.wr32(0x08, 0x05000001); // a RAM memory controller
        device_.wr32(0x2C, 0x11001AF4);
        device_.wr32(REG_BAR0, BAR0_HIGH);
        bar_raw_[0] = BAR2_HIGH;
        device_.wr32(REG_BAR2, BAR2_HIGH | BAR2_FLAGS);
    }
    remap();
}

pci_bus::function* pci_bus::find(uint8_t dev, uint8_t fn) {
    return const_cast<function*>(static_cast<const pci_bus*>(this)->find(dev, fn));
}

const pci_bus::function* pci_bus::find(uint8_t dev, uint8_t fn) const {
    if (fn) return nullptr;
    if (dev == 0) return &host_;
    if (dev == PCI_IVSHMEM_SLOT && has_device_) return &device_;
    return nullptr;
}

uint32_t pci_bus::config(uint8_t dev, uint8_t fn, uint8_t reg) const {
    const function* f = find(dev, fn);
    return f ? f->rd32(uint8_t(reg & 0xFC)) : 0xFFFFFFFFu;
}

uint32_t pci_bus::in(uint16_t port, int size) {
    uint32_t none = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    if (port < PCI_CONFIG_DATA) return port == PCI_CONFIG_ADDRESS && size == 4 ? address_ : none;
    unsigned at = (address_ & 0xFC) + (port - PCI_CONFIG_DATA);
    const function* f = nullptr;
    if ((address_ & 0x80000000u) && ((address_ >> 16) & 0xFF) == 0)
        f = find(uint8_t((address_ >> 11) & 0x1F), uint8_t((address_ >> 8) & 7));
    if (!f || at + unsigned(size) > 256) return none;
    uint32_t v = 0;
    for (int i = 0; i < size; i++) v |= uint32_t(f->space[at + unsigned(i)]) << (8 * i);
    return v;
}

void pci_bus::out(uint16_t port, uint32_t value, int size) {
    if (port < PCI_CONFIG_DATA) {
        // Only a dword reaches the address register (a byte at CF9h is the PIIX's reset control).
        if (port == PCI_CONFIG_ADDRESS && size == 4) address_ = value & 0x80FFFFFCu;
        return;
    }
    if (!(address_ & 0x80000000u) || ((address_ >> 16) & 0xFF) != 0) return;
    uint8_t dev = uint8_t((address_ >> 11) & 0x1F);
    function* f = find(dev, uint8_t((address_ >> 8) & 7));
    unsigned at = (address_ & 0xFC) + (port - PCI_CONFIG_DATA);
    if (!f || at + unsigned(size) > 256) return;
    for (int i = 0; i < size; i++) write_byte(*f, dev == 0, uint8_t(at + unsigned(i)), uint8_t(value >> (8 * i)));
    remap();
}

// The writable bits: the host bridge's PAM registers; the device's command word (memory
// decoding, bus mastering), BAR0 and BAR2 within their sizes, BAR3 whole. The rest reads as set.
void pci_bus::write_byte(function& f, bool host, uint8_t reg, uint8_t v) {
    if (host) {
        if (pam_ && reg >= pam_ && reg < pam_ + sizeof PAM_SEABIOS) f.space[reg] = uint8_t(v & (reg == pam_ ? 0x30 : 0x33));
        return;
    }
    if (reg == REG_COMMAND) {
        f.space[reg] = uint8_t(v & 0x06);
    } else if (reg >= REG_BAR0 && reg < REG_BAR0 + 4) {
        f.space[reg] = v;
        f.wr32(REG_BAR0, f.rd32(REG_BAR0) & ~(BAR0_SIZE - 1));
    } else if (reg >= REG_BAR2 && reg < REG_BAR3 + 4) {
        int half = reg >= REG_BAR3;
        unsigned shift = 8 * (reg & 3u);
        bar_raw_[half] = (bar_raw_[half] & ~(0xFFu << shift)) | uint32_t(v) << shift;
        f.wr32(REG_BAR2, (bar_raw_[0] & ~uint32_t(memory_.size() - 1) & ~0xFu) | BAR2_FLAGS);
        f.wr32(REG_BAR3, bar_raw_[1]);
    }
}

uint8_t pci_bus::pam_attribute(uint32_t linear) const {
    if (!pam_) return 1; // no PAM registers: the segments stay as the BIOS left them
    unsigned i = (linear - FIRST) / 0x4000 + 1;
    uint8_t reg = host_.space[pam_ + (i + 1) / 2];
    return uint8_t((i & 1 ? reg : reg >> 4) & 3);
}

void pci_bus::remap() {
    uint32_t bar = device_.rd32(REG_BAR2) & ~0xFu;
    bool decoding = has_device_ && (device_.space[REG_COMMAND] & COMMAND_MEMORY) && device_.rd32(REG_BAR3) == 0;
    page_kind want[PAGES];
    uint32_t offset[PAGES] = {};
    for (size_t i = 0; i < PAGES; i++) {
        uint32_t linear = FIRST + uint32_t(i) * PAGE;
        want[i] = RAM;
        if (pam_attribute(linear) != 0) continue;
        want[i] = NOTHING;
        if (decoding && linear >= bar && linear - bar < memory_.size()) {
            want[i] = DEVICE;
            offset[i] = linear - bar;
        }
    }
    // Every page leaving first, so that the device memory is whole before any page takes it in.
    for (size_t i = 0; i < PAGES; i++) {
        if (page_[i] == want[i] && (want[i] != DEVICE || page_offset_[i] == offset[i])) continue;
        uint8_t* at = mem_ + FIRST + i * PAGE;
        if (page_[i] == DEVICE) std::memcpy(memory_.data() + page_offset_[i], at, PAGE);
        if (page_[i] != RAM && want[i] == RAM) std::memcpy(at, ram_.data() + i * PAGE, PAGE);
        if (page_[i] == RAM && want[i] != RAM) std::memcpy(ram_.data() + i * PAGE, at, PAGE);
        if (want[i] == NOTHING) std::memset(at, 0xFF, PAGE);
    }
    for (size_t i = 0; i < PAGES; i++) {
        if (want[i] == DEVICE && (page_[i] != DEVICE || page_offset_[i] != offset[i]))
            std::memcpy(mem_ + FIRST + i * PAGE, memory_.data() + offset[i], PAGE);
        page_[i] = want[i];
        page_offset_[i] = offset[i];
    }
}

uint32_t pci_bus::window_linear() const {
    for (size_t i = 0; i < PAGES; i++)
        if (page_[i] == DEVICE && page_offset_[i] == 0) return FIRST + uint32_t(i) * PAGE;
    return 0;
}

uint8_t* pci_bus::window(size_t& size) {
    if (!has_device_) return nullptr;
    uint32_t at = window_linear();
    if (!at) {
        size = memory_.size();
        return memory_.data();
    }
    size_t i = (at - FIRST) / PAGE, n = 0;
    while (i + n < PAGES && page_[i + n] == DEVICE && page_offset_[i + n] == n * PAGE) n++;
    size = n * PAGE;
    return mem_ + at;
}

bool pci_host_id(const std::string& text, uint32_t& id) {
    if (text == "i440fx") {
        id = PCI_I440FX;
        return true;
    }
    if (text == "q35") {
        id = PCI_Q35;
        return true;
    }
    if (text.size() != 9 || text[4] != ':') return false;
    for (size_t i = 0; i < 9; i++)
        if (i != 4 && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    uint32_t vendor = uint32_t(std::strtoul(text.substr(0, 4).c_str(), nullptr, 16));
    uint32_t device = uint32_t(std::strtoul(text.substr(5).c_str(), nullptr, 16));
    if (vendor == 0xFFFF) return false;
    id = device << 16 | vendor;
    return true;
}

bool parse_size(const std::string& text, uint32_t& bytes) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    std::string unit = end;
    if (unit == "K" || unit == "k")
        v <<= 10;
    else if (unit == "M" || unit == "m")
        v <<= 20;
    else if (!unit.empty())
        return false;
    if (v == 0 || v > 0x40000000ull) return false;
    bytes = uint32_t(v);
    return true;
}

} // namespace vpc
