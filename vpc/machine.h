// The virtual PC: 1 MiB of guest memory, an emulated 16-bit CPU, a small BIOS, a DOS kernel model,
// the host side of the shared window (F500:0000, doorbell port 0xFCE0) and the host ROM service
// (F000:4000). See vpc/README.md for the memory map, the virtual clock and the command line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/native/native_host.h"

namespace vpc {

// The guest CPU's 16-bit registers, as services and tests see them.
using regs = native_cpu;

// The virtual PC itself failed: a guest error (invalid opcode, unknown DOS function, runaway
// program), a missing program file, a key wait with an empty keyboard queue. The command line
// prints what() as its one-line reason and exits with status 2.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text of the failure that ends a key wait with an empty keyboard queue.
inline constexpr const char* NO_KEY_MESSAGE = "no key queued: the guest waits for a key";

// Where the built programs are: the build's output directories (vpc/build_dirs.cpp), unless the
// environment variables VPC_DOS_DIR / VPC_NATIVE_DIR name others. The vpc command line defines
// both itself, relative to where it lies.
std::string default_dos_dir();
std::string default_native_dir();

// Channels of the guest call trace (config::trace_guest), see vpc/README.md.
inline constexpr unsigned TRACE_INT10 = 1, TRACE_INT21 = 2, TRACE_INT2F = 4, TRACE_PORT = 8;
// What the write watch does with a write outside what the call being served may write: record
// it (watch_figures::violations), or also fail the run with vpc::failure.
enum class watch_mode { off, record, fail };

// What the write watch has seen.
struct watch_figures {
    uint64_t calls = 0;                  // calls that entered a watched program
    uint64_t writes = 0;                 // writes of its code checked
    std::vector<std::string> violations; // one line each: address, CS:IP, the call's AX
};

// The DOS kernel the model is (config::dos): DOS 3.30, or MS-DOS 5.0 with the DOS 4.0+ layouts
// of the kernel data, the drive table and the file table, and INT 21h AH=6Ch.
enum class dos_version : uint8_t { v330, v500 };

struct config {
    std::string share = ".";                         // host directory the file server exports as "/"
    char lastdrive = 'E';                            // LASTDRIVE: drive table entries A: to this letter
    uint16_t fcbs = 30;                              // the FCB count DOS reports (kernel data 044h)
    std::string keys;                                // keys queued for the guest, in order
    std::vector<std::string> env = {"HOME", "USER"}; // host variables the ROM service may show:
                                                     // NAME (the host's value) or NAME=VALUE
    bool native = false;                             // BRIDGE/HOSTDISK/ANNEX run the native modules
    std::string trace_host;                          // host file server trace file ("" = none)
    bool read_only = false;                          // the host file server refuses every change
    unsigned trace_guest = 0;                        // TRACE_ bits (0: no guest trace)
    std::string trace_guest_file;                    // where the guest trace goes ("" = stderr)
    uint16_t codepage = 437;                         // the guest's code page for host names: 437 or 850
    std::string dos_dir = default_dos_dir();         // BRIDGE.COM, HOSTDISK.COM, ANNEX.COM
    std::string native_dir = default_native_dir();   // bridge.so, hostdisk.so
    uint64_t budget = 1'000'000'000;                 // instructions one top-level run may execute
    watch_mode watch = watch_mode::fail;             // BRIDGE's writes on the emulated CPU (machine::watched)
    double timeout = 0;                              // wall-clock seconds a run may take (0: no limit)
    // A PC that boots a real DOS from disk images (machine::boot) instead of running the DOS
    // model: A: a floppy image, C: a hard disk image with a partition table, B: another floppy
    // (default_floppy_b(): the project's own, beside dos_dir; "none" for an empty drive). Writes
    // change a private copy in memory unless write_images is set.
    std::string boot_floppy;
    std::string boot_hdd;
    std::string floppy_b = default_floppy_b(dos_dir);
    bool write_images = false;
    bool booting() const { return !boot_floppy.empty() || !boot_hdd.empty(); }
    // The floppy the build makes (hostbridge.img, with BRIDGE.COM, HOSTDISK.COM, ANNEX.COM), where
    // it lies beside the DOS programs' directory: dos_dir/../hostbridge.img, in the build tree as
    // installed (share/hostbridge/); "" when there is none.
    static std::string default_floppy_b(const std::string& dos_dir);
    dos_version dos = dos_version::v330; // the DOS kernel's personality
    // A 16550 UART on COM serial_com (0: none, 1 to 4), its base port in the BIOS data area. Its
    // line leads to a hostfs::serial_link in this process, made from the same fields as the
    // window's host file server (share, read_only, codepage, trace_host), or with
    // serial_endpoint "unix:PATH" to a hostbridge-serve listening on that Unix socket.
    uint8_t serial_com = 0;
    std::string serial_endpoint;
    // A PCI bus (vpc/pci/pci.h): an ivshmem-plain function 00:04.0 with `ivshmem` bytes of device
    // memory (0: none; a power of two from 4 KiB), behind the host bridge whose dword 0 pci_host
    // holds (0: the i440FX where there is a device, else no bus at all). BRIDGE -M moves the
    // device memory below 1 MiB; the doorbell's server then answers in it, not at F500:0000.
    uint32_t ivshmem = 0;
    uint32_t pci_host = 0;
    // What lies in the upper memory area at start: option ROMs (55AAh, their size / 512, then
    // code in their first 512 bytes) and blocks of non-zero bytes, each at seg:0000.
    struct upper_block {
        uint16_t seg;
        uint32_t size;
        bool rom;
    };
    std::vector<upper_block> upper;
    // A network card with a packet driver at INT 60h (vpc/net/), behind it a model of an
    // emulator's user-mode NAT: the host 10.0.2.2 (MAC 52:55:0A:00:02:02) answers ARP, drops
    // IPv4 packets with a wrong header checksum, and hands UDP datagrams for 10.0.2.2:net_port to
    // a hostfs::udp_link in this process made from the window's server fields, or, with
    // net_endpoint "udp", those for any port P to 127.0.0.1:P (a running hostbridge-serve).
    bool net = false;
    uint16_t net_port = 5599;
    std::string net_endpoint;
    bool net_ask_arp = false;      // the host asks the guest's address before its first answer (a LAN's host)
    bool net_refuse_types = false; // the driver refuses every access_type
};

// Sets cfg.trace_guest and cfg.trace_guest_file from "CHANNEL,CHANNEL...[=FILE]" (int10, int21,
// int2f, port, all); false with the reason otherwise.
bool parse_trace_guest(const std::string& option, config& cfg, std::string& why);

// Sets cfg.serial_com and cfg.serial_endpoint from "N" or "N=unix:PATH" (N 1 to 4); false with
// the reason otherwise.
bool parse_serial(const std::string& option, config& cfg, std::string& why);

// Adds a block to cfg.upper from "SEG[:SIZE]" (hexadecimal segment C000-EFFF, SIZE bytes, NK or
// NM; 2K unless given), a ROM or non-zero bytes; false with the reason otherwise.
bool parse_upper(const std::string& option, bool rom, config& cfg, std::string& why);
// Sets cfg.ivshmem from a size ("" = 16K; bytes, NK or NM, a power of two from 4K to 1M), and
// cfg.pci_host from "i440fx", "q35" or "VVVV:DDDD" (any other host bridge, hexadecimal vendor and
// device); false with the reason otherwise.
bool parse_ivshmem(const std::string& option, config& cfg, std::string& why);
bool parse_pci_host(const std::string& option, config& cfg, std::string& why);
// Sets cfg.net and its endpoint from "", "PORT" or "udp" (--net[=...]); false with the reason otherwise.
bool parse_net(const std::string& option, config& cfg, std::string& why);

class dos_kernel;
struct shell_command;

// A C++ service behind a trap stub. `r` holds the guest registers at the stub (CS:IP pointing at
// the stub's IRET or RETF, SS:SP at the interrupt's return frame); whatever the service leaves in
// `r` is loaded back into the CPU, and the guest goes on from r.cs:r.ip.
using service = std::function<void(regs& r)>;

class machine {
public:
    explicit machine(config cfg = {});
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    const config& cfg() const;

