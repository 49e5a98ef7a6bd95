// Hostile calls into the real BRIDGE.COM on the emulated CPU, under the virtual PC's write watch:
// seeded random INT 2Fh calls (AH=11h with AL 00h-2Fh from DOS's stack, AH=51h with any AL,
// AH=05h, AH=B8h from DOS's, a program's or the machine's) with random registers, random file
// table entries and find areas, random names in DOS's name buffers, against a host that now and
// then answers garbage or not at all, sharing prompts
// answered at random, some with calls nested in them and some ending the process, and timer
// interrupts whose handler calls INT 2Fh while bridge waits for the host. After every
// call bridge must still answer CTL_PRESENT with its own stack whole and given back, and the
// watch must have seen no write outside what the call may write; a CPU fault or a run past the
// instruction budget fails the run.
//
// ROBUST_CALLS sets the calls per seed (default 2500, four seeds), ROBUST_SEED the first seed
// (default 1): ROBUST_CALLS=100000 ROBUST_SEED=77 build/tests/robust/robust_tests
// --gtest_filter='*Hostile*' runs a long one by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/file_server.h"
#include "protocol/control.h"
#include "tests/support/bridge_map.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;
using vpc::DOS_SEG;
using vpc::regs;

const uint16_t FLAG_CF = 0x0001, FLAG_IF = 0x0200;
const uint16_t BUF_SEG = 0x8000;     // transfer areas: a read may fill all 64 KiB
const uint16_t SCRATCH_SEG = 0x9000; // file table entries, texts, DOS's register block
const uint16_t STACK_SEG = 0x7000;   // callers' stacks of their own
const uint16_t SCRATCH_SFTS = 16;    // 40h bytes apart from 9000:0000
const uint16_t TEXT_OFF = 0xE000;    // CTL_MAP texts and CTL_GETMAP buffers
const uint16_t USER_REGS_OFF = 0xF000;

std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

