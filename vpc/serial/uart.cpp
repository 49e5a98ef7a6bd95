// The 16550A's registers. The guest polls; no interrupt is ever raised, so IER is only stored
// and read back. Transmitting takes no time: a byte written to THR is on the line at once and
// THRE and TEMT stay set, since the virtual PC is there to run tests fast, not to keep a baud
// rate (115200 baud would cost 87 us a byte, 0.36 s for a frame of 4 KiB).
#include "vpc/serial/uart.h"

namespace vpc {

namespace {

constexpr uint8_t IIR_NONE = 0x01; // no interrupt pending
constexpr uint8_t LSR_BITS = LSR_DR | LSR_OE | LSR_THRE | LSR_TEMT;
// MSR: the lines in bits 4-7 (CTS, DSR, RI, DCD), their changes since the last read in bits 0-3.
constexpr uint8_t MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80;
constexpr uint8_t MCR_OUT1 = 0x04;

} // namespace

uint8_t uart::read(uint8_t reg) {
    bool dlab = lcr_ & LCR_DLAB;
    switch (reg) {
    case UART_RBR: {
        if (dlab) return uint8_t(divisor_);
        if (fifo_.empty()) wanted_();
        if (fifo_.empty()) return 0;
        uint8_t b = fifo_.front();
        fifo_.pop_front();
        fill();
        return b;
    }
    case UART_IER: return dlab ? uint8_t(divisor_ >> 8) : ier_;
    case UART_IIR: return uint8_t(IIR_NONE | (fcr_ & FCR_ENABLE ? IIR_FIFO : 0));
    case UART_LCR: return lcr_;
    case UART_MCR: return mcr_;
    case UART_LSR: {
        if (fifo_.empty()) wanted_();
        uint8_t lsr = uint8_t(LSR_THRE | LSR_TEMT | (fifo_.empty() ? 0 : LSR_DR) | (overrun_ ? LSR_OE : 0));
        overrun_ = false; // the read clears the error bits
        return uint8_t(lsr & LSR_BITS);
    }
    case UART_MSR: {
        uint8_t now = modem_lines();
        uint8_t delta = uint8_t(((now ^ msr_last_) >> 4) & 0x0B);   // DCTS, DDSR, DDCD
        if ((msr_last_ & MSR_RI) && !(now & MSR_RI)) delta |= 0x04; // TERI: the ring has ended
        msr_last_ = now;
        return uint8_t(now | delta);
    }
    default: return scr_;
    }
}

void uart::write(uint8_t reg, uint8_t value) {
    bool dlab = lcr_ & LCR_DLAB;
    switch (reg) {
    case UART_THR:
        if (dlab)
            divisor_ = uint16_t((divisor_ & 0xFF00) | value);
        else if (mcr_ & MCR_LOOP)
            received(value);
        else
            to_line_(value);
        return;
    case UART_IER:
        if (dlab)
            divisor_ = uint16_t((divisor_ & 0x00FF) | value << 8);
        else
            ier_ = value & 0x0F;
        return;
    case UART_FCR: {
        // Turning the FIFO on or off empties it, as bit 1 (clear the receive FIFO) does; the
        // transmit side holds nothing to clear.
        bool toggled = (value ^ fcr_) & FCR_ENABLE;
        fcr_ = value & (FCR_ENABLE | 0xC0);
        if (toggled || (value & FCR_CLEAR_RX)) fifo_.clear();
        fill();
        return;
    }
    case UART_LCR: lcr_ = value; return;
    case UART_MCR:
        mcr_ = value & 0x1F;
        fill(); // leaving loopback lets the line's bytes in again
        return;
    case UART_LSR:
    case UART_MSR: return; // read-only
    default: scr_ = value; return;
    }
}

void uart::from_line(uint8_t byte) {
    held_.push_back(byte);
    fill();
}

// In loopback the receiver hears only the transmitter: the line's bytes wait.
void uart::fill() {
    while (!(mcr_ & MCR_LOOP) && !held_.empty() && fifo_.size() < capacity()) {
        fifo_.push_back(held_.front());
        held_.pop_front();
    }
}

// Only a byte looped back can find the FIFO full (the line's wait in held_): it is lost, and
// LSR shows the overrun once.
void uart::received(uint8_t byte) {
    if (fifo_.size() >= capacity()) {
        overrun_ = true;
        return;
    }
    fifo_.push_back(byte);
}

// In loopback the modem outputs drive the inputs: RTS to CTS, DTR to DSR, OUT1 to RI, OUT2 to
// DCD. Otherwise a connected line shows CTS, DSR and DCD.
uint8_t uart::modem_lines() const {
    if (mcr_ & MCR_LOOP)
        return uint8_t((mcr_ & MCR_RTS ? MSR_CTS : 0) | (mcr_ & MCR_DTR ? MSR_DSR : 0) |
                       (mcr_ & MCR_OUT1 ? MSR_RI : 0) | (mcr_ & MCR_OUT2 ? MSR_DCD : 0));
    return connected_ ? uint8_t(MSR_CTS | MSR_DSR | MSR_DCD) : 0;
}

} // namespace vpc