    // ---- memory ----
    uint8_t* mem(); // the guest's 1 MiB
    static constexpr uint32_t linear(uint16_t seg, uint16_t off) { return (uint32_t(seg) << 4) + off; }
    uint8_t rd8(uint16_t seg, uint16_t off);
    uint16_t rd16(uint16_t seg, uint16_t off);
    uint32_t rd32(uint16_t seg, uint16_t off);
    void wr8(uint16_t seg, uint16_t off, uint8_t v);
    void wr16(uint16_t seg, uint16_t off, uint16_t v);
    void wr32(uint16_t seg, uint16_t off, uint32_t v);
    void write(uint16_t seg, uint16_t off, const void* data, size_t n);
    std::string read_asciiz(uint16_t seg, uint16_t off, size_t max = 256);
    void write_asciiz(uint16_t seg, uint16_t off, std::string_view text);
    // After host code has written guest code into memory: drops the emulator's translations of
    // the `size` bytes from seg:off, so that the new code runs and not the old.
    void code_changed(uint16_t seg, uint16_t off, uint32_t size);

    // ---- running guest code ----
    // One line of the command interpreter; returns its status (see status()). On a machine made
    // for booting, the line is typed at the booted DOS's own prompt (booting it and waiting for
    // the prompt on first use) ahead of any keys queued already, which answer what the line's
    // programs ask; the run goes on until the shell waits for a line again, and the result is
    // the return code of the last program that ended during the line (INT 21h AH=4Ch, 31h; 0 for
    // AH=00h, INT 20h, 27h, and when none ended). A key wait that is not for a command line (a
    // question of the shell or a program) with no key queued fails with NO_KEY_MESSAGE and the
    // text left of the cursor; the machine is of no further use then.
    int run_line(const std::string& line);
    // The interactive command interpreter: a prompt, then lines from `in` until its end or EXIT.
    void run_shell(std::FILE* in);
    std::string prompt(); // the interpreter's prompt, "C:\>"
    // The exit status of the command lines so far: the return code of the last program run, or 1
    // once a built-in command failed after it.
    int status() const;
    bool exit_requested() const; // EXIT was given
    void request_exit();

