// The BIOS of a booted PC (vpc --boot, --hdd): what a real DOS kernel and its shell call, the
// disk drives, the keyboard that types the command lines when the guest waits, the PC's ports.
// Internal to the virtual PC; see vpc/README.md, "Booting a DOS from disk images".
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "vpc/bios/disk.h"
#include "vpc/machine.h"

namespace vpc {

namespace bios {

// Tells a guest that waits for a key from one that only looks: DOS kernels do not block in
// INT 16h AH=00h but poll AH=01h (or 11h), calling only the idle interrupts in between (INT
// 28h; MS-DOS also INT 2Ah AH=84h and INT 15h AH=41h). A run of WAIT_POLLS empty polls with
// nothing but those between them, one of them at least, is a wait; any other interrupt (a clock
// read, output, a disk access) starts the count again.
// A run of polls with nothing at all between them is a pause with a time-out as often as a wait:
// FreeDOS 2043 and later poll AH=01h for their "Press F8" pause and read the tick count at
// 0040:006Ch straight from memory between the polls, with no call that the BIOS could see. The
// BIOS then lets time pass, a tick per poll, as the guest does nothing but wait for the timer, so
// that such a pause runs out in virtual time; the run is a wait only once it has lasted
// LONGEST_PAUSE ticks.
class key_wait {
public:
    static constexpr unsigned WAIT_POLLS = 16;
    static constexpr uint64_t LONGEST_PAUSE = 1092; // ticks: a minute
    enum class kind { idle, neutral, other };
    enum class verdict { looks, pass_time, waits };
    // What a guest INT n with AX = ax means for the count (INT 16h itself is counted by its
    // service: its polls, as empty_poll or key_seen).
    static kind classify(uint8_t n, uint16_t ax);
    void interrupt(uint8_t n, uint16_t ax) {
        kind k = classify(n, ax);
        if (k == kind::other) restart();
        if (k == kind::idle) idle_ = true;
    }
    // A poll that found no key, at `tick` (the ticks of virtual time so far): waits once the
    // guest waits; pass_time where the BIOS lets the next tick come before it answers.
    verdict empty_poll(uint64_t tick);
    void key_seen() { restart(); }
    // Work that no waiting guest does (the doorbell of the host channel, say): the count starts
    // again.
    void activity() { restart(); }

private:
    void restart() {
        polls_ = 0;
        idle_ = false;
    }
    unsigned polls_ = 0;
    bool idle_ = false;   // an idle call between the run's polls
    uint64_t since_ = 0;  // the tick of the run's WAIT_POLLS-th poll
};

} // namespace bios

// The run ends: the command lines are used up and the guest waits for a key again.
struct boot_finished {};

// The booted PC's state (machine::impl::boot; null when the machine runs its DOS model).
struct boot_pc {
    bios::drives drives;
    bios::key_wait wait;
    std::function<bool(std::string&)> next_line; // the next command line to type; false: none
    bool started = false;                        // machine::run_line: booted and at the prompt
    bool line_mode = false;                      // run_line runs: a wait ends the run (waiting)
    bool waiting = false;                        // the guest waits for a line (run_line mode)
    uint8_t last_int21 = 0;                      // AH of the last INT 21h the guest issued
    int exit_code = 0;                           // of the last program that ended in this line
    bool keys_pending = false;                   // --keys, typed at the first wait
    uint8_t pic_mask = 0xB8, pic_mask2 = 0x9D;   // the interrupt controllers' masks after POST
    uint8_t cmos_index = 0;
    uint8_t port61 = 0;
    uint16_t pit_count = 0;
    bool pit_high = false; // the timer's next counter byte read is the high one
    bool kbc_output = false; // the keyboard controller's next data byte is its output port (D1h)
    uint32_t ignore_stub = 0;
    // The write watch's look-out for BRIDGE (vpc/watch.cpp, watch_boot_scan).
    uint32_t seen_int2f = 0;
    uint16_t candidate = 0, candidate_paras = 0; // a program that hooked INT 2Fh, its block then
};

// Whether the guest's key wait is one for a command line: the kernel's buffered line input
// (INT 21h AH=0Ah, MS-DOS's COMMAND.COM), or a prompt ending in '>' left of the cursor (FreeCOM
// reads its line key by key with AH=07h, as it reads the answer to a question). A question
// ("Overwrite ... (Yes/No/All/Quit)?", "Abort, Retry, Fail?") is not: a line typed there would be
// taken as its answer, key by key.
bool line_wait(machine::impl& p);
// The text left of the cursor on its row: what the guest shows where it waits.
std::string cursor_text(machine::impl& p);

// Replaces the model's BIOS with the booted PC's: vectors, BIOS data, ROM tables, the drives
// of the configuration. Called by the machine's constructor when config::boot_* names an image.
void boot_install(machine& m);
// A guest INT n instruction, seen before it is vectored.
void boot_observe(machine::impl& p, uint8_t n, const regs& r);
uint8_t boot_port_in(machine::impl& p, uint16_t port);
void boot_port_out(machine::impl& p, uint16_t port, uint8_t value);
// machine::run_line on a booted PC (vpc/bios/boot.cpp).
int boot_run_line(machine& m, const std::string& line);
// Loads the boot sector as INT 19h does and points the CPU at it.
void boot_load(machine::impl& p, regs& r);

} // namespace vpc
