// The virtual PC's internals, shared by its source files (not part of the public interface).
#pragma once
#include <unicorn/unicorn.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vpc/dos_kernel.h"
#include "vpc/machine.h"
#include "vpc/trace.h"

namespace vpc {

struct boot_pc;     // vpc/bios/pc_bios.h
struct serial_port; // vpc/serial/line.h
class pci_bus;      // vpc/pci/pci.h
class net_card;     // vpc/net/pktdrv.h
class line_end;

// Trap stubs: 4 bytes each from F000:0100 on. Each begins with INT STUB_INT, which the run loop
// recognises by its address; then IRET, RETF or HLT.
inline constexpr uint16_t STUB_FIRST = 0x0100;
inline constexpr uint16_t STUB_LIMIT = 0x4000;
inline constexpr uint8_t STUB_INT = 0xFF;
// The machine's own stack for interrupt() and far_call() without a stack of the caller's.
inline constexpr uint16_t OWN_STACK_SEG = SHELL_PSP;
inline constexpr uint16_t OWN_STACK_TOP = 0xFFF0;
inline constexpr uint16_t OWN_STACK_RESERVE = 0x200;

// All of the CPU state that a nested guest call saves and restores.
struct cpu_state {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags, eip;
    uint32_t cs, ds, es, ss, fs, gs;
};

inline constexpr uint16_t FLAG_CF = 0x0001, FLAG_ZF = 0x0040, FLAG_TF = 0x0100, FLAG_IF = 0x0200;

// ---- the write watch (vpc/watch.cpp) ----
struct watched_program {
    uint16_t seg;   // its PSP, which is its code segment
    uint32_t size;  // bytes of its memory from seg:0
    uint32_t entry; // linear address of its INT 2Fh entry; 0 while it installs
    uint32_t entry21 = 0; // and of its INT 21h entry (BRIDGE -L); 0: none
};

// Bytes a call may write: `len` bytes from seg:off, the offset wrapping within the segment as
// the CPU's 16-bit addressing does, or (flat) running on into the next segments.
struct watch_area {
    uint16_t seg, off;
    uint32_t len;
    bool flat = false;
};

// A call into a watched program's entry, from the entry until its return.
struct watched_call {
    size_t program;
    uint16_t ax;
    uint16_t ss, sp; // the caller's stack at the entry (the interrupt's frame)
    uint16_t ret_cs;
    uint64_t ret; // linear return address
    std::vector<watch_area> may_write;
    int depth;    // machine::impl::depth at the entry
    bool chained; // passed on to this program by the caller, which returns with it
};

struct write_watch {
    static constexpr uint64_t NOWHERE = ~uint64_t(0);
    std::vector<watched_program> programs;
    std::vector<watched_call> calls; // innermost last
    uint64_t ret_at = NOWHERE;       // the innermost call's return address
    uint64_t lol_return = NOWHERE;   // a booted kernel: where an INT 21h AH=52h returns to
    uint64_t sda_return = NOWHERE;   // and where its INT 21h AX=5D06h returns to
    uint16_t kernel_seg = DOS_SEG;   // the kernel data segment (a booted kernel's: the list of lists')
    uint16_t lol_off = DOS_LOL;      // the list of lists' offset in kernel_seg
    // A booted kernel whose AX=5D06h has shown its swappable data area: the model's layout of
    // that format, its fields sda_shift bytes further on in kernel_seg. Null: the model's own.
    const dos_layout* booted = nullptr;
    uint16_t sda_shift = 0;
    bool install_next = false; // the next program run is watched from its start
    watch_figures figures;
    bool at_entry(uint64_t address) const {
        for (const watched_program& w : programs)
            if (w.entry && (w.entry == address || w.entry21 == address)) return true;
        return false;
    }
};

struct stub {
    enum kind_t { IRET, RETF, TRAP, RETURN, DEAD } kind;
    service fn;
    const void* owner = nullptr; // the native program that made a trap
};

// A native program run: its module and the native_host it was given (kept while it is resident).
struct native_program {
    machine& m;
    void* handle = nullptr;
    native_host host{};
    ~native_program();
};

struct machine::impl {
    explicit impl(machine& m, config c);
    ~impl();