uint32_t env_number(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

struct rng {
    std::mt19937 g;
    explicit rng(uint32_t seed) : g(seed) {}
    uint32_t below(uint32_t n) { return uint32_t(g() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint8_t byte() { return uint8_t(g()); }
    uint16_t word() { return uint16_t(g()); }
};

// What one seed's run did.
struct figures {
    uint64_t calls = 0, nested = 0, requests = 0, answered = 0, refused = 0, no_reply = 0, bad_code = 0,
             mangled = 0, noise = 0, prompts = 0, aborts = 0, interrupt_calls = 0;
};

class Hostile : public ::testing::TestWithParam<int> {
protected:
    fs::path share;
    std::unique_ptr<vpc::machine> m;
    std::unique_ptr<hostfs::server> server;
    std::unique_ptr<test_support::bridge_map> map;
    rng r{1};
    figures f;
    uint16_t seg = 0, top = 0; // bridge's segment, its own stack's top
    int depth = 0;             // calls of the test in progress
    bool hostile = false;      // the host answers garbage now and then
    struct aborted {};         // DOS ended the process at the prompt

    void SetUp() override {
        char tmpl[] = "/tmp/robust-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        share = tmpl;
        fill_share();
        vpc::config cfg;
        cfg.share = share.string();
        cfg.budget = 200'000'000; // a run-away call fails in a few seconds
        m = std::make_unique<vpc::machine>(cfg);
        map = std::make_unique<test_support::bridge_map>(cfg.dos_dir);
        hostfs::options opts;
        opts.root = share.string();
        server = std::make_unique<hostfs::server>(opts);
        m->on_doorbell([this](uint8_t* w, size_t size) { host(w, size); });
        // The last seed runs with bridge's output going to the host, through the same garbage host.
        ASSERT_EQ(m->run_line(GetParam() == 3 ? "BRIDGE -o" : "BRIDGE"), 0) << m->output();
        seg = uint16_t(m->vector(0x2F) >> 16);
        top = m->rd16(seg, uint16_t(map->entry_vars + test_support::bridge_map::OWN_SP));
        m->dos().crit_error = [this](uint16_t, uint16_t, const regs&) { return prompt(); };
        m->set_vector(0x08, m->add_service(vpc::machine::stub_kind::IRET, [this](regs& at) { tick(at); }));
        m->timer_interrupts(true);
    }
    void TearDown() override {
        m.reset();
        server.reset();
        fs::remove_all(share);
    }

    // The files the plain names name, put back where the calls removed or replaced them.
    void fill_share() {
        std::error_code ec;
        for (const char* dir : {"SUB", "SUB/DEEP", "EMPTY"}) {
            if (!fs::is_directory(share / dir)) fs::remove(share / dir, ec);
            fs::create_directories(share / dir, ec);
        }
        auto put = [&](const char* rel, size_t n) {
            if (fs::is_regular_file(share / rel)) return;
            fs::remove_all(share / rel, ec);
            std::string s(n, '\0');
            for (size_t i = 0; i < n; i++) s[i] = char('A' + i % 23);
            std::ofstream(share / rel, std::ios::binary) << s;
        };
        put("A.TXT", 1000);
        put("B.DAT", 10000);
        put("SUB/C.TXT", 300);
        put("SUB/DEEP/D.TXT", 70000);
    }

    // ---- the host: the file server, or now and then garbage ----
    void host(uint8_t* w, size_t size) {
        if (!hostile) {
            server->doorbell(w, size);
            return;
        }
        f.requests++;
        uint32_t code = uint32_t(w[64] | w[65] << 8 | w[66] << 16 | uint32_t(w[67]) << 24);
        if ((code == 1 || code == 2 || code == 47) && r.chance(30)) {
            // Open or create of a file that someone else holds: the sharing prompt.
            f.refused++;
            put16(w + 52, 28);
            put32(w + 64, 1);
            put32(w + 68, 32);
            w[0] = 0;
            w[1] = 1;
            return;
        }
        // bridge's output to the host is one request per character: garbage there stays rarer.
        bool output = code == 13 && w[68] == 1 && w[69] == 0 && w[70] == 0 && w[71] == 0;
        if (!r.chance(output ? 2 : 15)) {
            f.answered++;
            server->doorbell(w, size);
            return;
        }
        switch (r.below(4)) {
        case 0: // never answers: the 20-second time-out
            f.no_reply++;
            return;
        case 1: // a transport code other than 0
            f.bad_code++;
            server->doorbell(w, size);
            w[0] = uint8_t(1 + r.below(255));
            w[1] = 1;
            return;
        case 2: { // the server's reply with fields replaced
            f.mangled++;
            server->doorbell(w, size);
            uint8_t* h = w + 48;
            if (r.chance(50)) put16(h + 4, r.word()); // rq_len
            if (r.chance(50)) put32(h + 16, r.chance(50) ? r.below(2) : uint32_t(r.g()));
            if (r.chance(50)) put32(h + 20, r.chance(50) ? r.below(100) : uint32_t(r.g()));
            if (r.chance(30)) put32(h + 24, uint32_t(r.g()));
            for (uint32_t i = 0, n = r.below(200); i < n; i++) w[76 + r.below(4096)] = r.byte();
            return;
        }
        default: { // noise for a header and payload
            f.noise++;
            for (uint32_t i = 0, n = 28 + r.below(4096); i < n; i++) w[48 + i] = r.byte();
            w[0] = 0;
            w[1] = uint8_t(1 + r.below(255));
            return;
        }
        }
    }
    static void put16(uint8_t* p, uint16_t v) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
    static void put32(uint8_t* p, uint32_t v) {
        put16(p, uint16_t(v));
        put16(p + 2, uint16_t(v >> 16));
    }

    // ---- DOS's side ----
    std::string random_name() {
        static const char* const plain[] = {
            "D:\\A.TXT", "D:\\B.DAT", "D:\\SUB\\C.TXT", "D:\\SUB\\DEEP\\D.TXT", "D:\\SUB",
            "D:\\",      "D:\\EMPTY", "D:\\NEW.TXT",    "D:\\SUB\\NEW2.DAT",    "D:\\SUB\\DEEP"};
        static const char* const wild[] = {"D:\\*.*",  "D:\\????????.???", "D:\\SUB\\*.TXT", "D:\\*.DAT",
                                           "D:\\A?.*", "D:\\SUB\\DEEP\\*", "D:\\SUB\\?.TXT"};
        static const char* const odd[] = {"\\\\HOST\\SHARE\\X.TXT",
                                          "A.TXT",
                                          "D:",
                                          "",
                                          "Z:\\X.TXT",
                                          "D:\\..\\..\\ETC",
                                          "D:SUB",
                                          "D:\\SUB\\",
                                          "D:/SUB/C.TXT",
                                          "D:\\SUB\\..\\A.TXT"};
        switch (r.below(10)) {
        case 0:
        case 1:
        case 2:
        case 3: return plain[r.below(std::size(plain))];
        case 4: return wild[r.below(std::size(wild))];
        case 5: return odd[r.below(std::size(odd))];
        case 6: { // long
            std::string s = "D:\\";
            size_t n = 60 + r.below(80);
            while (s.size() < n) s += r.chance(20) ? "\\" : std::string(1, char('A' + r.below(26)));
            return s;
        }
        case 7: { // control bytes and high bytes
            std::string s = "D:\\";
            for (uint32_t i = 0, n = r.below(30); i < n; i++) s += char(1 + r.below(255));
            return s;
        }
        default: { // unterminated: no NUL in the buffer
            std::string s(vpc::DOS_NAME_SIZE, '\0');
            for (char& c : s) c = char(1 + r.below(255));
            if (r.chance(50)) s.replace(0, 3, "D:\\");
            return s;
        }
        }
    }
    void put_name(uint16_t at, const std::string& name) {
        std::string s = name.substr(0, vpc::DOS_NAME_SIZE);
        if (s.size() < vpc::DOS_NAME_SIZE) s.resize(s.size() + 1, '\0');
        m->write(DOS_SEG, at, s.data(), s.size());
    }
    // A file table entry: one of DOS's, or one of the test's anywhere in its segment.
    uint32_t random_sft() {
        if (r.chance(50)) return uint32_t(DOS_SEG) << 16 | m->dos().sft_entry(uint16_t(3 + r.below(37)));
        return uint32_t(SCRATCH_SEG) << 16 | uint16_t(r.below(SCRATCH_SFTS) * 0x40 + r.below(8));
    }
    void fill_sft(uint32_t at) {
        uint16_t s = uint16_t(at >> 16), o = uint16_t(at);
        switch (r.below(4)) {
        case 0:
            for (uint16_t i = 0; i < vpc::SFT_ENTRY_SIZE; i++) m->wr8(s, uint16_t(o + i), r.byte());
            break;
        case 1: { // plausible: referenced, a mode, a small id
            static const uint16_t modes[] = {0x0000, 0x0001, 0x0002, 0x0012, 0x0042, 0x8002, 0x8000};
            m->wr16(s, o, uint16_t(1 + r.below(3)));
            m->wr16(s, uint16_t(o + 2), modes[r.below(std::size(modes))]);
            m->wr16(s, uint16_t(o + 0x05), r.chance(50) ? 0xC000 : r.word());
            m->wr16(s, uint16_t(o + 0x1B), r.chance(50) ? uint16_t(r.below(40)) : r.word());
            m->wr16(s, uint16_t(o + 0x1D), uint16_t(r.below(24)));
            m->wr32(s, uint16_t(o + 0x11), r.below(100000));
            m->wr32(s, uint16_t(o + 0x15), r.chance(80) ? r.below(100000) : uint32_t(r.g()));
            break;
        }
        default: // as a call before left it
            break;
        }
    }
    // Sets the kernel's fields and DOS's structures for one call; ES:DI for the functions that
    // write at it, random everywhere else.
    void prepare(regs& c) {
        uint8_t ah = uint8_t(c.ax >> 8), al = uint8_t(c.ax);
        for (uint16_t buf : {vpc::DOS_NAME1, vpc::DOS_NAME2}) put_name(buf, random_name());
        // Opens and creates of files that exist meet the sharing prompt now and then.
        static const char* const files[] = {"D:\\A.TXT", "D:\\B.DAT", "D:\\SUB\\C.TXT",
                                            "D:\\SUB\\DEEP\\D.TXT"};
        if (ah == 0x11 && al >= 0x15 && al <= 0x18 && r.chance(50))
            put_name(vpc::DOS_NAME1, files[r.below(4)]);
        bool odd_names = r.chance(5);
        m->wr16(DOS_SEG, vpc::DOS_NAME1_PTR, odd_names ? r.word() % 0x6000 : vpc::DOS_NAME1);
        m->wr16(DOS_SEG, vpc::DOS_NAME2_PTR, odd_names ? r.word() % 0x6000 : vpc::DOS_NAME2);
        uint32_t current = random_sft();
        fill_sft(current);
        m->wr32(DOS_SEG, vpc::DOS_CUR_SFT, current);
        // A read's data may run over the end of the transfer address's segment; DOS's find area,
        // handed over in its place during a search, never does.
        bool find = ah == 0x11 && al >= 0x19 && al <= 0x1C;
        uint32_t dta = uint32_t(BUF_SEG) << 16 | (r.chance(20) ? uint16_t(0xFFF0 - r.below(64)) : r.word());
        if (find)
            dta = r.chance(70) ? uint32_t(DOS_SEG) << 16 | vpc::DOS_FIND_AREA
                               : uint32_t(BUF_SEG) << 16 | r.below(0x10000 - vpc::FIND_AREA_SIZE);
        m->dos().set_dta(uint16_t(dta >> 16), uint16_t(dta));
        if (r.chance(50))
            for (uint16_t i = 0; i < vpc::FIND_AREA_SIZE; i++)
                m->wr8(uint16_t(dta >> 16), uint16_t(uint16_t(dta) + i), r.byte());
        static const uint16_t pids[] = {0x1234, 0x2345, 0x3456};
        // A call nested in a prompt is made for the process the prompt is for: the process end
        // that follows an abort is that process's.
        if (!depth) m->wr16(DOS_SEG, vpc::DOS_PID, r.chance(80) ? pids[r.below(3)] : r.word());
        m->wr16(DOS_SEG, vpc::DOS_CALL_AX, r.chance(50) ? 0x1000 : r.word());
        m->wr8(DOS_SEG, vpc::DOS_SRCH_ATTR, r.byte());
        m->wr32(DOS_SEG, vpc::DOS_USER_REGS, uint32_t(SCRATCH_SEG) << 16 | USER_REGS_OFF);
        m->wr32(SCRATCH_SEG, USER_REGS_OFF + 0x12, uint32_t(r.g()));

        c.es = uint16_t(r.below(0xF000));
        c.di = r.word();
        bool sft_call =
            ah == 0x11 && (al == 0x06 || al == 0x08 || al == 0x09 || al == 0x0A || al == 0x0B || al == 0x21);
        if (sft_call) {
            uint32_t e = r.chance(60) ? current : random_sft();
            if (e != current) fill_sft(e);
            c.es = uint16_t(e >> 16);
            c.di = uint16_t(e);
        }
        if (ah == CTL_MULTIPLEX && (al == CTL_GETMAP || al == CTL_MAP)) {
            c.es = SCRATCH_SEG;
            c.di = uint16_t(TEXT_OFF + r.below(0x800));
            if (al == CTL_MAP) {
                static const char* const maps[] = {"d:\\SUB", "D:\\",  "d:/sub/deep", "e:\\x",
                                                   "D:",      "d:SUB", "q:\\nothere", "d:\\EMPTY\\"};
                std::string t = r.chance(60) ? maps[r.below(std::size(maps))] : random_name();
                m->write_asciiz(SCRATCH_SEG, c.di, t);
            }
        }
    }
    // Random registers for a call; random_call adds DOS's side of it.
    regs random_regs() {
        regs c{};
        switch (r.below(20)) {
        case 0:
        case 1: {
            static const uint8_t known[] = {CTL_PRESENT, CTL_UNMAP, CTL_ENABLE, CTL_GETMAP,
                                            CTL_MAP,     CTL_RESET, CTL_STATUS, CTL_TRACE};
            uint8_t al = r.chance(70) ? known[r.below(std::size(known))] : r.byte();
            c.ax = uint16_t(CTL_MULTIPLEX << 8 | al);
            break;
        }
        case 2: c.ax = uint16_t(0x0500 | r.byte()); break;
        case 3: c.ax = uint16_t(0xB800 | r.byte()); break;
        case 4:
        case 5:
        case 6: c.ax = uint16_t(0x1115 + r.below(4)); break; // open and create: the sharing prompt
        default: c.ax = uint16_t(0x1100 | r.below(0x30)); break;
        }
        c.bx = r.word();
        c.cx = r.chance(50) ? uint16_t(r.below(5000)) : r.word();
        c.dx = r.word();
        c.si = r.word();
        c.bp = r.word();
        c.ds = r.word();
        // Any of carry, zero, direction and interrupts; never the trap flag.
        c.flags = uint16_t(0x0002 | (r.word() & (FLAG_CF | 0x0040 | 0x0400 | FLAG_IF)));
        if (uint8_t(c.ax >> 8) == CTL_MULTIPLEX) {
            uint8_t al = uint8_t(c.ax);
            // Tracing and disabling stay rare, or most calls would only print or pass on.
            if (al == CTL_TRACE || al == CTL_ENABLE)
                c.bx = r.chance(80) ? uint16_t(al == CTL_ENABLE) : r.word();
            if (al == CTL_UNMAP || al == CTL_GETMAP) c.bx = r.chance(80) ? uint16_t(r.below(30)) : r.word();
        }
        return c;
    }
    regs random_call() {
        regs c = random_regs();
        prepare(c);
        return c;
    }
    // A timer tick in bridge's code (its wait for the host, mostly): now and then the handler makes
    // a call of its own from the interrupted stack, DOS's fields as they are, a text at ES:DI.
    void tick(const regs& at) {
        if (m->rd16(at.ss, uint16_t(at.sp + 2)) != seg || !r.chance(10)) return;
        regs c = random_regs();
        c.es = SCRATCH_SEG;
        c.di = uint16_t(TEXT_OFF + r.below(0x800));
        c.ss = at.ss;
        c.sp = at.sp;
        f.interrupt_calls++;
        depth++;
        struct leave {
            int& d;
            ~leave() { d--; }
        } l{depth};
        m->interrupt(0x2F, c);
    }
    // One call as DOS makes it (on its own stack, with a word pushed) or as a program does (on a
    // stack of its own, or the machine's). Only DOS makes redirector calls of its own accord; in
    // a prompt they may come from anywhere (a program's interrupt handler, say).
    void issue(regs& c) {
        bool dos_only = !depth && (c.ax >> 8) == 0x11;
        depth++;
        struct leave {
            int& d;
            ~leave() { d--; }
        } l{depth};
        f.calls++;
        switch (dos_only ? 2 : r.below(6)) {
        case 0:
            c.ss = STACK_SEG;
            c.sp = uint16_t(0x0200 + r.below(0xF000) * 1u) & 0xFFFE;
            m->interrupt(0x2F, c);
            break;
        case 1: m->interrupt(0x2F, c); break;
        default: m->dos().call_on_dos_stack(0x2F, c, {r.word()}); break;
        }
    }

    // The sharing prompt: calls nested in it, then an answer at random, or the process ended.
    uint8_t prompt() {
        f.prompts++;
        for (uint32_t i = 0, n = r.below(3); i < n && depth < 4; i++) {
            // DOS's fields belong to the interrupted call: a nested one gets them back afterwards.
            std::vector<uint8_t> kernel(0x690 - 0x2C0);
            for (size_t k = 0; k < kernel.size(); k++) kernel[k] = m->rd8(DOS_SEG, uint16_t(0x2C0 + k));
            // Not a process end: DOS ends a process at the prompt only when the user aborts it,
            // and then never returns into the interrupted call (case 4 below).
            regs c = random_call();
            while (c.ax == 0x111D) c = random_call();
            f.nested++;
            issue(c);
            m->write(DOS_SEG, 0x2C0, kernel.data(), kernel.size());
        }
        switch (r.below(8)) {
        case 0:
        case 1: return 1; // retry
        case 2: return 0; // ignore (not allowed: treated as fail)
        case 3: return 2; // abort, and DOS returns after all
        case 4: {         // abort: DOS ends the process from deeper down
            f.aborts++;
            regs end{};
            end.ax = 0x111D;
            m->dos().call_on_dos_stack(0x2F, end);
            throw aborted{};
        }
        default: return 3; // fail
        }
    }

    // ---- after every call ----
    std::string state_fault() {
        regs p{};
        p.ax = uint16_t(CTL_MULTIPLEX << 8 | CTL_PRESENT);
        m->interrupt(0x2F, p);
        if (p.ax != 0x5101 || p.bx != CTL_VERSION) return "CTL_PRESENT is not answered";
        if (m->rd8(seg, uint16_t(map->entry_vars + test_support::bridge_map::BUSY)) != 0)
            return "the busy count is not 0";
        if (m->rd16(seg, uint16_t(map->entry_vars + test_support::bridge_map::OWN_SP)) != top)
            return "the own stack's top was not given back";
        if (m->rd8(seg, map->own_stack) != 0x55) return "the own stack ran over its sentinel";
        if (uint16_t(m->vector(0x2F) >> 16) != seg) return "INT 2Fh no longer leads to bridge";
        return "";
    }
};

TEST_P(Hostile, RandomCallsAgainstAGarbageHost) {
    uint32_t seed = env_number("ROBUST_SEED", 1) + uint32_t(GetParam());
    uint32_t calls = env_number("ROBUST_CALLS", 2500);
    r = rng(seed);
    hostile = true;
    auto start = std::chrono::steady_clock::now();
    uint64_t insns = m->instructions();
    for (uint32_t i = 0; i < calls; i++) {
        if (i % 100 == 99) fill_share();
        // Every key wait (a transport complaint, a stale FCB id) takes one key: most calls take
        // none, so the keys queued here build a reserve for the calls that wait many times (with
        // the output going to the host, each character of a line may meet a garbage reply).
        m->queue_keys(std::string(16, 'k'));
        regs c = random_call();
        std::string what = "seed " + std::to_string(seed) + ", call " + std::to_string(i) +
                           ": AX=" + hex4(c.ax) + " BX=" + hex4(c.bx) + " CX=" + hex4(c.cx);
        size_t out = m->output().size();
        try {
            issue(c);
        } catch (const aborted&) {
        } catch (const vpc::failure& e) {
            FAIL() << what << ": " << e.what() << "\n" << m->output().substr(out, 2000);
        }
        std::string fault = state_fault();
        ASSERT_EQ(fault, "") << what << "\n" << m->output().substr(out, 2000);
        // A hostile CTL_ENABLE may have turned serving off: mostly turn it back on.
        if (r.chance(90)) {
            regs e{};
            e.ax = uint16_t(CTL_MULTIPLEX << 8 | CTL_ENABLE);
            e.bx = 1;
            m->interrupt(0x2F, e);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(m->watched().violations.empty());
    EXPECT_GT(f.no_reply, 0u);
    EXPECT_GT(f.prompts, 0u);
    std::printf(
        "[ hostile ] seed %u: %llu calls (%llu nested in prompts), %llu host requests: %llu answered, "
        "%llu refused as shared, %llu unanswered (time-outs), %llu bad transport codes, %llu mangled "
        "replies, "
        "%llu noise; %llu prompts, %llu processes ended in them; %llu calls from timer interrupts; "
        "%llu writes watched; %.1f M instructions, %.2f s\n",
        seed, (unsigned long long)f.calls, (unsigned long long)f.nested, (unsigned long long)f.requests,
        (unsigned long long)f.answered, (unsigned long long)f.refused, (unsigned long long)f.no_reply,
        (unsigned long long)f.bad_code, (unsigned long long)f.mangled, (unsigned long long)f.noise,
        (unsigned long long)f.prompts, (unsigned long long)f.aborts, (unsigned long long)f.interrupt_calls,
        (unsigned long long)m->watched().writes, double(m->instructions() - insns) / 1e6, seconds);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Hostile, ::testing::Range(0, 4));

} // namespace