    // Runs a .COM or .EXE file of the host (`dos_path` "" = C:\ plus its upper-cased file name) with a
    // command tail (" -t": the text after the command name, leading blank included) and returns its
    // return code. A program that stays resident keeps its memory.
    int exec(const std::string& host_path, const std::string& tail, const std::string& dos_path = "");
    int exec_image(const std::vector<uint8_t>& image, const std::string& dos_path, const std::string& tail);
    // Runs a program file of a DOS drive (a .COM or .EXE image, read through DOS, so through the
    // redirector on a network drive); -code when DOS cannot read it (-2: not found).
    int exec_dos(const std::string& dos_path, const std::string& tail);
    // Runs the native build of a program (a module with native_program_start) under `dos_path`.
    int exec_native(const std::string& module_path, const std::string& dos_path, const std::string& tail);
    // The programs of the build, as run_line runs them: name is BRIDGE, HOSTDISK or ANNEX.
    int run_program(const std::string& name, const std::string& tail);

    // A guest INT n through the vector table with the registers in r, as a program would issue it;
    // returns when the handler has returned, with the registers it returned in r. SS:SP = 0:0 runs
    // it on a stack of the machine's own; otherwise the interrupt pushes on r.ss:r.sp.
    void interrupt(uint8_t n, regs& r);
    // A far call to seg:off with the registers in r; the callee returns with RETF.
    void far_call(uint16_t seg, uint16_t off, regs& r);

    // A stub in the guest ROM whose execution (INT n through a vector holding it, or a jump or
    // call to it) runs `fn`; kind IRET stubs end with an interrupt return, kind RETF with a far
    // return. Returns the stub's far address (segment << 16 | offset).
    enum class stub_kind { IRET, RETF };
    uint32_t add_service(stub_kind kind, service fn);
    // A raw trap: fn gets the CPU state with CS:IP = the trap's own address and must leave the
    // CS:IP (and stack) the guest goes on from.
    uint32_t add_trap(service fn);
    uint32_t vector(uint8_t n); // segment << 16 | offset
    void set_vector(uint8_t n, uint32_t seg_off);
    // Sets or clears the carry flag in the interrupt return frame at r.ss:r.sp, which the
    // stub's IRET hands back to the caller.
    void set_frame_carry(const regs& r, bool carry);
    void set_frame_zero(const regs& r, bool zero);

    // ---- console, keyboard, clock ----
    const std::string& output() const;                          // everything the guest printed, CR LF as LF
    void on_output(std::function<void(std::string_view)> sink); // the bytes as printed (CR LF kept)
    void console_out(uint8_t ch);                               // the BIOS teletype: screen and transcript
    std::string screen() const;                                 // the 80x25 text screen, trailing blanks cut
    void queue_keys(const std::string& text);
    bool key_available() const;
    uint16_t key_read();           // scan code << 8 | character; fails when empty
    uint32_t ticks() const;        // the BIOS tick count at 0000:046C
    uint64_t instructions() const; // guest instructions executed so far
    void advance_to_next_tick();   // the idle step: virtual time jumps ahead
    // DOS packed date << 16 | packed time of the virtual clock.
    uint32_t dos_now() const;
    // Sets the virtual clock (INT 21h AH=2Bh, 2Dh): false for a date DOS refuses (before 1980 or
    // after 2099) or a time out of range, and nothing changes.
    bool set_dos_clock(int year, int month, int day, int hour, int minute, int second);

