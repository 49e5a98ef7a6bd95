// vpc: the virtual PC's command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <editline/readline.h>

#include "vpc/machine.h"

namespace {

const char* const HELP =
    "usage: vpc [--share DIR] [--read-only] [--lastdrive L] [--fcbs N] [--dos 3.3|5.0] [--keys TEXT]\n"
    "           [--env NAME[=VALUE]]... [--native] [--screen] [--trace-host FILE]\n"
    "           [--trace-guest LIST[=FILE]] [--codepage 437|850] [--timeout SECONDS]\n"
    "           [--boot IMAGE] [--hdd IMAGE] [--floppy-b IMAGE|none] [--write-images]\n"
    "           [--serial N[=unix:PATH]] [--ivshmem[=SIZE]] [--pci-host HOST]\n"
    "           [--net[=PORT|=udp]] [--rom SEG[:SIZE]]... [--fill SEG[:SIZE]]...\n"
    "           [-c LINE]... [PROGRAM [ARGS...]]\n"
    "\n"
    "Runs a small DOS PC with the redirector's host side. Each -c LINE is one line for its command\n"
    "interpreter, and PROGRAM ARGS... one more after them; without either, lines are read from\n"
    "standard input after a C:\\> prompt (with line editing and history on a terminal).\n"
    "\n"
    "  --share DIR        the host directory the guest sees as the host's \"/\" (default: the\n"
    "                     current directory)\n"
    "  --read-only        export it read-only: every change is refused (\"Access denied\")\n"
    "  --lastdrive L      the last drive letter DOS knows (C to Z, default E)\n"
    "  --fcbs N           the FCB count DOS reports (0 to 255, default 30)\n"
    "  --dos 3.3|5.0      the DOS kernel: DOS 3.30 (default), or MS-DOS 5.0 with the DOS 4.0+\n"
    "                     kernel data, drive and file tables and the extended open (INT 21h 6Ch)\n"
    "  --keys TEXT        keys queued for the guest, in order; \\r is Enter, \\n a line feed,\n"
    "                     \\t a tab, \\e Escape, \\xHH any byte, \\\\ a backslash\n"
    "  --env NAME         lets the guest read the host variable NAME through the host ROM service\n"
    "  --env NAME=VALUE   makes the guest see VALUE for NAME (HOME and USER are shown by default;\n"
    "                     no other host variable is)\n"
    "  --native           run the native builds of bridge and hostdisk instead of the .COM files\n"
    "  --screen           print the final text screen after the run\n"
    "  --trace-host FILE  write one line per host file server request to FILE\n"
    "  --trace-guest LIST[=FILE]\n"
    "                     write one line per guest call of the channels in LIST, comma-separated:\n"
    "                     int21, int2f, int10 (the interrupts), port (IN and OUT), all; to FILE\n"
    "                     or standard error\n"
    "  --codepage 437|850 the code page in which the guest sees host names (default 437)\n"
    "  --timeout SECONDS  end a run that takes longer (wall clock) with status 2\n"
    "  --boot IMAGE       boot a real DOS from the floppy image IMAGE in A: instead of running\n"
    "                     the DOS model; each line is typed when the guest waits for a key\n"
    "  --hdd IMAGE        a hard disk image with a partition table as C: (booted from when no\n"
    "                     --boot floppy is given)\n"
    "  --floppy-b IMAGE   the floppy image in B: (default: the project's hostbridge.img with\n"
    "                     BRIDGE.COM, HOSTDISK.COM and ANNEX.COM; none: an empty drive)\n"
    "  --write-images     let the guest change the image files (otherwise writes go to a\n"
    "                     private copy in memory)\n"
    "  --serial N         a 16550 UART on COMN (1 to 4; its base port in the BIOS data area),\n"
    "                     its line served by a host file server in vpc, made as the window's is\n"
    "  --serial N=unix:PATH\n"
    "                     the same UART, its line connected to the hostbridge-serve that listens\n"
    "                     on the Unix socket PATH\n"
    "  --ivshmem[=SIZE]   a PCI ivshmem-plain device 00:04.0 with SIZE bytes of memory (NK, NM;\n"
    "                     a power of two, default 16K) that BRIDGE -M moves below 1 MiB; the host\n"
    "                     file server then answers the doorbell in it instead of at F500:0000\n"
    "  --pci-host HOST    the PCI host bridge: i440fx (default), q35, or VVVV:DDDD for another one\n"
    "                     (no PAM registers); with a PAM as SeaBIOS leaves it (C0000h-E7FFFh\n"
    "                     read-only RAM)\n"
    "  --rom SEG[:SIZE]   an option ROM at SEG:0000 (C000 to EFFF; its 55AAh header and code in\n"
    "                     its first 512 bytes, zeros after; SIZE default 2K)\n"
    "  --fill SEG[:SIZE]  SIZE non-zero bytes at SEG:0000 (default 2K)\n"
    "  --net              a network card with a packet driver at INT 60h behind a model of an\n"
    "                     emulator's NAT: UDP for 10.0.2.2:5599 reaches a host file server in\n"
    "                     vpc, made as the window's is\n"
    "  --net=PORT         the same, the file server on UDP port PORT of 10.0.2.2\n"
    "  --net=udp          the same card, UDP for 10.0.2.2:P going to 127.0.0.1:P (a running\n"
    "                     hostbridge-serve on udp:P)\n"
    "  -c LINE            a command line: BRIDGE, HOSTDISK or ANNEX with their arguments run the\n"
    "                     built programs; NAME.COM runs a .COM file of the host; ECHO text; EXIT\n"
    "                     and the other built-in commands\n"
    "  PROGRAM [ARGS...]  the same as -c 'PROGRAM ARGS...'; the options end at PROGRAM (or --)\n"
    "  --help             this text\n"
    "  --version          the version, and where the programs are taken from\n"
    "\n"
    "Everything the guest prints goes to standard output, CR LF written as LF; so does what the\n"
    "guest writes to host file ids 1 and 2 (the redirector's -O output). The exit status is the\n"
    "return code of the last program run, 1 when a built-in command failed after it, and 2 when the\n"
    "virtual PC itself failed (the reason on standard error). A key wait with no key queued ends\n"
    "the run with status 2.\n"
    "\n"
    "The programs are taken from beside vpc (../share/hostbridge/dos and the native modules'\n"
    "directory when installed, the build's output directories in a build tree); the environment\n"
    "variables VPC_DOS_DIR (the .COM files) and VPC_NATIVE_DIR (the native modules) override them.\n";

[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "vpc: %s (see vpc --help)\n", why.c_str());
    std::exit(2);
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'e': out += '\x1b'; break;
        case '\\': out += '\\'; break;
        case 'x':
            if (i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            }
            [[fallthrough]];
        default: out += '\\'; out += c;
        }
    }
    return out;
}

