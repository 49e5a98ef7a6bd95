// The virtual PC's serial port (config::serial_com): the UART at its COM port's base and the line
// from it to the host, either a hostfs::serial_link in this process or a Unix socket to a
// running hostbridge-serve (config::serial_endpoint "unix:PATH"). Internal to the virtual PC.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "vpc/serial/uart.h"

namespace vpc {

// The host's end of the line.
class line_end {
public:
    virtual ~line_end() = default;
    virtual void send(uint8_t byte) = 0; // a byte from the guest
    // Takes what the host has sent, waiting up to wait_ms for something when nothing is there.
    virtual void poll(int wait_ms) = 0;
    virtual bool connected() const = 0;
};

struct serial_port {
    uint16_t base;
    uart chip;
    std::unique_ptr<line_end> end;
    std::function<bool(bool to_host, uint8_t& byte)> hook; // machine::on_serial_byte
    bool starved = false; // the guest has looked for a byte and found none since the last tick
    bool sent = false;    // and it has sent a byte since then

    explicit serial_port(uint16_t base_port);
    bool owns(uint16_t port) const { return port >= base && port < base + 8; }
    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);
    void deliver(const uint8_t* data, size_t n); // bytes from the host, for the guest
    // A tick of virtual time: a guest that found nothing to read since the last one, and sent
    // nothing, is waiting, and the line gets a moment (1 ms at most) to bring the host's reply.
    void tick();
};

// The Unix socket client of "unix:PATH": fails with vpc::failure when it cannot connect.
std::unique_ptr<line_end> unix_line(const std::string& path, serial_port& port);

} // namespace vpc
