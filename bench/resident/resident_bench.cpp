// How much of its 752-byte own stack BRIDGE.COM uses, and how much memory it keeps resident (with
// the window, with the serial line for its transport, and with the window in a PCI device's
// memory): the real binary on the emulated CPU of
// the virtual PC, taken through fixed scenarios, each on a freshly booted machine (the stack use
// CTL_TRACE reports is a high-water mark since loading).
//
// Run:
//   cmake --build <build dir> --target resident_bench
//   <build dir>/bench/resident/resident_bench
// It measures the BRIDGE.COM of its own build (VPC_DOS_DIR may name another directory), made by
// the real-mode compiler that build was configured with: clang++ by default, g++ with
// -DDOS_COMPILER=gcc. The exit status is 1 when a scenario did not run as scripted, 0 otherwise.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "bench/resident/scenarios.h"

using namespace stack_scenarios;

int main() {
    std::string com = vpc::config{}.dos_dir + "/BRIDGE.COM";
    std::error_code ec;
    auto size = std::filesystem::file_size(com, ec);
    if (ec) {
        std::fprintf(stderr, "resident_bench: no %s\n", com.c_str());
        return 1;
    }
    std::printf("BRIDGE.COM by %s (%s): %llu bytes\n", DOS_COMPILER_NAME, DOS_FLAGS,
                (unsigned long long)size);
    int failed = 0, resident = -1;
    std::printf("%-58s stack use (of %d)\n", "scenario", STACK_SIZE);
    for (const scenario& s : SCENARIOS) {
        measured r = run(s);
        if (r.resident >= 0) resident = r.resident;
        if (r.overrun)
            std::printf("%-58s OVERRUN (%d or more: the redirector shut down)\n", s.name, STACK_SIZE);
        else if (!r.failure.empty())
            std::printf("%-58s %4d  failed: %s\n", s.name, r.stack_use, r.failure.c_str());
        else
            std::printf("%-58s %4d\n", s.name, r.stack_use);
        if (r.overrun || !r.failure.empty()) failed++;
    }
    std::printf("resident size: %d bytes\n", resident);
    // With the serial line for the transport, its code and data stay as well (BRIDGE -2 on a PC
    // with a UART on COM2; the report of HOSTDISK +t).
    int serial = -1;
    try {
        vpc::config cfg;
        cfg.serial_com = 2;
        vpc::machine m(cfg);
        m.run_line("BRIDGE -2");
        m.run_line("HOSTDISK +t");
        std::smatch mt;
        if (std::regex_search(m.output(), mt, std::regex("resident size=(\\d+)"))) serial = std::stoi(mt[1]);
    } catch (const vpc::failure& e) {
        std::fprintf(stderr, "resident_bench: BRIDGE -2: %s\n", e.what());
    }
    std::printf("resident size with the serial line (BRIDGE -2): %d bytes\n", serial);
    if (serial < 0) failed++;
    // With the window in a PCI device's memory (BRIDGE -M): only its segment is a variable.
    int pci = -1;
    try {
        vpc::config cfg;
        cfg.ivshmem = 0x4000;
        vpc::machine m(cfg);
        m.run_line("BRIDGE -M");
        m.run_line("HOSTDISK +t");
        std::smatch mt;
        if (std::regex_search(m.output(), mt, std::regex("resident size=(\\d+)"))) pci = std::stoi(mt[1]);
    } catch (const vpc::failure& e) {
        std::fprintf(stderr, "resident_bench: BRIDGE -M: %s\n", e.what());
    }
    std::printf("resident size with the PCI window (BRIDGE -M): %d bytes\n", pci);
    if (pci < 0) failed++;
    // With long names (BRIDGE -L) their code and data stay, and the serial line's before them.
    int lfn = -1;
    try {
        vpc::machine m(vpc::config{});
        m.run_line("BRIDGE -L");
        m.run_line("HOSTDISK +t");
        std::smatch mt;
        if (std::regex_search(m.output(), mt, std::regex("resident size=(\\d+)"))) lfn = std::stoi(mt[1]);
    } catch (const vpc::failure& e) {
        std::fprintf(stderr, "resident_bench: BRIDGE -L: %s\n", e.what());
    }
    std::printf("resident size with long names (BRIDGE -L): %d bytes\n", lfn);
    if (lfn < 0) failed++;
    // The bound the build computed from the code (tools/stack_bound.py), beside the measured use.
    std::ifstream in(vpc::config{}.dos_dir + "/BRIDGE.stack");
    std::string key;
    int value, bound = -1, unnested = -1;
    while (in >> key >> value) {
        if (key == "bound") bound = value;
        if (key == "unnested") unnested = value;
        in.ignore(1 << 20, '\n');
    }
    if (bound >= 0)
        std::printf("static stack bound: %d (%d without a call nested in the prompt)\n", bound, unnested);
    else
        std::printf("static stack bound: none (no BRIDGE.stack)\n");
    return failed ? 1 : 0;
}