// Where the programs are: $env, else `installed` or `built` relative to this executable,
// whichever exists (installed: bin/ beside share/; built: vpc/ beside dos/).
std::string program_dir(const char* env, const char* installed, const char* built) {
    if (const char* e = std::getenv(env); e && *e) return e;
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    std::filesystem::path p = (self / installed).lexically_normal();
    if (!std::filesystem::is_directory(p, ec)) p = (self / built).lexically_normal();
    return p.string();
}

// Writes guest text to stdout with CR LF as LF.
struct text_out {
    bool pending_cr = false;
    void put(std::string_view s) {
        for (char c : s) {
            if (pending_cr) {
                pending_cr = false;
                if (c != '\n') std::fputc('\r', stdout);
            }
            if (c == '\r')
                pending_cr = true;
            else
                std::fputc(c, stdout);
        }
        std::fflush(stdout);
    }
    void finish() {
        if (pending_cr) std::fputc('\r', stdout);
        pending_cr = false;
        std::fflush(stdout);
    }
};

// The interactive prompt on a terminal: libedit reads the line, with editing and history, and
// draws prompt and line itself; the guest's screen gets them through `quiet` console output.
void run_terminal(vpc::machine& m, bool& quiet) {
    rl_readline_name = "vpc";
    rl_inhibit_completion = 1; // host file names mean nothing at C:\>
    using_history();
    auto to_screen = [&](const std::string& s) {
        quiet = true;
        for (char c : s) m.console_out(uint8_t(c));
        quiet = false;
    };
    while (!m.exit_requested()) {
        std::string prompt = m.prompt();
        char* l = readline(prompt.c_str());
        if (!l) {
            to_screen(prompt);
            m.console_out('\r'); // end of input ends the prompt's line
            m.console_out('\n');
            return;
        }
        std::string line = l;
        std::free(l);
        to_screen(prompt + line + "\r\n");
        if (!line.empty()) add_history(line.c_str());
        m.run_line(line);
    }
}

} // namespace