    // ---- host side ----
    // Replaces the host file server: fn gets the window (guest memory at F500:0000, or the PCI
    // device memory with config::ivshmem) and its size.
    // It is called during the guest's port write and must not run guest code.
    void on_doorbell(std::function<void(uint8_t* window, size_t size)> fn);
    const std::string& host_output(int id) const; // bytes written to host file id 1 or 2
    void on_host_output(std::function<void(int id, std::string_view bytes)> sink);
    // Every byte that crosses the serial line (config::serial_com), either way, as it crosses:
    // fn may change it, and returns false to drop it (a line that loses or damages bytes).
    // Fails with vpc::failure on a machine without a serial port.
    void on_serial_byte(std::function<bool(bool to_host, uint8_t& byte)> fn);
    // Every frame that crosses the network card (config::net), either way, as it crosses: fn
    // returns the frames that go on now (none: lost; two: duplicated; one held from before and
    // this one: reordered), any of them changed. Fails with vpc::failure without a card.
    using net_hook = std::function<std::vector<std::vector<uint8_t>>(bool to_host, std::vector<uint8_t> frame)>;
    void on_net_frame(net_hook fn);
    // A frame for the guest as if it came in on the wire (foreign frames, floods), past the hook.
    void net_inject(std::vector<uint8_t> frame);
    struct net_figures {
        uint64_t to_host = 0, to_guest = 0; // frames that crossed
        uint64_t ring_full = 0;             // frames for the guest lost: the driver's ring held 9
        uint64_t refused = 0;               // the receiver handed a null buffer
        uint64_t bad_sum = 0;               // IPv4 packets dropped for their header checksum
        uint64_t udp = 0;                   // datagrams handed to the host
        uint64_t arp_asked = 0;             // ARP requests the host sent the guest
        uint64_t arp_answered = 0;          // ARP replies from the guest
    };
    const net_figures& net_counts() const;
    // The value the ROM service at F000:4000 would give for a name (false: refused).
    bool host_getenv(const std::string& name, std::string& value) const;

    // ---- a booted PC (config::boot_floppy, boot_hdd) ----
    // Boots from A: (or C: without a floppy) and runs the guest; each time it waits for a key with
    // none queued, the next line from next_line is typed, followed by Enter. Returns 0 when the
    // guest waits again after the last line; fails with vpc::failure as any run does (and on
    // config::timeout). Only on a machine made for booting, and not with run_line on it.
    int boot(std::function<bool(std::string& line)> next_line);

    // ---- the write watch ----
    // Every write that the code of a watched resident program makes is checked against what the
    // call it serves may write (the rules are one table in vpc/watch.cpp); a call begins when the
    // CPU reaches the program's INT 2Fh entry and ends when it returns to its caller. While a
    // program installs, its own memory block, the INT 2Fh vector and the window may be written.
    // run_program watches BRIDGE on the emulated CPU from its start on, unless config::watch is
    // off. The native build runs on the host's CPU, where no write can be watched.
    // watch_resident watches a program that is resident already: its code segment (= its PSP),
    // the bytes of its image from seg:0, and its entry (segment << 16 | offset); with the watch
    // off it does nothing.
    void watch_resident(uint16_t seg, uint32_t size, uint32_t entry);
    const watch_figures& watched() const;

    // ---- I/O ports ----
    // An access of `size` bytes (1, 2 or 4) as the CPU's IN and OUT make it: all ones where no
    // device answers. A test's look at the PCI bus (CF8h/CFCh), the UART, the doorbell.
    uint32_t port_read(uint16_t port, int size = 1);
    void port_write(uint16_t port, uint32_t value, int size = 1);

    // ---- hardware interrupts ----
    // On: every timer tick raises INT 08h, taken as the CPU takes a hardware interrupt (through
    // the vector table, on the stack in use) at the first instruction boundary with interrupts
    // enabled. Off by default: the tick count advances all the same.
    void timer_interrupts(bool on);

    // ---- the DOS model ----
    dos_kernel& dos();
    const std::vector<regs>& int2f_calls() const; // calls that reached the default INT 2Fh
    void clear_int2f_calls();
    // The command interpreter's built-in commands; add_command replaces one of the same name.
    void add_command(const std::string& name, std::function<int(machine&, const std::string& args)> fn);
    const shell_command* find_command(const std::string& name) const;

    struct impl;
    impl& internals();

private:
    std::unique_ptr<impl> p_;
};

// A built-in command of the command interpreter: gets the machine and the text after the command
// name (leading blanks removed); returns 0 for success, 1 for failure.
struct shell_command {
    std::string name; // upper case
    std::function<int(machine&, const std::string& args)> fn;
};

} // namespace vpc
