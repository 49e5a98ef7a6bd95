// Real DOS kernels in other people's emulators (Debian's qemu-system-i386, DOSBox), with BRIDGE
// talking to hostbridge-serve over their COM2 or QEMU's shared window (an ivshmem device and a
// debugcon doorbell): the child processes, the daemon, and a QEMU PC booted from a copy of a
// floppy image with its start-up batch file written by mtools.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <csignal>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qemu_tests {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p);
void put_file(const fs::path& p, const std::string& bytes);
std::string lf(const std::string& s); // without its CRs
bool contains(const std::string& text, const std::string& part);
// A program of programs/, built at test time.
fs::path program(const std::string& name);

// BIGFILE.COM's file: 256 blocks of 4096 bytes and 123 more, byte i being i mod 251.
constexpr size_t BIG_SIZE = 256 * 4096 + 123;
std::string pattern(size_t n);
// Its report without the time, and the reports it gives when all went well.
std::string untimed(const std::string& report);
inline const char* const WRITTEN = "create: ok\nclose: ok\n";
inline const char* const READ = "open: ok\nsize high=0010\nsize low=007B\nclose: ok\n";
// The seconds it reported ("ticks=XXXX.XXXX", BIOS ticks and 65536ths of one in hexadecimal, read
// from the PIT's channel 0); -1 without.
double seconds_of(const std::string& report);
// The seconds between two reports of BIGFILE T (the tick count's low word wraps after an hour).
double seconds_between(const std::string& before, const std::string& after);

// The size of a host file, 0 while it is not there.
size_t size_of(const fs::path& p);

// A free TCP port of the loopback interface, for a daemon to listen on.
int free_port();

// A child process: standard input from a pipe the test writes to (keys for a console), standard
// output and error into files. The destructor kills what still runs.
class process {
public:
    process(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err);
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    bool running();
    // Its exit status once it ended; -1 when it ended by a signal (a kill).
    int status();
    // Waits for the end at most `seconds`, then kills it.
    int wait(double seconds);
    void kill(int sig);
    void type(const std::string& keys);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
    bool ended_ = false;
};

// hostbridge-serve DIR ENDPOINT, started and waited for until it says it is ready.
class hostbridge_serve {
public:
    hostbridge_serve(const fs::path& share, const std::string& endpoint, const fs::path& trace);
    // Its ready line: "hostbridge-serve: listening on ENDPOINT" or "hostbridge-serve: pty PATH".
    const std::string& ready() const { return ready_; }
    // For a window: endpoint, the QEMU options it printed, as arguments (the memory device and
    // the doorbell), for pc::boot.
    const std::vector<std::string>& qemu_options() const { return qemu_; }
    // Stops it as a user would (SIGTERM), so that it writes its last counts.
    void stop();
    void kill() { proc_.kill(SIGKILL); }
    // Stops it without ending it (SIGSTOP), from any thread; resume() lets it go on.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }
    // The last "counts: ..." line of its trace.
    std::string counts() const;

private:
    fs::path trace_;
    process proc_;
    pid_t pid_;
    std::string ready_;
    std::vector<std::string> qemu_;
};

// Stops the daemon (SIGSTOP) from a thread of its own once `file` holds `bytes`: over the window
// DOS writes 1 MiB in a few hundredths of a second, faster than a boot's look every 10 ms.
class pause_at_size {
public:
    pause_at_size(hostbridge_serve& serve, const fs::path& file, size_t bytes);
    ~pause_at_size();
    pause_at_size(const pause_at_size&) = delete;
    pause_at_size& operator=(const pause_at_size&) = delete;
    bool paused() const { return paused_; }

private:
    std::atomic<bool> done_{false}, paused_{false};
    std::thread thread_;
};

// The value of `name=` in a line "counts: calls=N replays=N ...", or -1.
long count_of(const std::string& counts, const std::string& name);

// What a line of AUTOEXEC.BAT (echoed after the prompt) printed, up to the next prompt, with LF
// line ends; "<LINE not shown>" when the console does not show the line.
std::string shown(const std::string& console, const std::string& prompt, const std::string& line);

// Asks QEMU's monitor on a Unix socket (-monitor unix:PATH,server=on,wait=off) for `command`.
void monitor(const fs::path& socket, const std::string& command);

