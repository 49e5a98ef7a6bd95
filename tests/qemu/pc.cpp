#include "tests/qemu/pc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/command.h"

namespace qemu_tests {

using clock = std::chrono::steady_clock;

std::string file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void put_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string lf(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

fs::path program(const std::string& name) { return fs::path(PROGRAM_DIR) / name; }

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char(i % 251);
    return s;
}

std::string shown(const std::string& console, const std::string& prompt, const std::string& line) {
    std::string text = lf(console);
    size_t at = text.find(prompt + line + "\n");
    if (at == std::string::npos) return "<" + line + " not shown>";
    at += prompt.size() + line.size() + 1;
    return text.substr(at, text.find("\n" + prompt, at) - at);
}

std::string untimed(const std::string& report) { return lf(report.substr(0, report.find("ticks="))); }

namespace {

// "ticks=XXXX.XXXX" as 65536ths of a tick; -1 without.
long long fine_ticks(const std::string& report) {
    size_t at = report.find("ticks=");
    if (at == std::string::npos || report.size() < at + 15 || report[at + 10] != '.') return -1;
    return std::stoll(report.substr(at + 6, 4), nullptr, 16) << 16 | std::stoll(report.substr(at + 11, 4), nullptr, 16);
}

// The PIT's channel 0 as the BIOS sets it: 1,193,182 Hz counted down from 65,536.
constexpr double PIT_HZ = 1193182.0;

} // namespace

double seconds_of(const std::string& report) {
    long long t = fine_ticks(report);
    return t < 0 ? -1 : t / PIT_HZ;
}

double seconds_between(const std::string& before, const std::string& after) {
    long long t0 = fine_ticks(before), t1 = fine_ticks(after);
    if (t0 < 0 || t1 < 0) return -1;
    return ((t1 - t0) & 0xFFFFFFFF) / PIT_HZ;
}

size_t size_of(const fs::path& p) {
    std::error_code ec;
    size_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(s, (sockaddr*)&a, n) != 0 || getsockname(s, (sockaddr*)&a, &n) != 0)
        throw std::runtime_error("port");
    close(s);
    return ntohs(a.sin_port);
}

process::process(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in[0], 0);
        dup2(o, 1);
        dup2(e, 2);
        close(in[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    input_ = in[1];
}

process::~process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(input_);
}