// The command line's own defaults for vpc::config: instead of vpc/build_dirs.cpp's.
std::string vpc::default_dos_dir() {
    return program_dir("VPC_DOS_DIR", VPC_INSTALLED_DOS_DIR, VPC_BUILT_DOS_DIR);
}
std::string vpc::default_native_dir() {
    return program_dir("VPC_NATIVE_DIR", VPC_INSTALLED_NATIVE_DIR, VPC_BUILT_NATIVE_DIR);
}

int main(int argc, char** argv) {
    vpc::config cfg;
    std::vector<std::string> lines;
    bool show_screen = false;
    std::string floppy_b = "-"; // "-": the default, found after VPC_DOS_DIR
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) usage_error(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(HELP, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("vpc (hostbridge) %s\nDOS programs: %s\nnative modules: %s\n", HOSTBRIDGE_VERSION,
                        cfg.dos_dir.c_str(), cfg.native_dir.c_str());
            return 0;
        } else if (a == "--share") {
            cfg.share = value(i);
        } else if (a == "--read-only") {
            cfg.read_only = true;
        } else if (a == "--lastdrive") {
            std::string l = value(i);
            if (l.size() == 2 && l[1] == ':') l.pop_back();
            char c = l.size() == 1 ? char(std::toupper(static_cast<unsigned char>(l[0]))) : 0;
            if (c < 'C' || c > 'Z') usage_error("--lastdrive takes a letter from C to Z");
            cfg.lastdrive = c;
        } else if (a == "--fcbs") {
            std::string n = value(i);
            char* end = nullptr;
            long v = std::strtol(n.c_str(), &end, 10);
            if (n.empty() || *end || v < 0 || v > 255) usage_error("--fcbs takes a number from 0 to 255");
            cfg.fcbs = uint16_t(v);
        } else if (a == "--dos") {
            std::string v = value(i);
            if (v == "3.3" || v == "3.30")
                cfg.dos = vpc::dos_version::v330;
            else if (v == "5.0" || v == "5.00")
                cfg.dos = vpc::dos_version::v500;
            else
                usage_error("--dos takes 3.3 or 5.0");
        } else if (a == "--keys") {
            cfg.keys += unescape(value(i));
        } else if (a == "--env") {
            std::string e = value(i);
            if (e.empty() || e[0] == '=') usage_error("--env takes NAME or NAME=VALUE");
            cfg.env.push_back(e);
        } else if (a == "--native") {
            cfg.native = true;
        } else if (a == "--screen") {
            show_screen = true;
        } else if (a == "--trace-host") {
            cfg.trace_host = value(i);
        } else if (a == "--trace-guest") {
            std::string why;
            if (!vpc::parse_trace_guest(value(i), cfg, why)) usage_error("--trace-guest: " + why);
        } else if (a == "--codepage") {
            std::string cp = value(i);
            if (cp != "437" && cp != "850") usage_error("--codepage takes 437 or 850");
            cfg.codepage = uint16_t(std::stoi(cp));
        } else if (a == "--timeout") {
            std::string t = value(i);
            char* end = nullptr;
            double v = std::strtod(t.c_str(), &end);
            if (t.empty() || *end || !(v > 0)) usage_error("--timeout takes a number of seconds above 0");
            cfg.timeout = v;
        } else if (a == "--boot") {
            cfg.boot_floppy = value(i);
        } else if (a == "--hdd") {
            cfg.boot_hdd = value(i);
        } else if (a == "--floppy-b") {
            floppy_b = value(i);
        } else if (a == "--write-images") {
            cfg.write_images = true;
        } else if (a == "--serial") {
            std::string why;
            if (!vpc::parse_serial(value(i), cfg, why)) usage_error("--serial: " + why);
        } else if (a == "--ivshmem" || a.compare(0, 10, "--ivshmem=") == 0) {
            std::string why;
            if (!vpc::parse_ivshmem(a.size() > 9 ? a.substr(10) : "", cfg, why)) usage_error("--ivshmem: " + why);
        } else if (a == "--pci-host") {
            std::string why;
            if (!vpc::parse_pci_host(value(i), cfg, why)) usage_error("--pci-host: " + why);
        } else if (a == "--rom" || a == "--fill") {
            std::string why;
            if (!vpc::parse_upper(value(i), a == "--rom", cfg, why)) usage_error(a + ": " + why);
        } else if (a == "--net" || a.compare(0, 6, "--net=") == 0) {
            std::string why;
            if (!vpc::parse_net(a.size() > 5 ? a.substr(6) : "", cfg, why)) usage_error("--net: " + why);
        } else if (a == "-c") {
            lines.push_back(value(i));
        } else if (a == "--" || (!a.empty() && a[0] != '-')) {
            // PROGRAM [ARGS...]: the rest of the command line is one more line.
            std::string line;
            for (int k = a == "--" ? i + 1 : i; k < argc; k++)
                line.append(line.empty() ? "" : " ").append(argv[k]);
            if (!line.empty()) lines.push_back(line);
            break;
        } else {
            usage_error("unknown option " + a);
        }
    }
    cfg.floppy_b = floppy_b == "-" ? vpc::config::default_floppy_b(cfg.dos_dir) : floppy_b;
    std::error_code ec;
    if (!std::filesystem::is_directory(cfg.share, ec))
        usage_error("--share " + cfg.share + " is not a directory");

    text_out out;
    bool quiet = false; // output for the screen only (see run_terminal)
    std::unique_ptr<vpc::machine> machine;
    auto screen = [&] {
        if (show_screen && machine) std::fputs(machine->screen().c_str(), stdout);
    };
    try {
        machine = std::make_unique<vpc::machine>(cfg);
        vpc::machine& m = *machine;
        m.on_output([&](std::string_view s) {
            if (!quiet) out.put(s);
        });
        m.on_host_output([&](int, std::string_view s) { out.put(s); });
        if (cfg.booting() && !lines.empty()) {
            // The guest shows its own prompt; each line is typed at it as run_line does, and
            // the status is the return code of the last program that ended.
            for (const std::string& l : lines) m.run_line(l);
            out.finish();
            screen();
            return m.status();
        } else if (cfg.booting()) {
            // Without -c lines, one from standard input whenever the guest waits for one.
            int rc = m.boot([&](std::string& line) {
                char buf[512];
                if (!std::fgets(buf, sizeof buf, stdin)) return false;
                line = buf;
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                return true;
            });
            out.finish();
            screen();
            return rc;
        } else if (lines.empty() && isatty(STDIN_FILENO)) {
            run_terminal(m, quiet);
        } else if (lines.empty()) {
            m.run_shell(stdin);
        } else {
            for (const std::string& l : lines) {
                m.run_line(l);
                if (m.exit_requested()) break;
            }
        }
        out.finish();
        screen();
        return m.status();
    } catch (const vpc::failure& e) {
        out.finish();
        screen();
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        out.finish();
        screen();
        std::fprintf(stderr, "vpc: %s\n", e.what());
        return 2;
    }
}