struct boot_result {
    int status = -1;     // QEMU's exit status: 3 after QEXIT.COM, -1 when killed at the time limit
    std::string console; // COM1: the BIOS's, the kernel's and the shell's output, LF line ends
};

// The kernels of the floppies, told apart by their files: FreeDOS's KERNEL.SYS, Enhanced
// DR-DOS's KERNEL.SYS with DCONFIG.SYS (its CONFIG.SYS) and DAUTO.BAT, else MS-DOS's IO.SYS.
enum class dos_kernel { freedos, msdos, edrdos };

// The PC QEMU makes: its chipset (`-machine pc` is the i440FX, `q35` the Q35), its network cards
// (by default none: their boot ROMs, which SeaBIOS copies into the upper memory area, only cost
// time), its monitor (`none`, or `unix:PATH,server=on,wait=off`), and whether a reset ends QEMU
// (-no-reboot; a reset from the monitor too) or boots the PC again.
struct machine_options {
    std::string machine = "pc";
    int e1000_nics = 0;
    std::string monitor = "none";
    bool reboot = false;
};

// How BRIDGE reaches the daemon: COM2 on a Unix socket (BRIDGE -2), or QEMU's shared window
// (BRIDGE -M: an ivshmem-plain device on the daemon's memory file, its doorbell an isa-debugcon
// on the daemon's socket, with the options the daemon prints).
struct host_link {
    const char* name;   // "serial" or "window", for test names and figures
    const char* option; // BRIDGE's
    bool window() const { return option[1] == 'M'; }
};
inline constexpr host_link SERIAL_LINK{"serial", "-2"}, WINDOW_LINK{"window", "-M"};
inline void PrintTo(const host_link& l, std::ostream* os) { *os << l.name; }

class pc;
// The daemon's endpoint for the link on this PC: unix:SOCKET, or window:MEMFILE,SOCKET.
std::string endpoint_of(const host_link& l, const pc& m);
// The QEMU options that connect the PC to that daemon.
std::vector<std::string> devices_of(const host_link& l, const pc& m, const class hostbridge_serve& serve);

// A QEMU PC: a copy of `image` as A: (QEXIT.COM added), a copy of the project's floppy as B:,
// a temporary host directory `share` for the daemon. COM1 is the console (the test's pipe in,
// a file out); COM2 or the window is what the boot names.
class pc {
public:
    explicit pc(const std::string& image);
    ~pc();
    pc(const pc&) = delete;
    pc& operator=(const pc&) = delete;

    dos_kernel kernel() const { return kernel_; }
    bool freedos() const { return kernel_ == dos_kernel::freedos; }
    // "FreeDOS", "MS-DOS 4.00" or "Enhanced DR-DOS", for the figures.
    std::string kernel_name() const;
    // The image's file name without its extension, naming the figures' files.
    const std::string& image_name() const { return image_name_; }
    // The shell's prompt on A:.
    std::string prompt() const { return kernel_ == dos_kernel::msdos ? "A>" : "A:\\>"; }
    // What a line of the start-up batch file printed (shown()), with a blank line before the next
    // prompt as most shells write one, whether this one does or not.
    std::string shown(const std::string& console, const std::string& line) const;
    machine_options options;
    // A path in the run's own temporary directory (sockets, traces).
    fs::path temp(const std::string& name) const { return work_ / name; }
    const fs::path& share() const { return share_; }

    void put_a(const std::string& name, const fs::path& file);
    std::string get_a(const std::string& name);
    // The start-up batch file (AUTOEXEC.BAT, Enhanced DR-DOS's DAUTO.BAT): `lines`, then two empty
    // lines (the console loses the last characters before the exit) and QEXIT.
    void autoexec(const std::vector<std::string>& lines);
    // Boots with `devices` (QEMU options that give it a COM2 or the window, or none) for at most
    // `seconds`; `during` is called every few milliseconds while QEMU runs, with the console so far.
    boot_result boot(const std::vector<std::string>& devices, double seconds,
                     const std::function<void(process& qemu, const std::string& console)>& during = {});

private:
    fs::path work_, share_;
    dos_kernel kernel_ = dos_kernel::msdos;
    std::string image_name_;
};

} // namespace qemu_tests
