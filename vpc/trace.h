// The guest call trace (config::trace_guest): one line per INT 10h, 21h or 2Fh and per port
// access, for the channels asked for. Internal to the virtual PC; see vpc/README.md for the lines.
#pragma once
#include <cstdio>
#include <string>

#include "vpc/machine.h"

namespace vpc {

// One traced call: the registers it was made with, and its number in the trace.
struct trace_call {
    uint64_t id = 0; // 0: not traced
    uint8_t n = 0;
    regs before{};
};

struct guest_trace {
    guest_trace(machine& m, unsigned channels, std::FILE* out, bool owned);
    ~guest_trace();

    machine& m;
    unsigned channels;
    std::FILE* out;
    bool owned;
    int depth = 0; // calls the machine serves or makes, in progress
    uint64_t next_id = 1;
    uint64_t pending = 0; // the call whose line waits for its return
    std::string pending_line;
    trace_call armed;        // a guest INT whose IRET stub runs next
    uint32_t armed_at = 0;   // that stub's linear address
    uint32_t host_entry = 0; // where a call the machine makes enters

    bool wants(uint8_t n) const;
    // A call starts: r with CS:IP after the INT instruction for a guest INT (caller "at CS:IP"),
    // or from host code (caller "at host"). Returns it traced, or with id 0.
    trace_call begin(uint8_t n, const regs& r, bool from_host);
    // The call returned through the run loop with `after` and the carry flag it hands back.
    void end(const trace_call& c, const regs& after, bool carry);
    // A call that never returned (the program ended, or the machine failed inside it).
    void abandon(const trace_call& c);
    void port(bool out, uint16_t port, uint32_t value, int size, bool from_host, uint16_t cs, uint16_t ip);

private:
    void flush();                       // a pending line, unfinished
    void line(const std::string& text); // prints, after any pending line
    std::string names(uint8_t n, const regs& r);
};

// A call that returns through the run loop: counted in the depth while it runs, and its line
// finished when it returns (or printed as it began if it never does).
struct trace_scope {
    guest_trace* t;
    trace_call call;
    bool ended = false;
    trace_scope(guest_trace* trace, trace_call c) : t(trace), call(c) {
        if (t) t->depth++;
    }
    void done(const regs& after, bool carry) {
        if (!t) return;
        t->depth--;
        ended = true;
        t->end(call, after, carry);
    }
    ~trace_scope() {
        if (!t || ended) return;
        t->depth--;
        t->abandon(call);
    }
    trace_scope(const trace_scope&) = delete;
    trace_scope& operator=(const trace_scope&) = delete;
};

void trace_install(machine& m);

} // namespace vpc
