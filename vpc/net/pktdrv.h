// The virtual PC's network card (config::net): a packet driver at INT 60h (dosdefs/pktdrv.h) and
// behind it a small model of an emulator's user-mode NAT, whose host 10.0.2.2 hands UDP datagrams
// to a hostfs::udp_link in this process or to a hostbridge-serve on 127.0.0.1. Internal to the
// virtual PC.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vpc/machine.h"

namespace vpc {

using frame = std::vector<uint8_t>;

class net_card {
public:
    net_card(machine& m);
    ~net_card();
    // A frame for the guest is waiting and a receiver can take it.
    bool ready() const { return !to_guest_.empty() && !delivering_; }
    // Hands the guest's receiver the next frame (from the run loop, with interrupts on).
    void deliver();
    // A tick of virtual time: the daemon's socket is looked at.
    void tick();
    void inject(frame f) { queue_guest(std::move(f)); }
    machine::net_hook hook;
    machine::net_figures counts;

private:
    struct handle {
        bool used = false;
        uint16_t type = 0; // big-endian as in the frame's field
        uint16_t seg = 0, off = 0;
    };
    void serve(regs& r);
    void from_guest(frame f);
    void nat(const frame& f);
    void to_guest(frame f); // through the hook
    void queue_guest(frame f);
    void udp_to_guest(const uint8_t* data, size_t n, uint16_t guest_port, uint16_t host_port);
    void ask_guest();
    frame udp_frame(const uint8_t* data, size_t n, uint16_t guest_port, uint16_t host_port);
    void poll_socket(int wait_ms);

    machine& m_;
    handle handles_[4];
    std::deque<frame> to_guest_;
    bool delivering_ = false;
    uint8_t guest_mac_[6] = {};
    uint8_t guest_ip_[4] = {10, 0, 2, 15};
    bool guest_known_ = false; // its MAC, from its ARP request or its reply to ours
    bool asked_ = false;
    std::vector<std::pair<frame, int>> held_; // datagrams for a guest not known yet
    std::shared_ptr<void> link_;              // the hostfs::udp_link
    int fd_ = -1;                             // the daemon's socket (udp:PORT)
    uint16_t guest_port_ = 0;
};

} // namespace vpc
