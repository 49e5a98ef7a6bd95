// The whole system under a fixed workload, in both builds of bridge: the host transactions each
// operation takes beside what the redirector's rules prescribe, the guest instructions bridge
// executes per operation (emulated build), and the throughput of a COPY from D: to D: beside
// `cp` of the same file on the host in the same run. Prints Markdown (tools/bench.sh puts it into
// bench/RESULTS.md); the exit status is 1 when a count differs from the prescribed one.
//
// Run: <build dir>/bench/system/system_bench [--quick]   (--quick: 4 MiB instead of 16 for the native copy)
//      <build dir>/bench/system/system_bench --copy native|emulated MIB   (only that copy, to profile it)
//      <build dir>/bench/system/system_bench --sessions   (only the session on each kernel)
//      <build dir>/bench/system/system_bench --transports   (only the window beside the serial line)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/system/workload.h"
#include "protocol/window.h"

namespace {

namespace fs = std::filesystem;
using workload::step;

std::string requests(const std::map<uint32_t, unsigned>& m) {
    std::string s;
    for (const auto& [code, n] : m) {
        if (!n) continue;
        if (!s.empty()) s += ", ";
        s += std::to_string(n) + " " + workload::request_name(code);
    }
    return s.empty() ? "none" : s;
}

bool print_transactions(bool native) {
    workload::scratch_dir dir;
    std::vector<step> steps = workload::transactions(dir.path, native);
    std::printf("\n### Host transactions per operation (%s build)\n\n", native ? "native" : "emulated");
    if (!native)
        std::printf(
            "What the rules prescribe: a DOS read moves in pieces of at most 4096 bytes (SRV_READ each);\n"
            "a seek costs one SRV_SEEK at the next transfer only when it moved the position away from\n"
            "where the host file stands; an open asks for the file's status first. DIR, DEL and COPY\n"
            "are the shell's commands: DIR also searches for the volume label, COPY asks whether source\n"
            "and target are directories (a status each) and sets the copy's date and time at its close.\n\n");
    std::printf("| workload | prescribed | measured | |\n|---|---|---|---|\n");
    bool all = true;
    for (const step& s : steps) {
        bool same = s.prescribed == s.measured.requests;
        all = all && same;
        std::printf("| %s | %s | %s | %s |\n", s.name.c_str(), requests(s.prescribed).c_str(),
                    requests(s.measured.requests).c_str(), same ? "=" : "**differs**");
    }
    return all;
}

void print_guest_cost() {
    workload::scratch_dir dir;
    std::vector<step> steps = workload::guest_cost(dir.path, false);
    std::printf("\n### Guest instructions inside bridge per operation (emulated build)\n\n");
    std::printf("Every iteration of a `rep` string instruction counts as one instruction (so `rep movsd`\n"
                "counts once per double word), as the virtual PC's instruction counter sees them.\n\n");
    std::printf("| operation | instructions | per byte moved | goal |\n|---|---|---|---|\n");
    for (const step& s : steps) {
        bool transfer = s.name.find("4 KiB") != std::string::npos;
        if (transfer) {
            double per = double(s.measured.instructions) / 4096;
            std::printf("| %s | %llu | %.3f | < 0.5 per byte: %s |\n", s.name.c_str(),
                        (unsigned long long)s.measured.instructions, per, per < 0.5 ? "met" : "**not met**");
        } else {
            std::printf("| %s | %llu | | |\n", s.name.c_str(), (unsigned long long)s.measured.instructions);
        }
    }
}

double seconds_of(const std::function<void()>& what) {
    auto t0 = std::chrono::steady_clock::now();
    what();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void make_file(const fs::path& p, uint32_t size) {
    std::ofstream out(p, std::ios::binary);
    std::string block(65536, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = char(i * 13 + 5);
    for (uint32_t done = 0; done < size; done += uint32_t(block.size()))
        out.write(block.data(), std::streamsize(block.size()));
}

// A COPY from D: to D: of a file of `mib` MiB, beside cp of the same file; MB/s of each, the
// fastest of three runs.
void print_throughput(bool native, uint32_t mib) {
    workload::scratch_dir dir;
    make_file(dir.path / "BIG.BIN", mib << 20);
    workload::rig r(dir.path, native);
    double t_copy = 1e9, t_cp = 1e9;
    unsigned tx = 0;
    std::string cmd = "cp '" + (dir.path / "BIG.BIN").string() + "' '" + (dir.path / "CP.BIN").string() + "'";
    for (int i = 0; i < 3; i++) {
        workload::cost c = r.measure([&] {
            if (r.shell("COPY D:\\BIG.BIN D:\\COPY.BIN") != 0)
                throw vpc::failure("COPY failed:\n" + r.m().output());
        });
        t_copy = std::min(t_copy, c.seconds);
        tx = c.total();
        t_cp = std::min(t_cp, seconds_of([&] {
                            if (std::system(cmd.c_str()) != 0) throw vpc::failure("cp failed");
                        }));
    }
    if (fs::file_size(dir.path / "COPY.BIN") != (uint64_t(mib) << 20))
        throw vpc::failure("COPY made a wrong size");
    double mb = double(mib) * 1048576 / 1e6;
    std::printf("| %s | %u MiB | %.1f MB/s | %.1f MB/s | %.1f%% | %.1f µs | %s |\n",
                native ? "native" : "emulated", mib, mb / t_copy, mb / t_cp, 100 * t_cp / t_copy,
                1e6 * t_copy / tx, native ? "≥ 25% of cp" : "(test bed)");
}

// A COPY of 1 MiB from D: to D: on the emulated CPU over each transport the virtual PC has: the
// shared window, the serial line to the host server in the process, and the serial line to a
// hostbridge-serve on a Unix socket. The line moves each byte by port I/O (two or three IN/OUT
// a byte, each a call out of the emulator) and a CRC step, where the window copies blocks.
void print_transports() {
    std::printf("\n### Throughput: the window beside the serial line (virtual PC, emulated CPU)\n\n");
    std::printf("| transport | COPY D: to D: (1 MiB) | per 4 KiB transaction |\n|---|---|---|\n");
    struct way {
        const char* name;
        uint8_t com;
        bool daemon;
    } ways[] = {{"window (F500:0000, doorbell)", 0, false},
                {"serial COM2, host server in the process", 2, false},
                {"serial COM2, hostbridge-serve on a Unix socket", 2, true}};
    for (const way& w : ways) {
        workload::scratch_dir dir;
        make_file(dir.path / "BIG.BIN", 1 << 20);
        pid_t daemon = -1;
        vpc::config cfg;
        cfg.share = dir.path.string();
        cfg.budget = uint64_t(1) << 40;
        cfg.serial_com = w.com;
        if (w.daemon) {
            fs::path sock = dir.path.parent_path() / (dir.path.filename().string() + ".sock");
            int ready[2];
            if (pipe(ready) != 0) throw vpc::failure("pipe failed");
            daemon = fork();
            if (daemon == 0) {
                dup2(ready[1], 1);
                int quiet = open("/dev/null", O_WRONLY);
                if (quiet >= 0) dup2(quiet, 2);
                execl(HOSTBRIDGE_SERVE, HOSTBRIDGE_SERVE, dir.path.c_str(), ("unix:" + sock.string()).c_str(),
                      (char*)nullptr);
                _exit(127);
            }
            close(ready[1]);
            char c;
            while (read(ready[0], &c, 1) == 1 && c != '\n') {}
            close(ready[0]);
            cfg.serial_endpoint = "unix:" + sock.string();
        }
        double t = 0;
        {
            vpc::machine m(cfg);
            std::string bridge = w.com ? "BRIDGE -2" : "BRIDGE";
            if (m.run_line(bridge) != 0 || m.run_line("HOSTDISK D:") != 0)
                throw vpc::failure("BRIDGE or HOSTDISK did not start:\n" + m.output());
            t = seconds_of([&] {
                if (m.run_line("COPY D:\\BIG.BIN D:\\COPY.BIN") != 0)
                    throw vpc::failure("COPY failed:\n" + m.output());
            });
        }
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
        if (fs::file_size(dir.path / "COPY.BIN") != (1u << 20)) throw vpc::failure("COPY made a wrong size");
        // 256 reads and 256 writes of 4 KiB.
        std::printf("| %s | %.2f MB/s (%.2f s) | %.0f µs |\n", w.name, 1.048576 / t, t, 1e6 * t / 512);
    }
}

// The same session on each kernel: the DOS 3.30 and 5.0 models (the virtual PC's own shell) and
// every real kernel that HOSTBRIDGE_DOS_IMAGES lists, booted with the project's floppy in B: (the
// kernel's own shell). Each line's host transactions, guest instructions (kernel, shell and
// bridge together) and time, from where the line is typed to where the shell waits again.
struct session_line {
    std::string text;
    workload::cost cost;
};

std::vector<std::string> dos_images() {
    std::vector<std::string> out;
    const char* env = std::getenv("HOSTBRIDGE_DOS_IMAGES");
    std::string item;
    for (char c : std::string(env ? env : "") + ";") {
        if (c != ';') {
            item += c;
        } else if (!item.empty()) {
            out.push_back(item);
            item.clear();
        }
    }
    return out;
}

std::vector<session_line> kernel_session(const fs::path& share, const vpc::config& base) {
    std::vector<session_line> lines;
    for (const char* l : {"B:BRIDGE", "B:HOSTDISK D:", "COPY D:\\BIG.BIN D:\\COPY.BIN", "DIR D:\\SMALL",
                          "TYPE D:\\TEXT.TXT", "DEL D:\\SMALL\\*.TMP"})
        lines.push_back({l, {}});
    hostfs::options o;
    o.root = share.string();
    hostfs::server server(std::move(o));
    vpc::config cfg = base;
    cfg.share = share.string();
    cfg.budget = uint64_t(1) << 40;
    vpc::machine m(cfg);
    std::map<uint32_t, unsigned> counts;
    m.on_doorbell([&](uint8_t* window, size_t size) {
        uint32_t code;
        std::memcpy(&code, window + SRV_REQ_OFFSET + 0x10, sizeof code);
        counts[code]++;
        server.doorbell(window, size);
    });
    size_t next = 0;
    uint64_t at = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto close_line = [&] {
        if (!next) return;
        workload::cost& c = lines[next - 1].cost;
        c.requests = counts;
        c.instructions = m.instructions() - at;
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    auto open_line = [&] {
        counts.clear();
        at = m.instructions();
        t0 = std::chrono::steady_clock::now();
    };
    if (cfg.booting()) {
        m.boot([&](std::string& line) {
            close_line();
            if (next == lines.size()) return false;
            line = lines[next++].text;
            open_line();
            return true;
        });
    } else {
        for (session_line& l : lines) {
            // The model's shell runs BRIDGE and HOSTDISK by their names.
            std::string text = l.text.rfind("B:", 0) == 0 ? l.text.substr(2) : l.text;
            open_line();
            next++;
            if (m.run_line(text) != 0) throw vpc::failure(text + " failed:\n" + m.output());
            close_line();
        }
    }
    if (fs::file_size(share / "COPY.BIN") != fs::file_size(share / "BIG.BIN"))
        throw vpc::failure("the session's COPY made a wrong size:\n" + m.output());
    if (fs::exists(share / "SMALL" / "F0.TMP"))
        throw vpc::failure("the session's DEL left files:\n" + m.output());
    return lines;
}

void print_sessions() {
    std::printf("\n### A session on each kernel\n\n");
    std::printf(
        "The same lines on the DOS 3.30 and 5.0 models (the virtual PC's shell) and on each real kernel\n"
        "booted from HOSTBRIDGE_DOS_IMAGES (its own shell, BRIDGE and HOSTDISK from B:): a COPY of\n"
        "1 MiB from D: to D:, a DIR of 100 files, a TYPE of 16 KiB, a DEL of 100 files by wildcard.\n"
        "Instructions are the guest's, kernel and shell included; times those of this machine.\n\n");
    std::printf("| kernel | line | host transactions | guest instructions | time |\n|---|---|---|---|---|\n");
    struct kernel {
        std::string name;
        vpc::config cfg;
    };
    std::vector<kernel> kernels;
    kernels.push_back({"DOS 3.30 model", {}});
    kernels.push_back({"DOS 5.0 model", {}});
    kernels.back().cfg.dos = vpc::dos_version::v500;
    for (const std::string& image : dos_images()) {
        kernel k{fs::path(image).filename().string(), {}};
        k.cfg.boot_floppy = image;
        kernels.push_back(k);
    }
    for (const kernel& k : kernels) {
        workload::scratch_dir dir;
        make_file(dir.path / "BIG.BIN", 1 << 20);
        fs::create_directory(dir.path / "SMALL");
        for (int i = 0; i < 100; i++) {
            std::string name = "F"; // appended: g++ 12 -O3 warns falsely of "F" + std::string
            std::ofstream(dir.path / "SMALL" / name.append(std::to_string(i)).append(".TMP")) << i;
        }
        std::ofstream(dir.path / "TEXT.TXT") << std::string(16383, 'x') << '\n';
        for (const session_line& l : kernel_session(dir.path, k.cfg)) {
            if (l.text.find("BRIDGE") != std::string::npos || l.text.find("HOSTDISK") != std::string::npos)
                continue;
            std::printf("| %s | `%s` | %u | %llu | %.3f s |\n", k.name.c_str(), l.text.c_str(),
                        l.cost.total(), (unsigned long long)l.cost.instructions, l.cost.seconds);
        }
    }
    if (dos_images().empty()) std::printf("\n(no real kernel: HOSTBRIDGE_DOS_IMAGES is not set)\n");
}

} // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    try {
        if (argc == 2 && std::string(argv[1]) == "--sessions") {
            print_sessions();
            return 0;
        }
        if (argc == 2 && std::string(argv[1]) == "--transports") {
            print_transports();
            return 0;
        }
        if (argc == 4 && std::string(argv[1]) == "--copy") {
            print_throughput(std::string(argv[2]) == "native", uint32_t(std::atoi(argv[3])));
            return 0;
        }
        bool exact = print_transactions(false);
        exact = print_transactions(true) && exact;
        print_guest_cost();
        std::printf("\n### Throughput: COPY D: to D: beside cp on the host, in the same run\n\n");
        std::printf("| build | file | COPY | cp | COPY / cp | per transaction | goal "
                    "|\n|---|---|---|---|---|---|---|\n");
        print_throughput(true, quick ? 4 : 16);
        print_throughput(false, 1);
        print_transports();
        print_sessions();
        return exact ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "system_bench: %s\n", e.what());
        return 2;
    }
}
