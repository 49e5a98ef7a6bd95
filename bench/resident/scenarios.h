// The fixed scenarios of BRIDGE.COM's own-stack use: each on a freshly booted virtual PC with the
// real binary, reaching the handlers' deepest paths (failure messages, key waits, the sharing
// prompt with calls nested in it, the -O host sink); the stack use CTL_TRACE reports afterwards
// is the high-water mark since loading. Shared by the resident benchmark and the stack test.
#pragma once
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/deep_paths.h"
#include "vpc/machine.h"

namespace stack_scenarios {

using deep::deep_paths;

inline constexpr int STACK_SIZE = 752;

struct scenario {
    const char* name;
    const char* options;                                 // BRIDGE's command tail
    std::function<bool(vpc::machine&, deep_paths&)> run; // false: it did not go as scripted
    uint32_t ivshmem = 0; // bytes of a PCI ivshmem device, for BRIDGE -M (0: none)
};

inline bool printed(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// A lock of the plain file table entry; with `drop_output` the host never answers the write of
// its trace line, else it never answers the lock itself.
inline bool silent_lock(vpc::machine& m, deep_paths& d, bool drop_output, int index = 30) {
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
inline bool silent_wild_rename(vpc::machine& m, deep_paths& d, int index = 30) {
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
inline bool in_the_prompt(vpc::machine& m, deep_paths& d, std::function<bool()> inner) {
    bool ran = false, ok = false;
    d.share_violation = true;
    m.dos().crit_error = [&](uint16_t, uint16_t, const vpc::regs&) -> uint8_t {
        ran = true;
        ok = inner();
        return 3; // fail
    };
    d.setup(0x0002);
    d.call(0x16, 0x0002);
    d.share_violation = false;
    m.dos().crit_error = nullptr;
    return ran && ok;
}

inline const std::vector<scenario> SCENARIOS = {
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
     [](vpc::machine& m, deep_paths& d) {
         return in_the_prompt(m, d, [&] { return silent_lock(m, d, false, 31); });
     }},
    {"nested in the sharing prompt: trace line timeout, -o -t", " -o -t",
     [](vpc::machine& m, deep_paths& d) {
         return in_the_prompt(m, d, [&] { return silent_lock(m, d, true, 31); });
     }},
    {"nested in the sharing prompt: wildcard rename, -o -t", " -o -t",
     [](vpc::machine& m, deep_paths& d) {
         return in_the_prompt(m, d, [&] { return silent_wild_rename(m, d, 31); });
     }},
    // The window moved into a PCI device's memory: the same paths through a segment not folded
    // into the code.
    {"-M: every redirector function, traced to the host", " -M -o -t",
     [](vpc::machine&, deep_paths& d) {
         d.every_function();
         return printed(d.to_host, "###PID");
     },
     0x4000},
    {"-M: nested in the sharing prompt: wildcard rename, -o -t", " -M -o -t",
     [](vpc::machine& m, deep_paths& d) {
         return in_the_prompt(m, d, [&] { return silent_wild_rename(m, d, 31); });
     },
     0x4000},
};

struct measured {
    int stack_use = -1; // -1: no report
    int resident = -1;
    bool overrun = false; // the redirector shut down: the stack ran past its end
    std::string failure;  // why the scenario did not run as scripted
};

inline measured run(const scenario& s) {
    measured r;
    vpc::config cfg;
    cfg.ivshmem = s.ivshmem;
    vpc::machine m(cfg);
    deep_paths d(m);
    try {
        if (m.run_line(std::string("BRIDGE") + s.options) != 0) {
            r.failure = "BRIDGE did not install";
            return r;
        }
        if (!s.run(m, d)) r.failure = "not as scripted";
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

} // namespace stack_scenarios