bool process::running() {
    if (ended_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    ended_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
}

int process::status() {
    running();
    return status_;
}

int process::wait(double seconds) {
    auto end = clock::now() + std::chrono::duration<double>(seconds);
    while (running() && clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (running()) {
        kill(SIGKILL);
        while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status_;
}

void process::kill(int sig) {
    if (running()) ::kill(pid_, sig);
}

void process::type(const std::string& keys) {
    if (write(input_, keys.data(), keys.size()) != ssize_t(keys.size())) throw std::runtime_error("type");
}

namespace {

// The words of a line as a POSIX shell splits it, for what the daemon prints: blanks between
// words, single quotes around a word with other characters.
std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string w;
    bool in_word = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '\'')
                quoted = false;
            else
                w += c;
        } else if (c == '\'') {
            quoted = in_word = true;
        } else if (c == ' ') {
            if (in_word) words.push_back(w);
            w.clear();
            in_word = false;
        } else {
            w += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(w);
    return words;
}

} // namespace

hostbridge_serve::hostbridge_serve(const fs::path& share, const std::string& endpoint, const fs::path& trace)
    : trace_(trace), proc_({SERVE_BINARY, "--trace", trace.string(), share.string(), endpoint},
                           trace.string() + ".out", trace.string() + ".err"),
      pid_(proc_.pid()) {
    // It says so on its standard output once it accepts connections; a window: endpoint first
    // prints the QEMU options that go with it.
    auto end = clock::now() + std::chrono::seconds(10);
    while (clock::now() < end && proc_.running()) {
        std::istringstream out(file_text(trace.string() + ".out"));
        std::vector<std::string> qemu;
        for (std::string l; std::getline(out, l) && !out.eof();) {
            if (l.rfind("hostbridge-serve: qemu ", 0) == 0) qemu = shell_words(l.substr(23));
            if (l.rfind("hostbridge-serve: listening on ", 0) == 0 ||
                l.rfind("hostbridge-serve: pty ", 0) == 0) {
                ready_ = l;
                qemu_ = qemu;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("hostbridge-serve not ready: " + file_text(trace.string() + ".err"));
}

void hostbridge_serve::stop() {
    proc_.kill(SIGTERM);
    proc_.wait(10);
}

std::string hostbridge_serve::counts() const {
    std::string text = file_text(trace_), last;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("counts: ", 0) == 0) last = l;
    return last;
}

pause_at_size::pause_at_size(hostbridge_serve& serve, const fs::path& file, size_t bytes)
    : thread_([this, &serve, file, bytes] {
          while (!done_ && size_of(file) < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
          if (done_) return;
          serve.pause();
          paused_ = true;
      }) {}

pause_at_size::~pause_at_size() {
    done_ = true;
    thread_.join();
}

long count_of(const std::string& counts, const std::string& name) {
    size_t at = counts.find(" " + name + "=");
    return at == std::string::npos ? -1 : std::stol(counts.substr(at + name.size() + 2));
}

void monitor(const fs::path& socket, const std::string& command) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = socket.string();
    if (s < 0 || path.size() >= sizeof a.sun_path) throw std::runtime_error("monitor socket");
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        throw std::runtime_error("monitor: cannot connect to " + path);
    }
    std::string line = command + "\n";
    bool sent = write(s, line.data(), line.size()) == ssize_t(line.size());
    // The monitor echoes the command once it has run it; then the connection may go.
    std::string got;
    auto end = clock::now() + std::chrono::seconds(10);
    pollfd p{s, POLLIN, 0};
    while (sent && clock::now() < end && got.find(command) == std::string::npos && poll(&p, 1, 100) >= 0) {
        char buf[512];
        ssize_t n = p.revents ? read(s, buf, sizeof buf) : 0;
        if (n < 0 || (p.revents && n == 0)) break;
        got.append(buf, size_t(n));
    }
    close(s);
    if (!sent || got.find(command) == std::string::npos) throw std::runtime_error("monitor: " + command + ": " + got);
}

std::string endpoint_of(const host_link& l, const pc& m) {
    if (l.window()) return "window:" + m.temp("window.mem").string() + "," + m.temp("doorbell").string();
    return "unix:" + m.temp("com2").string();
}

std::vector<std::string> devices_of(const host_link& l, const pc& m, const hostbridge_serve& serve) {
    if (l.window()) return serve.qemu_options();
    return {"-serial", "unix:" + m.temp("com2").string()};
}

namespace {

void mtools(const std::string& args) {
    test_support::command_result r = test_support::run_command("MTOOLS_SKIP_CHECK=1 " + args);
    if (r.status != 0) throw std::runtime_error(args + ": " + r.err);
}

} // namespace

pc::pc(const std::string& image) {
    std::string tmpl = (fs::temp_directory_path() / "hostbridge-qemu-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    work_ = tmpl;
    share_ = work_ / "share";
    fs::create_directories(share_);
    fs::copy_file(image, work_ / "A.img");
    fs::copy_file(FLOPPY_IMAGE, work_ / "B.img");
    image_name_ = fs::path(image).stem().string();
    // The root directory's entries hold the names as 8 and 3 upper-case characters.
    std::string bytes = file_text(image);
    if (bytes.find("DCONFIG SYS") != std::string::npos)
        kernel_ = dos_kernel::edrdos;
    else if (bytes.find("KERNEL  SYS") != std::string::npos)
        kernel_ = dos_kernel::freedos;
    put_a("QEXIT.COM", program("QEXIT.COM"));
}

std::string pc::kernel_name() const {
    switch (kernel_) {
    case dos_kernel::freedos: return "FreeDOS";
    case dos_kernel::edrdos: return "Enhanced DR-DOS";
    case dos_kernel::msdos: break;
    }
    return "MS-DOS 4.00";
}

std::string pc::shown(const std::string& console, const std::string& line) const {
    std::string s = qemu_tests::shown(console, prompt(), line);
    // The batch file's closing ECHO. lines show whether the shell writes a blank line before
    // its prompt, as FreeCOM 0.82, MS-DOS's and DR-DOS's COMMAND.COM do and FreeCOM 0.86 does not.
    const std::string echo = prompt() + "ECHO.\n\n";
    if (contains(lf(console), echo + prompt() + "ECHO.")) s += "\n";
    return s;
}

pc::~pc() {
    std::error_code ec;
    fs::remove_all(work_, ec);
}

void pc::put_a(const std::string& name, const fs::path& file) {
    using test_support::shell_quote;
    mtools("mcopy -o -i " + shell_quote((work_ / "A.img").string()) + " " + shell_quote(file.string()) + " " +
           shell_quote("::/" + name));
}

std::string pc::get_a(const std::string& name) {
    using test_support::shell_quote;
    fs::path out = work_ / "from-a";
    fs::remove(out);
    mtools("mcopy -o -i " + shell_quote((work_ / "A.img").string()) + " " + shell_quote("::/" + name) + " " +
           shell_quote(out.string()));
    return file_text(out);
}

void pc::autoexec(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text.append(l).append("\r\n");
    text += "ECHO.\r\nECHO.\r\nA:\\QEXIT\r\n";
    std::string name = kernel_ == dos_kernel::edrdos ? "DAUTO.BAT" : "AUTOEXEC.BAT";
    put_file(work_ / name, text);
    put_a(name, work_ / name);
}

boot_result pc::boot(const std::vector<std::string>& devices, double seconds,
                     const std::function<void(process&, const std::string&)>& during) {
    // The console on COM1 (SeaBIOS copies the screen there and reads keys from it); the exit
    // device at F4h; by default no network card (its boot ROM only costs time); TCG, as a
    // machine without KVM has it.
    std::vector<std::string> argv = {QEMU_BINARY,
                                     "-accel",
                                     "tcg",
                                     "-nographic",
                                     "-monitor",
                                     options.monitor,
                                     "-machine",
                                     options.machine + ",graphics=off",
                                     "-m",
                                     "16",
                                     "-drive",
                                     "file=" + (work_ / "A.img").string() + ",format=raw,if=floppy,index=0",
                                     "-drive",
                                     "file=" + (work_ / "B.img").string() + ",format=raw,if=floppy,index=1",
                                     "-boot",
                                     "a",
                                     "-rtc",
                                     "base=utc",
                                     "-device",
                                     "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                     "-serial",
                                     "stdio"};
    if (!options.reboot) argv.push_back("-no-reboot");
    if (!options.e1000_nics) argv.insert(argv.end(), {"-nic", "none"});
    for (int i = 0; i < options.e1000_nics; i++) argv.insert(argv.end(), {"-nic", "user,model=e1000"});
    argv.insert(argv.end(), devices.begin(), devices.end());
    fs::path console = work_ / "console.txt";
    boot_result r;
    {
        process qemu(argv, console, work_ / "qemu.err");
        auto end = clock::now() + std::chrono::duration<double>(seconds);
        while (qemu.running() && clock::now() < end) {
            if (during) during(qemu, file_text(console));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.status = qemu.wait(0);
    }
    for (char c : file_text(console))
        if (c != '\r') r.console += c;
    std::string err = file_text(work_ / "qemu.err");
    if (!err.empty()) r.console += "\n[qemu: " + err + "]";
    return r;
}

} // namespace qemu_tests
