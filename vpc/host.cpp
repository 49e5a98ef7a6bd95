// The host side: the doorbell port and the shared window, the host file server behind them, what
// the guest writes to host file ids 1 and 2, and the host ROM service at F000:4000.
#include <cstdlib>

#include "vpc/bios/pc_bios.h"
#include "vpc/impl.h"
#include "vpc/pci/pci.h"
#include "vpc/serial/line.h"

namespace vpc {

namespace {

// Values longer than this do not fit the caller's 82-byte buffer with their NUL.
constexpr size_t ENV_VALUE_MAX = 81;

} // namespace

// The ports of the model's PC, and of a booted PC after its BIOS's own (boot_port_out).
void machine::impl::port_out(uint16_t port, uint32_t value, int size) {
    if (pci && pci->owns(port)) {
        pci->out(port, value, size);
        return;
    }
    if (size != 1) return;
    if (serial && serial->owns(port)) {
        if (boot) boot->wait.activity(); // the redirector at work: no one waits for a key
        serial->out(port, uint8_t(value));
        return;
    }
    if (port != DOORBELL_PORT || value != DOORBELL_VALUE) return;
    size_t bytes = 0;
    uint8_t* window = host_window(bytes);
    if (doorbell) {
        doorbell(window, bytes);
        return;
    }
    if (!server_doorbell) file_server = host_file_server(*this, server_doorbell);
    server_doorbell(window, bytes);
}

uint32_t machine::impl::port_in(uint16_t port, int size) {
    if (pci && pci->owns(port)) return pci->in(port, size);
    if (size != 1) return size == 2 ? 0xFFFF : 0xFFFFFFFF;
    if (serial && serial->owns(port)) return serial->in(port);
    return boot ? boot_port_in(*this, port) : 0xFF;
}

uint8_t* machine::impl::host_window(size_t& size) {
    if (cfg.ivshmem && pci) return pci->window(size);
    size = WINDOW_SIZE;
    return mem + linear(WINDOW_SEG, 0);
}

watch_area machine::impl::window_area() {
    if (!cfg.ivshmem || !pci) return {WINDOW_SEG, 0, WINDOW_SIZE};
    size_t size = 0;
    pci->window(size);
    return {uint16_t(pci->window_linear() >> 4), 0, pci->window_linear() ? uint32_t(size) : 0};
}

void machine::impl::host_write(int id, const uint8_t* p, size_t n) {
    if (id < 1 || id > 2) return;
    host_out[id].append(reinterpret_cast<const char*>(p), n);
    if (host_sink) host_sink(id, std::string_view(reinterpret_cast<const char*>(p), n));
}

void host_install(machine& m) {
    machine::impl& p = m.internals();
    if (!p.cfg.trace_host.empty()) {
        p.trace = std::fopen(p.cfg.trace_host.c_str(), "w");
        if (!p.trace) throw failure("cannot write the host trace file " + p.cfg.trace_host);
    }
    // The ROM service: AX=011Eh, BX=1, DS:SI the name, ES:DI an 82-byte buffer; BX=0 and the
    // value with its NUL when the variable may be shown and fits, BX non-zero otherwise. A far
    // call; DS, SS and SP are left as they came.
    p.make_stub({stub::RETF,
                 [&m](regs& r) {
                     std::string value;
                     if (r.ax != 0x011E || r.bx != 1) {
                         r.bx = 1;
                         return;
                     }
                     std::string name = m.read_asciiz(r.ds, r.si, 256);
                     if (!m.host_getenv(name, value) || value.size() > ENV_VALUE_MAX) {
                         r.bx = 1;
                         return;
                     }
                     m.write_asciiz(r.es, r.di, value);
                     r.bx = 0;
                 }},
                0xCB, ROM_GETENV_OFF);
}

// Only the variables the configuration names are shown to the guest: NAME gives the host's value,
// NAME=VALUE the value given; a later entry for the same name wins.
bool machine::host_getenv(const std::string& name, std::string& value) const {
    bool found = false;
    for (const std::string& e : p_->cfg.env) {
        if (e == name) {
            const char* v = std::getenv(name.c_str());
            found = v != nullptr;
            if (v) value = v;
        } else if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            value = e.substr(name.size() + 1);
            found = true;
        }
    }
    return found && !name.empty();
}

uint32_t machine::port_read(uint16_t port, int size) { return p_->port_in(port, size); }
void machine::port_write(uint16_t port, uint32_t value, int size) { p_->port_out(port, value, size); }

void machine::on_doorbell(std::function<void(uint8_t* window, size_t size)> fn) {
    p_->doorbell = std::move(fn);
}

const std::string& machine::host_output(int id) const {
    static const std::string none;
    return id >= 1 && id <= 2 ? p_->host_out[id] : none;
}

void machine::on_host_output(std::function<void(int id, std::string_view bytes)> sink) {
    p_->host_sink = std::move(sink);
}

} // namespace vpc
