// Real DOS kernels in other people's emulators (Debian's qemu-system-i386, DOSBox), with BRIDGE
// on their COM2 talking to hostbridge-serve: the child processes, the daemon, and a QEMU PC
// booted from a copy of a floppy image with AUTOEXEC.BAT written by mtools.
#pragma once
#include <sys/types.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <string>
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
// The seconds it reported ("ticks=XXXX", BIOS ticks in hexadecimal); -1 without.
double seconds_of(const std::string& report);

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
    // The last "counts: ..." line of its trace.
    std::string counts() const;

private:
    fs::path trace_;
    process proc_;
    std::string ready_;
    std::vector<std::string> qemu_;
};

// The value of `name=` in a line "counts: calls=N replays=N ...", or -1.
long count_of(const std::string& counts, const std::string& name);

// What a line of AUTOEXEC.BAT (echoed after the prompt) printed, up to the next prompt, with LF
// line ends; "<LINE not shown>" when the console does not show the line.
std::string shown(const std::string& console, const std::string& prompt, const std::string& line);

struct boot_result {
    int status = -1;     // QEMU's exit status: 3 after QEXIT.COM, -1 when killed at the time limit
    std::string console; // COM1: the BIOS's, the kernel's and the shell's output, LF line ends
};

// A QEMU PC: a copy of `image` as A: (QEXIT.COM added), a copy of the project's floppy as B:,
// a temporary host directory `share` for the daemon. COM1 is the console (the test's pipe in,
// a file out), COM2 what the boot names.
class pc {
public:
    explicit pc(const std::string& image);
    ~pc();
    pc(const pc&) = delete;
    pc& operator=(const pc&) = delete;

    bool freedos() const { return freedos_; }
    // The shell's prompt on A:.
    std::string prompt() const { return freedos_ ? "A:\\>" : "A>"; }
    // A path in the run's own temporary directory (sockets, traces).
    fs::path temp(const std::string& name) const { return work_ / name; }
    const fs::path& share() const { return share_; }

    void put_a(const std::string& name, const fs::path& file);
    std::string get_a(const std::string& name);
    // AUTOEXEC.BAT: `lines`, then two empty lines (the console loses the last characters before
    // the exit) and QEXIT.
    void autoexec(const std::vector<std::string>& lines);
    // Boots with `com2` (QEMU options that give it a COM2, or a window: daemon's qemu_options(),
    // or none) for at most `seconds`; `during` is called every few milliseconds while QEMU runs,
    // with the console so far.
    boot_result boot(const std::vector<std::string>& com2, double seconds,
                     const std::function<void(process& qemu, const std::string& console)>& during = {});

private:
    fs::path work_, share_;
    bool freedos_ = false;
};

} // namespace qemu_tests