    machine& m;
    config cfg;
    uint8_t* mem = nullptr;
    uc_engine* uc = nullptr;
    uc_hook hooks[4] = {};
    uc_hook write_hook = 0; // the write watch's, once something is watched

    // ---- stubs ----
    std::vector<stub> stubs;
    std::unordered_map<uint32_t, size_t> stub_at; // linear address -> index
    uint16_t stub_next = STUB_FIRST;
    uint32_t return_stub = 0; // seg << 16 | off
    uint32_t make_stub(stub s, uint8_t last_byte, uint32_t at = 0);

    // ---- CPU and run loop ----
    uint64_t vtime = 0; // guest instructions executed, plus idle jumps
    uint64_t next_tick = TICK_INSNS;
    uint64_t elapsed_ticks = 0;
    int64_t clock_shift = 0; // seconds DOS's set date and time added
    int64_t clock_seconds() const;
    uint64_t budget_end = 0;
    int depth = 0; // nested guest calls in progress
    bool program_running = false;
    bool return_hit = false;
    uint16_t own_sp = OWN_STACK_TOP;
    // what the hooks saw during one uc_emu_start
    uint64_t slice_count = 0, slice_limit = 0;
    bool count_stop = false;
    int intno = -1;
    std::exception_ptr hook_error;
    bool in_hook = false;                // the doorbell is being served inside the emulator
    std::unique_ptr<guest_trace> tracer; // null unless config::trace_guest
    void trace_port(bool out, uint16_t port, uint32_t value, int size); // from a port hook
    bool timer_irq = false;                                             // ticks raise INT 08h
    bool tick_pending = false; // a tick whose INT 08h has not been taken yet
    write_watch watch;
    std::unique_ptr<boot_pc> boot;                  // a booted PC's BIOS state (null: the DOS model)
    std::chrono::steady_clock::time_point deadline; // config::timeout's end
    uint32_t steps = 0;                             // slices run, for the time-out's check

    cpu_state save();
    void restore(const cpu_state& s);
    regs read_regs();
    void write_regs(const regs& r);
    void step();
    void run_until_return(uint16_t ss, uint16_t sp);
    void run_program();
    void handle_interrupt(int n);
    void vector_to(uint8_t n, regs& r);
    void trace_int(uint8_t n, const regs& r);
    trace_scope stub_trace(uint32_t at);
    void tick();
    void start_budget();
    [[noreturn]] void guest_error(const std::string& what);
    void nested(uint16_t target_cs, uint16_t target_ip, bool push_flags, regs& r);

    // ---- console, keyboard ----
    std::string transcript;
    bool pending_cr = false;
    std::function<void(std::string_view)> out_sink;
    uint16_t cursor_row = 0, cursor_col = 0;
    std::deque<uint16_t> keys;
    bool key_polled = false;  // a status check has found no key since the last read
    uint32_t empty_polls = 0; // status checks in a row that found no key
    void emit(std::string_view text);

    // ---- host side ----
    std::function<void(uint8_t*, size_t)> doorbell;        // set by on_doorbell: replaces the server
    std::function<void(uint8_t*, size_t)> server_doorbell; // the host file server, made on first use
    std::string host_out[3];
    std::function<void(int, std::string_view)> host_sink;
    std::FILE* trace = nullptr;
    std::shared_ptr<void> file_server; // the host file server behind the adapter
    void host_write(int id, const uint8_t* p, size_t n);
    // An access of `size` bytes (1, 2 or 4) to a port; all ones where no device answers.
    void port_out(uint16_t port, uint32_t value, int size = 1);
    uint32_t port_in(uint16_t port, int size = 1);
    std::unique_ptr<serial_port> serial; // config::serial_com's UART (null: none)
    std::unique_ptr<pci_bus> pci;        // config::ivshmem, config::pci_host (null: no PCI)
    // The window the doorbell's server answers in: the PCI device memory with config::ivshmem,
    // else guest memory at F500:0000; size its bytes.
    uint8_t* host_window(size_t& size);
    // Where the guest reaches that window: its segment and size (F500h without a device; the
    // device memory's segment while it is routed below 1 MiB, 0 otherwise).
    watch_area window_area();
    std::unique_ptr<net_card> net;       // config::net's card (null: none)
    // n bytes of the guest ROM among the trap stubs, for code of the machine's own.
    uint32_t rom_bytes(uint16_t n);

