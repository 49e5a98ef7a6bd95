// A 16550A UART as a polled driver sees it (vpc/README.md, "The serial port"): the registers of
// protocol/serial.h, a 16-byte receive FIFO, loopback, and the modem lines of a connected line.
// Internal to the virtual PC; vpc/serial/line.h connects it to the host.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include "protocol/serial.h"

namespace vpc {

class uart {
public:
    // to_line gets each byte the guest transmits (outside loopback); wanted is called when the
    // guest looks for a received byte (LSR, RBR) and the FIFO holds none, so that the line can
    // be looked at for more.
    uart(std::function<void(uint8_t)> to_line, std::function<void()> wanted)
        : to_line_(std::move(to_line)), wanted_(std::move(wanted)) {}

    // The guest's IN and OUT at base + reg (0 to 7).
    uint8_t read(uint8_t reg);
    void write(uint8_t reg, uint8_t value);

    // A byte from the line. The line of the virtual PC loses nothing: a byte that finds the FIFO
    // full waits in the host's queue until the guest has read enough to make room, as if the
    // host honoured a flow control the guest never has to program.
    void from_line(uint8_t byte);
    // The line's far end is there (CTS, DSR and DCD set outside loopback).
    void connected(bool on) { connected_ = on; }

    size_t held() const { return held_.size(); } // bytes from the line not yet in the FIFO

private:
    size_t capacity() const { return fcr_ & FCR_ENABLE ? UART_FIFO : 1; }
    void fill();
    void received(uint8_t byte); // into the FIFO, or an overrun
    uint8_t modem_lines() const;

    std::function<void(uint8_t)> to_line_;
    std::function<void()> wanted_;
    std::deque<uint8_t> fifo_; // received, for the guest to read
    std::deque<uint8_t> held_; // from the line, waiting for room in the FIFO
    uint16_t divisor_ = 0;
    uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, msr_last_ = 0;
    bool overrun_ = false, connected_ = false;
};

} // namespace vpc
