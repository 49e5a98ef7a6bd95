// The PCI bus and the upper memory's contents of config::upper, put in place at power-on.
#include <cctype>
#include <cstdlib>

#include "vpc/impl.h"
#include "vpc/pci/pci.h"

namespace vpc {

void pci_install(machine& m) {
    machine::impl& p = m.internals();
    for (const config::upper_block& b : p.cfg.upper) {
        uint8_t* at = p.mem + machine::linear(b.seg, 0);
        if (machine::linear(b.seg, 0) + b.size > 0xF0000) throw failure("an upper memory block runs past EFFFFh");
        for (uint32_t i = 0; i < b.size; i++) at[i] = uint8_t(i * 7 + 1) | 1;
        if (b.rom) {
            // An option ROM's header, its code in the first 512 bytes, the rest zeros as many
            // ROMs are padded: only the header tells the whole of its size.
            for (uint32_t i = 512; i < b.size; i++) at[i] = 0;
            at[0] = 0x55;
            at[1] = 0xAA;
            at[2] = uint8_t(b.size / 512);
        }
    }
    if (!p.cfg.ivshmem && !p.cfg.pci_host) return;
    uint32_t size = p.cfg.ivshmem;
    if (size && (size < 0x1000 || (size & (size - 1))))
        throw failure("the ivshmem device memory must be a power of two of 4 KiB or more");
    p.pci = std::make_unique<pci_bus>(p.mem, p.cfg.pci_host ? p.cfg.pci_host : PCI_I440FX, size);
}

bool parse_upper(const std::string& option, bool rom, config& cfg, std::string& why) {
    size_t colon = option.find(':');
    std::string seg = option.substr(0, colon);
    uint32_t size = 2048;
    bool hex = seg.size() == 4;
    for (char c : seg) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    unsigned long s = hex ? std::strtoul(seg.c_str(), nullptr, 16) : 0;
    if (!hex || s < 0xC000 || s > 0xEFFF) {
        why = "takes a segment from C000 to EFFF (SEG[:SIZE])";
        return false;
    }
    if (colon != std::string::npos && !parse_size(option.substr(colon + 1), size)) {
        why = "takes a size in bytes, NK or NM after the segment";
        return false;
    }
    if (s * 16 + size > 0xF0000 || (rom && (size % 512 || size > 255 * 512))) {
        why = rom ? "a ROM is a multiple of 512 bytes up to 127.5K, ending by EFFFFh" : "the block ends past EFFFFh";
        return false;
    }
    cfg.upper.push_back({uint16_t(s), size, rom});
    return true;
}

bool parse_ivshmem(const std::string& option, config& cfg, std::string& why) {
    uint32_t size = 0x4000;
    if (!option.empty() && !parse_size(option, size)) size = 0;
    if (size < 0x1000 || size > 0x100000 || (size & (size - 1))) {
        why = "takes a power of two from 4K to 1M";
        return false;
    }
    cfg.ivshmem = size;
    return true;
}

bool parse_pci_host(const std::string& option, config& cfg, std::string& why) {
    if (!pci_host_id(option, cfg.pci_host)) {
        why = "takes i440fx, q35 or VVVV:DDDD";
        return false;
    }
    return true;
}

} // namespace vpc