    // ---- DOS, shell, native programs ----
    std::unique_ptr<dos_kernel> dos;
    std::vector<regs> int2f_log;
    std::map<std::string, shell_command> commands;
    int status = 0;
    bool exit_req = false;
    // Batch files (vpc/batch.cpp): ECHO's state, the batch files running (CALLs nest them), a
    // CALL under way, and the batch file a line started in its batch file's place.
    struct batch_start {
        std::string path, started_as, args;
    };
    bool echo = true;
    int batch_depth = 0;
    bool batch_call = false, batch_pending = false;
    batch_start batch_next;
    std::vector<std::unique_ptr<native_program>> natives;

    // ---- own-stack measurement (VPC_STACK_LOG) ----
    struct stack_area {
        uint16_t seg, off, size;
    };
    std::vector<stack_area> stacks; // own stacks of resident programs, to measure
    std::string exec_path;          // the host file of the image exec_image runs
    void note_resident(const std::string& host_path, uint16_t psp);
    void log_stack_use();
};

// The write watch's side of the run loop (vpc/watch.cpp): the code hook calls watch_code at a
// watched entry and at the innermost call's return address; watch_unwind ends the calls beyond the first `keep` when a run is left by an exception.
void watch_code(machine::impl& p, uint64_t address);
void watch_unwind(machine::impl& p, size_t keep);
// A program run begins (its PSP) and ends (how): what run_program asked to watch is followed.
void watch_program_start(machine::impl& p, uint16_t psp);
void watch_drop_freed(machine::impl& p); // after a memory block is freed
void watch_program_end(machine::impl& p, uint16_t psp, const program_exit* how);
// A booted kernel: after each slice, looks for BRIDGE hooking INT 2Fh and going resident.
void watch_boot_scan(machine::impl& p);

// v as `digits` upper-case hexadecimal digits, for messages.
inline std::string hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// s with its letters in upper case, as DOS keeps names.
inline std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Installers of the parts of the machine, each in its own file.
bool bios_key_check(machine& m); // INT 16h AH=01h's answer (see bios.cpp)
void bios_install(machine& m);
void host_install(machine& m);
void command_install(machine& m);
void batch_install(machine& m);
// Runs the batch file at the DOS path `path`, started by the name `started_as` (%0) with `args`.
int run_batch(machine& m, const std::string& path, const std::string& started_as, const std::string& args);
// The directories of the environment's PATH, in order.
std::vector<std::string> path_dirs(machine& m);
// Find first (4Eh, vpc/interpreter.cpp) for a normal file of that name, as the command
// interpreter looks for one; `found` gets its path with the name as the search gave it.
bool find_file(machine& m, const std::string& path, std::string& found);
// The host file server behind the doorbell; fails with vpc::failure when the share is unusable.
std::shared_ptr<void> host_file_server(machine::impl& p, std::function<void(uint8_t*, size_t)>& doorbell);
// The serial line's host end in this process: a hostfs::serial_link made as the window's server
// is, whose replies go to the port's UART.
std::unique_ptr<line_end> host_serial_link(machine::impl& p, serial_port& port);
// The network card's host in this process: a hostfs::udp_link made as the window's server is.
std::shared_ptr<void> host_udp_link(machine::impl& p,
                                    std::function<void(const uint8_t*, size_t, const std::string& peer)> send);
// The UART of config::serial_com and its BIOS data (vpc/serial/line.cpp).
void serial_install(machine& m);
// The PCI bus and the upper memory's ROMs and blocks of config (vpc/pci/install.cpp).
void pci_install(machine& m);
// The network card of config::net (vpc/net/pktdrv.cpp).
void net_install(machine& m);
// The frames waiting for the guest's receiver, delivered now (an idle call with interrupts taken).
void net_idle(machine& m);

} // namespace vpc
