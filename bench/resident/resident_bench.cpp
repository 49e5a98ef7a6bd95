// How much of its 752-byte own stack BRIDGE.COM uses, and how much memory it keeps resident: the
// real binary on the emulated CPU of the virtual PC, taken through fixed scenarios, each on a
// freshly booted machine (the stack use CTL_TRACE reports is a high-water mark since loading).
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
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/deep_paths.h"
#include "vpc/machine.h"

namespace {

using deep::deep_paths;

const int STACK_SIZE = 752;

struct scenario {
    const char* name;
    const char* options;                   // BRIDGE's command tail
    std::function<bool(vpc::machine&, deep_paths&)> run;   // false: it did not go as scripted
};

bool printed(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// A lock of the plain file table entry; with `drop_output` the host never answers the write of
// its trace line, else it never answers the lock itself.
bool silent_lock(vpc::machine& m, deep_paths& d, bool drop_output, int index = 30) {
    if (drop_output)
        d.drop_next_output = true;
    else
        d.drop_next = 45;
    d.setup(0x0002, index);
    size_t at = m.output().size();
    m.queue_keys("k");
    d.call(0x0A, 10, index);
    return printed(m.output().substr(at), "Fileserver timeout...\n");
}

// A wildcard rename whose rename request the host never answers: the deepest handler, stopped
// at its deepest point.
bool silent_wild_rename(vpc::machine& m, deep_paths& d, int index = 30) {
    d.finds = true;
    d.drop_next = 8;
    d.setup(0x0002, index, "X:\\SOME\\DEEPER\\PATH\\*.TXT", "X:\\SOME\\DEEPER\\PATH\\*.BAK");
    size_t at = m.output().size();
    m.queue_keys("k");
    d.call(0x11, 0x20, index);
    d.finds = false;
    return printed(m.output().substr(at), "Fileserver timeout...\n");
}

// An open refused with a sharing violation; while DOS shows the prompt, `inner` makes a call.
bool in_the_prompt(vpc::machine& m, deep_paths& d, std::function<bool()> inner) {
    bool ran = false, ok = false;
    d.share_violation = true;
    m.dos().crit_error = [&](uint16_t, uint16_t, const vpc::regs&) -> uint8_t {
        ran = true;
        ok = inner();
        return 3;                          // fail
    };
    d.setup(0x0002);
    d.call(0x16, 0x0002);
    d.share_violation = false;
    m.dos().crit_error = nullptr;
    return ran && ok;
}

const std::vector<scenario> SCENARIOS = {
    {"installed", "", [](vpc::machine&, deep_paths&) { return true; }},
    {"installed with -o -t", " -o -t", [](vpc::machine&, deep_paths&) { return true; }},
    {"every redirector function, traced to the host", " -o -t",
     [](vpc::machine&, deep_paths& d) {
         d.every_function();
         return printed(d.to_host, "###PID");
     }},
    {"assertion report to the host", " -o -t",
     [](vpc::machine& m, deep_paths& d) {
         d.setup(0x8002);
         m.queue_keys("abcdefgh");
         d.call(0x0A, 10);
         return printed(d.to_host, "###ASSERT failed");
     }},
    {"timeout while a trace line goes to the host", " -o -t",
     [](vpc::machine& m, deep_paths& d) { return silent_lock(m, d, true); }},
    {"wildcard rename, the host silent on the rename", " -o -t",
     [](vpc::machine& m, deep_paths& d) { return silent_wild_rename(m, d); }},
    {"nested in the sharing prompt: lock timeout, screen, -t", " -t",
     [](vpc::machine& m, deep_paths& d) { return in_the_prompt(m, d, [&] { return silent_lock(m, d, false, 31); }); }},
    {"nested in the sharing prompt: trace line timeout, -o -t", " -o -t",
     [](vpc::machine& m, deep_paths& d) { return in_the_prompt(m, d, [&] { return silent_lock(m, d, true, 31); }); }},
    {"nested in the sharing prompt: wildcard rename, -o -t", " -o -t",
     [](vpc::machine& m, deep_paths& d) { return in_the_prompt(m, d, [&] { return silent_wild_rename(m, d, 31); }); }},
};

struct measured {
    int stack_use = -1;                    // -1: no report
    int resident = -1;
    bool overrun = false;                  // the redirector shut down: the stack ran past its end
    std::string failure;                   // why the scenario did not run as scripted
};

measured run(const scenario& s) {
    measured r;
    vpc::machine m;
    deep_paths d(m);
    try {
        if (m.run_line(std::string("BRIDGE") + s.options) != 0) {
            r.failure = "BRIDGE did not install";
            return r;
        }
        if (!s.run(m, d))
            r.failure = "not as scripted";
        size_t at = m.output().size(), host_at = d.to_host.size();
        d.trace(1);
        std::string report = d.to_host.substr(host_at) + m.output().substr(at);
        std::smatch mt;
        if (std::regex_search(report, mt, std::regex("###Stack use = (\\d+) resident size=(\\d+)"))) {
            r.stack_use = std::stoi(mt[1]);
            r.resident = std::stoi(mt[2]);
        }
    } catch (const vpc::failure& e) {
        r.failure = e.what();
    }
    const char* shutdown = "###Redirector: stack overrun";
    r.overrun = printed(m.output(), shutdown) || printed(d.to_host, shutdown);
    return r;
}

}  // namespace

int main() {
    std::string com = vpc::config{}.dos_dir + "/BRIDGE.COM";
    std::error_code ec;
    auto size = std::filesystem::file_size(com, ec);
    if (ec) {
        std::fprintf(stderr, "resident_bench: no %s\n", com.c_str());
        return 1;
    }
    std::printf("BRIDGE.COM by %s (%s): %llu bytes\n", DOS_COMPILER_NAME, DOS_FLAGS, (unsigned long long)size);
    int failed = 0, resident = -1;
    std::printf("%-58s stack use (of %d)\n", "scenario", STACK_SIZE);
    for (const scenario& s : SCENARIOS) {
        measured r = run(s);
        if (r.resident >= 0)
            resident = r.resident;
        if (r.overrun)
            std::printf("%-58s OVERRUN (%d or more: the redirector shut down)\n", s.name, STACK_SIZE);
        else if (!r.failure.empty())
            std::printf("%-58s %4d  failed: %s\n", s.name, r.stack_use, r.failure.c_str());
        else
            std::printf("%-58s %4d\n", s.name, r.stack_use);
        if (r.overrun || !r.failure.empty())
            failed++;
    }
    std::printf("resident size: %d bytes\n", resident);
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
