// BRIDGE installed in the virtual PC the way a user starts it, then called through INT 2Fh as DOS
// and hostdisk call it. Every test runs against the real binary on the emulated CPU and against
// the native build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bridge_map.h"
#include "tests/support/deep_paths.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;
using vpc::regs;

const uint16_t FLAG_CF = 0x0001, FLAG_IF = 0x0200, FLAG_DF = 0x0400;
const uint16_t BUF_SEG = 0x8000; // the tests' own guest memory
const char* BANNER = "Redirector Installed: Version 1.12\n";

using test_support::map_symbol;

// A request as the host sees it in the window.
struct request {
    uint32_t code, p1, p2;
    std::vector<uint8_t> payload;
};

class Bridge : public ::testing::TestWithParam<bool> {
protected:
    fs::path share;
    vpc::config cfg;
    std::unique_ptr<vpc::machine> m;
    uint32_t dos_vector = 0; // INT 2Fh before any BRIDGE

    void SetUp() override {
        char tmpl[] = "/tmp/bridge-core-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        share = tmpl;
        cfg.share = share.string();
        cfg.native = GetParam();
        boot();
    }
    void TearDown() override {
        m.reset();
        fs::remove_all(share);
    }
    bool native() const { return GetParam(); }
    void boot() {
        m = std::make_unique<vpc::machine>(cfg);
        dos_vector = m->vector(0x2F);
    }
    int start(const std::string& tail = "") { return m->run_line("BRIDGE" + tail); }
    void install(const std::string& tail = "") {
        ASSERT_EQ(start(tail), 0);
        ASSERT_NE(m->vector(0x2F), dos_vector) << m->output();
        m->clear_int2f_calls();
        m_seen = m->output().size();
    }
    std::string map_file() const { return cfg.dos_dir + "/BRIDGE.map"; }

    // The registers of a caller: every one distinct, its own stack, interrupts on.
    static regs caller(uint16_t ax, uint16_t bx = 0xB0B0) {
        regs r{};
        r.ax = ax;
        r.bx = bx;
        r.cx = 0xC0C0;
        r.dx = 0xD0D0;
        r.si = 0x5151;
        r.di = 0xD1D1;
        r.bp = 0xB9B9;
        r.ds = 0x2222;
        r.es = 0x3333;
        r.ss = 0x9000;
        r.sp = 0x1000;
        r.flags = 0x0202;
        return r;
    }
    regs int2f(regs r) {
        m->interrupt(0x2F, r);
        return r;
    }
    regs ctl(uint8_t al, uint16_t bx = 0, uint16_t es = 0, uint16_t di = 0) {
        regs r = caller((uint16_t)(0x5100 | al), bx);
        if (es) {
            r.es = es;
            r.di = di;
        }
        return int2f(r);
    }
    // What the previous handler saw, against what it sees without BRIDGE in the way.
    void expect_passed_on_unchanged(const regs& in, const char* what) {
        ASSERT_EQ(m->int2f_calls().size(), 1u) << what;
        regs seen = m->int2f_calls()[0];
        vpc::machine bare(cfg);
        regs r = in;
        bare.interrupt(0x2F, r);
        ASSERT_EQ(bare.int2f_calls().size(), 1u);
        regs want = bare.int2f_calls()[0];
        EXPECT_EQ(seen.ax, want.ax) << what;
        EXPECT_EQ(seen.bx, want.bx) << what;
        EXPECT_EQ(seen.cx, want.cx) << what;
        EXPECT_EQ(seen.dx, want.dx) << what;
        EXPECT_EQ(seen.si, want.si) << what;
        EXPECT_EQ(seen.di, want.di) << what;
        EXPECT_EQ(seen.bp, want.bp) << what;
        EXPECT_EQ(seen.ds, want.ds) << what;
        EXPECT_EQ(seen.es, want.es) << what;
        EXPECT_EQ(seen.ss, want.ss) << what;
        EXPECT_EQ(seen.sp, want.sp) << what << ": the caller's stack as it arrived";
        EXPECT_EQ(seen.flags, want.flags) << what;
        EXPECT_EQ(m->rd32(seen.ss, seen.sp), bare.rd32(want.ss, want.sp)) << what << ": the return address";
        m->clear_int2f_calls();
    }
    std::string out() {
        std::string s = m->output();
        m_seen = s.size();
        return s;
    }
    // Output since the last call of out() or fresh().
    std::string fresh() {
        std::string s = m->output().substr(m_seen);
        m_seen = m->output().size();
        return s;
    }
    size_t m_seen = 0;
};

std::string hex(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

// ---- installation ----

TEST_P(Bridge, InstallationTexts) {
    struct {
        std::string tail;
        uint16_t fcbs;
        std::string text;
    } cases[] = {
        {"", 30, BANNER},
        {" -t", 30, std::string("###DOS allocated 30 fcbs\n") + BANNER},
        {" -T", 25, std::string("###DOS allocated 25 fcbs\n") + BANNER},
        {" -q", 4, BANNER},
        {"", 4, std::string("\aWarning: please increase the number of FCBs in CONFIG.SYS\n") + BANNER},
        {" -t", 24,
         std::string(
             "###DOS allocated 24 fcbs\n\aWarning: please increase the number of FCBs in CONFIG.SYS\n") +
             BANNER},
        {" -x", 30, std::string("Unknown option 'x'\n") + BANNER},
        {" -ft", 30, std::string("Force installation option selected\nInvalid command line\n") + BANNER},
        {" -F-T", 30, std::string("Force installation option selected\n###DOS allocated 30 fcbs\n") + BANNER},
        {" /f", 30, std::string("Invalid command line\n") + BANNER},
        {" -i", 30, std::string("Passive installation selected\n") + BANNER},
        {" \t-Q\t -t  ", 4, std::string("###DOS allocated 4 fcbs\n") + BANNER},
        {" -", 30, BANNER},
        {" -x -f", 30, std::string("Unknown option 'x'\nForce installation option selected\n") + BANNER},
        {" -q x -t", 4, std::string("Invalid command line\n") + BANNER},
        // Only the first 83 characters of the tail are examined.
        {std::string(81, ' ') + "-x", 30, std::string("Unknown option 'x'\n") + BANNER},
        {std::string(82, ' ') + "-x", 30, BANNER},
    };
    for (const auto& c : cases) {
        cfg.fcbs = c.fcbs;
        boot();
        EXPECT_EQ(start(c.tail), 0) << "[" << c.tail << "]";
        EXPECT_EQ(m->output(), c.text) << "[" << c.tail << "]";
        EXPECT_NE(m->vector(0x2F), dos_vector) << "[" << c.tail << "]";
        regs r = int2f(caller(0xB800));
        EXPECT_EQ(r.ax, 0xB801) << "[" << c.tail << "]";
    }
}

TEST_P(Bridge, SecondStartIsRefused) {
    install();
    uint32_t hooked = m->vector(0x2F);
    uint16_t free_seg = m->dos().free_seg();
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(fresh(), "The Redirector is already installed\nInstallation failed\n");
    EXPECT_EQ(m->vector(0x2F), hooked);
    EXPECT_EQ(m->dos().free_seg(), free_seg) << "nothing of the refused copy stays resident";
}

TEST_P(Bridge, UnknownDosVersion) {
    m->wr8(vpc::DOS_SEG, 0, 0x90);
    uint16_t free_seg = m->dos().free_seg();
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(out(), "Unknown DOS version!\nInstallation failed\n");
    EXPECT_EQ(m->vector(0x2F), dos_vector);
    EXPECT_EQ(m->dos().free_seg(), free_seg);
    EXPECT_EQ(start(" -f"), 0);
    EXPECT_EQ(fresh(), std::string("Force installation option selected\nUnknown DOS version!\n") + BANNER);
    EXPECT_NE(m->vector(0x2F), dos_vector);
}

// The layout is chosen by the version a kernel gives and confirmed by its own structures: a
// kernel that claims a version whose layout its data does not have is not served (MS-DOS 4.00's
// data segment starts with E9h as DOS 3.x's does; this model's drive table has DOS 3.x's
// 81-byte entries, so a claim of 4.0 or later must be refused here).
TEST_P(Bridge, VersionsWhoseLayoutTheKernelDoesNotHave) {
    struct {
        uint16_t ax30;   // AH=30h: AL major, AH minor
        uint16_t bx3306; // AX=3306h: BL major, BH minor; 0: not supported (AL = FFh)
        bool sda;        // AX=5D06h answers
        bool installs;
    } cases[] = {
        {0x1E03, 0, false, true},      // 3.30, as the model is
        {0x0A03, 0, false, true},      // 3.10
        {0x0003, 0, false, false},     // 3.00: no redirector interface of this form
        {0x0B02, 0, false, false},     // 2.11
        {0x0004, 0, true, false},      // 4.00 with 81-byte drive table entries
        {0x0005, 0x0005, true, false}, // 5.00 likewise
        {0x1E03, 0x0005, true, false}, // 5.00 that SETVER makes say 3.30: the true version counts
        {0x0004, 0, false, false},     // 4.00 without a swappable data area
    };
    for (const auto& c : cases) {
        boot();
        m->dos().set_int21(0x30, [&c](vpc::dos_call& d) {
            d.r.ax = c.ax30;
            d.r.bx = 0xFF00;
            d.r.cx = 0;
        });
        vpc::int21_fn old33;
        old33 = m->dos().set_int21(0x33, [&c, &old33](vpc::dos_call& d) {
            if (d.al() != 0x06) return old33(d);
            if (c.bx3306)
                d.r.bx = c.bx3306;
            else
                d.set_al(0xFF);
        });
        // BRIDGE asks AX=5D06h alone of the 5Dh functions.
        m->dos().set_int21(0x5D, [&c](vpc::dos_call& d) {
            ASSERT_EQ(d.al(), 0x06);
            if (!c.sda) return d.fail(1);
            d.r.ds = vpc::DOS_SEG;
            d.r.si = 0x2CE;
            d.ok();
        });
        std::string what = hex(c.ax30) + "/" + hex(c.bx3306);
        EXPECT_EQ(start(), 0) << what;
        if (c.installs) {
            EXPECT_EQ(out(), BANNER) << what;
            EXPECT_NE(m->vector(0x2F), dos_vector) << what;
        } else {
            EXPECT_EQ(out(), "Unknown DOS version!\nInstallation failed\n") << what;
            EXPECT_EQ(m->vector(0x2F), dos_vector) << what;
        }
    }
}

TEST_P(Bridge, ForcedCopyChainsToTheOldOne) {
    install();
    uint32_t old_entry = m->vector(0x2F);
    EXPECT_EQ(start(" -f"), 0);
    EXPECT_EQ(fresh(),
              std::string("Force installation option selected\nThe Redirector is already installed\n") +
                  BANNER);
    uint32_t new_entry = m->vector(0x2F);
    ASSERT_NE(new_entry, old_entry);
    if (!native()) {
        // The new copy's prev_int2f (entry_vars + 11) is the old copy's entry.
        uint16_t ev = map_symbol(map_file(), "entry_vars");
        EXPECT_EQ(m->rd32((uint16_t)(new_entry >> 16), (uint16_t)(ev + 11)), old_entry);
    }
    // With the new copy disabled, redirector calls reach the old copy, which serves them.
    ctl(0x65, 0);
    regs r = int2f(caller(0x1100));
    EXPECT_EQ(r.ax, 0x1101);
    EXPECT_EQ(r.flags & FLAG_CF, 0);
    EXPECT_TRUE(m->int2f_calls().empty());
    // A disabled copy passes the installation check on: a third one installs without -f.
    ctl(0x65, 0);
    regs b8 = int2f(caller(0xB800));
    EXPECT_EQ(b8.ax, 0xB801) << "the old copy still answers";
}

TEST_P(Bridge, DisabledCopyLetsAnotherInstall) {
    install();
    ctl(0x65, 0);
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(fresh(), BANNER);
}

TEST_P(Bridge, OutputToTheHost) {
    std::vector<request> log;
    m->on_doorbell([&](uint8_t* w, size_t) {
        request q;
        std::memcpy(&q.code, w + 64, 4);
        std::memcpy(&q.p1, w + 68, 4);
        std::memcpy(&q.p2, w + 72, 4);
        uint16_t len;
        std::memcpy(&len, w + 52, 2);
        q.payload.assign(w + 76, w + 76 + (len - 28));
        log.push_back(q);
        uint32_t ok = 0, result = (uint32_t)q.payload.size();
        std::memcpy(w + 64, &ok, 4);
        std::memcpy(w + 68, &result, 4);
        uint16_t rlen = 28;
        std::memcpy(w + 52, &rlen, 2);
        w[0] = 0;
        w[1] = 1;
    });
    install(" -o");
    EXPECT_EQ(m->output(), "") << "nothing on the screen";
    std::string sent;
    for (const request& q : log) {
        EXPECT_EQ(q.code, 13u);
        EXPECT_EQ(q.p1, 1u);
        EXPECT_EQ(q.p2, 1u);
        EXPECT_EQ(q.payload.size(), 1u);
        if (!q.payload.empty()) sent += (char)q.payload[0];
    }
    EXPECT_EQ(sent, "Redirector debug output redirected\r\nRedirector Installed: Version 1.12\r\n");
    // Later diagnostics go there too.
    ctl(0x74, 1);
    log.clear();
    int2f(caller(0x111D));
    sent.clear();
    for (const request& q : log) sent += (char)q.payload[0];
    EXPECT_EQ(sent.rfind("###PID ", 0), 0u) << sent;
    EXPECT_NE(sent.find(" died\r\n"), std::string::npos) << sent;
    EXPECT_EQ(m->output(), "");
}

TEST_P(Bridge, HostOutputReachesTheFileServer) {
    install(" -O");
    EXPECT_EQ(m->output(), "");
    EXPECT_EQ(m->host_output(1),
              "Redirector debug output redirected\r\nRedirector Installed: Version 1.12\r\n");
}

TEST_P(Bridge, ResidentSize) {
    // What BRIDGE asks DOS to keep.
    int kept = -1;
    vpc::int21_fn keep = m->dos().set_int21(0x31, [&](vpc::dos_call& c) {
        kept = c.r.dx;
        keep(c);
    });
    install();
    ctl(0x74, 0);
    std::smatch mt;
    std::string report = fresh();
    ASSERT_TRUE(std::regex_search(report, mt, std::regex("###Stack use = (\\d+) resident size=(-?\\d+)\n")))
        << report;
    int size = std::stoi(mt[2]);
    if (!native()) {
        // The PSP, the code and the data up to data_end, plus one paragraph; DOS keeps one more.
        uint16_t data_end = map_symbol(map_file(), "data_end");
        uint16_t paras = (uint16_t)((data_end >> 4) + 1);
        EXPECT_EQ(size, (int16_t)(paras * 16));
        EXPECT_EQ(kept, paras + 1);
        EXPECT_LT(data_end, map_symbol(map_file(), "image_end")) << "installation code is not kept";
    } else {
        EXPECT_GT(size, 0); // the native program keeps its scratch area
    }
}

// ---- the interface table ----

TEST_P(Bridge, CriticalErrorText) {
    install();
    for (bool enabled : {true, false}) {
        ctl(0x65, enabled);
        regs in = caller(0x0500);
        in.flags |= FLAG_CF;
        regs r = int2f(in);
        EXPECT_EQ(r.ax, 0x05FF);
        EXPECT_EQ(r.bx, in.bx);
        EXPECT_EQ(r.es, in.es);
        EXPECT_EQ(r.di, in.di);
        EXPECT_EQ(r.flags & FLAG_CF, FLAG_CF) << "an interrupt return gives the caller's flags back";
        for (uint16_t al : {0x01, 0x90, 0xFF}) {
            in = caller((uint16_t)(0x0500 | al));
            in.flags |= FLAG_CF;
            r = int2f(in);
            EXPECT_EQ(r.ax, 0x0501);
            EXPECT_EQ(m->read_asciiz(r.es, r.di), "NO ERROR");
            EXPECT_EQ(r.flags & FLAG_CF, 0);
            EXPECT_EQ(r.bx, in.bx);
            EXPECT_EQ(r.cx, in.cx);
            EXPECT_EQ(r.ds, in.ds);
        }
    }
    EXPECT_TRUE(m->int2f_calls().empty()) << "never passed on";
}

// DOS 4.0's command processor asks AX=0502h for the text of every error it reports (BX, the
// code): a DOS 4.0+ kernel gets bridge's text for the sharing report's code alone, and for any
// other the carry, "no text here", so that the command processor shows its own.
TEST_P(Bridge, CriticalErrorTextOnDos4IsTheSharingReportsAlone) {
    cfg.dos = vpc::dos_version::v500;
    boot();
    install();
    EXPECT_EQ(int2f(caller(0x0500)).ax, 0x05FF);
    for (uint16_t code : {0x0002, 0x0005, 0x0020, 0x0190}) {
        regs in = caller(0x0502, code);
        regs r = int2f(in);
        EXPECT_EQ(r.ax, 0x0502) << hex(code);
        EXPECT_EQ(r.flags & FLAG_CF, FLAG_CF) << hex(code);
        EXPECT_EQ(r.es, in.es) << hex(code);
        EXPECT_EQ(r.di, in.di) << hex(code);
    }
    regs r = int2f(caller(0x0502, 0x0090));
    EXPECT_EQ(r.ax, 0x0501);
    EXPECT_EQ(r.flags & FLAG_CF, 0);
    EXPECT_EQ(m->read_asciiz(r.es, r.di), "NO ERROR");
    EXPECT_TRUE(m->int2f_calls().empty()) << "never passed on";
}

TEST_P(Bridge, NetworkInstallationCheck) {
    install();
    regs in = caller(0xB800);
    in.flags |= FLAG_CF;
    regs r = int2f(in);
    EXPECT_EQ(r.ax, 0xB801);
    EXPECT_EQ(r.bx, in.bx);
    EXPECT_EQ(r.cx, in.cx);
    EXPECT_EQ(r.es, in.es);
    EXPECT_EQ(r.flags & FLAG_CF, FLAG_CF);
    EXPECT_TRUE(m->int2f_calls().empty());
    ctl(0x65, 0);
    r = int2f(in);
    EXPECT_EQ(r.ax, 0xB800) << "the previous handler answers while disabled";
    expect_passed_on_unchanged(in, "B800h disabled");
}

TEST_P(Bridge, OtherGroupsArePassedOnUntouched) {
    install();
    for (bool enabled : {true, false}) {
        ctl(0x65, enabled);
        for (uint16_t ax : {0x1200, 0x1234, 0x0600, 0x5000, 0xB700, 0xFFFF, 0x0000, 0x1000, 0x5200}) {
            for (uint16_t fl : {0x0202, 0x0203, 0x08D7}) {
                regs in = caller(ax);
                in.flags = fl;
                regs r = int2f(in);
                expect_passed_on_unchanged(in, ("AX=" + hex(ax)).c_str());
                EXPECT_EQ(r.ax, ax);
                EXPECT_EQ(r.flags & 0x0FD5, fl & 0x0FD5) << hex(ax);
            }
        }
    }
    EXPECT_EQ(fresh(), "");
}

TEST_P(Bridge, RedirectorCallsWhileDisabled) {
    install();
    ctl(0x65, 0);
    regs in = caller(0x1100);
    regs r = int2f(in);
    EXPECT_EQ(r.ax, 0x1100);
    expect_passed_on_unchanged(in, "1100h disabled");
    r = ctl(0x00);
    EXPECT_EQ(r.ax, 0x5101);
    EXPECT_EQ(r.bx, 0x010C);
    ctl(0x65, 5);
    EXPECT_EQ(ctl(0x73).bx, 5);
    r = int2f(caller(0x1100));
    EXPECT_EQ(r.ax, 0x1101);
    EXPECT_TRUE(m->int2f_calls().empty());
}

// ---- the dispatch table, the rows the core answers itself ----

TEST_P(Bridge, DispatchRowsOfTheCore) {
    install();
    for (bool trace : {false, true}) {
        ctl(0x74, trace);
        fresh();
        // Served: the frame comes back, carry from the error flag, interrupts on, DF clear.
        struct {
            uint16_t ax;
            uint16_t ax_after;
            bool carry;
        } served[] = {{0x1100, 0x1101, false},
                      {0x1107, 0x1107, false},
                      {0x111E, 0x0001, true},
                      {0x111F, 0x0001, true},
                      {0x1120, 0x1120, false}};
        for (const auto& c : served) {
            for (uint16_t fl : {0x0202, 0x0603, 0x0003}) {
                regs in = caller(c.ax);
                in.flags = fl;
                regs r = int2f(in);
                EXPECT_EQ(r.ax, c.ax_after) << hex(c.ax);
                EXPECT_EQ((r.flags & FLAG_CF) != 0, c.carry) << hex(c.ax);
                EXPECT_EQ(r.flags & FLAG_IF, FLAG_IF) << hex(c.ax);
                EXPECT_EQ(r.flags & FLAG_DF, 0) << hex(c.ax);
                EXPECT_EQ(r.bx, in.bx);
                EXPECT_EQ(r.cx, in.cx);
                EXPECT_EQ(r.dx, in.dx);
                EXPECT_EQ(r.si, in.si);
                EXPECT_EQ(r.di, in.di);
                EXPECT_EQ(r.bp, in.bp);
                EXPECT_EQ(r.ds, in.ds);
                EXPECT_EQ(r.es, in.es);
                EXPECT_EQ(r.ss, in.ss);
                EXPECT_EQ(r.sp, in.sp);
                EXPECT_TRUE(m->int2f_calls().empty()) << hex(c.ax);
            }
        }
        EXPECT_EQ(fresh(), "");
        // Passed on and nothing printed; 2Eh too, which DOS 3.x has no use for.
        for (uint16_t ax : {0x1122, 0x1123, 0x1126, 0x1127, 0x112E, 0x1180, 0x11FF}) {
            regs in = caller(ax);
            int2f(in);
            expect_passed_on_unchanged(in, hex(ax).c_str());
        }
        EXPECT_EQ(fresh(), "");
    }
}

TEST_P(Bridge, ProcessExitRunsAndIsPassedOn) {
    install();
    m->wr16(vpc::DOS_SEG, vpc::DOS_PID, 0x4321);
    regs in = caller(0x111D);
    regs r = int2f(in);
    ASSERT_EQ(m->int2f_calls().size(), 1u);
    EXPECT_EQ(m->int2f_calls()[0].ax, 0x111D);
    EXPECT_EQ(r.ax, 0x111D);
}

// Each row that a file operation serves reaches its handler, seen by the host request it sends.
TEST_P(Bridge, DispatchRowsReachTheirHandlers) {
    std::vector<request> log;
    m->on_doorbell([&](uint8_t* w, size_t) {
        request q;
        std::memcpy(&q.code, w + 64, 4);
        std::memcpy(&q.p1, w + 68, 4);
        std::memcpy(&q.p2, w + 72, 4);
        log.push_back(q);
        uint32_t status = 0, result = 0;
        uint16_t len = 28;
        switch (q.code) {
        case 12: break;                // read: nothing left
        case 13: result = q.p2; break; // write: all of it
        case 14: len = 32; break;      // seek: the position sent
        case 98:
            std::memset(w + 76, 0, 28);
            len = 56;
            break; // stat: a plain file
        case 9:
        case 10:
            status = 1;
            result = 18;
            break;                  // no more files
        default: result = 9; break; // open, create: id 9
        }
        std::memcpy(w + 52, &len, 2);
        std::memcpy(w + 64, &status, 4);
        std::memcpy(w + 68, &result, 4);
        w[0] = 0;
        w[1] = 1;
    });
    install();
    vpc::dos_kernel& dos = m->dos();
    const uint16_t sft = dos.sft_entry(30);
    const uint16_t CDS_OFF = 0x0400;
    struct {
        uint8_t fn;
        uint32_t code;
        int p1; // -1: any
        bool sft_in_esdi;
        uint16_t pushed;
    } rows[] = {
        {0x01, 6, -1, false, 0},     {0x02, 6, -1, false, 0},    {0x03, 5, -1, false, 0},
        {0x04, 5, -1, false, 0},     {0x05, 7, -1, false, 0},    {0x06, 28, 9, true, 0},
        {0x08, 12, 9, true, 0},      {0x09, 13, 9, true, 0},     {0x0A, 45, 0, true, 10},
        {0x0B, 45, 1, true, 10},     {0x0C, 11, -1, false, 0},   {0x0D, 33, -1, false, 0x20},
        {0x0E, 33, -1, false, 0x20}, {0x0F, 98, -1, false, 0},   {0x10, 98, -1, false, 0},
        {0x11, 8, -1, false, 0},     {0x12, 8, -1, false, 0},    {0x13, 3, -1, false, 0},
        {0x14, 3, -1, false, 0},     {0x15, 1, -1, false, 0x02}, {0x16, 1, -1, false, 0x02},
        {0x17, 2, -1, false, 0x20},  {0x18, 2, -1, false, 0x20}, {0x19, 9, -1, false, 0},
        {0x1A, 10, -1, false, 0},    {0x1B, 9, -1, false, 0},    {0x1C, 10, -1, false, 0},
        {0x21, 14, 9, true, 0},
    };
    for (const auto& row : rows) {
        // DOS's side of the call: the names, the current file table entry, the transfer area.
        m->write_asciiz(vpc::DOS_SEG, m->rd16(vpc::DOS_SEG, vpc::DOS_NAME1_PTR), "X:\\A.TXT");
        m->write_asciiz(vpc::DOS_SEG, m->rd16(vpc::DOS_SEG, vpc::DOS_NAME2_PTR), "X:\\B.TXT");
        for (uint16_t i = 0; i < vpc::SFT_ENTRY_SIZE; i++) m->wr8(vpc::DOS_SEG, (uint16_t)(sft + i), 0);
        m->wr16(vpc::DOS_SEG, sft, 1);
        m->wr16(vpc::DOS_SEG, (uint16_t)(sft + 2), 0x0002);
        m->wr16(vpc::DOS_SEG, (uint16_t)(sft + 0x1D), 9);
        m->wr32(vpc::DOS_SEG, (uint16_t)(sft + 0x11), 100);
        m->wr32(vpc::DOS_SEG, vpc::DOS_CUR_SFT, (uint32_t)vpc::DOS_SEG << 16 | sft);
        dos.set_dta(BUF_SEG, 0);
        for (uint16_t i = 0; i < 64; i++) m->wr8(BUF_SEG, i, 0);
        m->wr8(BUF_SEG, 0, 0x80);
        m->write_asciiz(BUF_SEG, CDS_OFF, "X:\\");
        // A delete as INT 21h AH=41h makes it, which takes every file: a plain name goes to the
        // host as it is.
        if (row.fn == 0x13 || row.fn == 0x14) m->wr16(vpc::DOS_SEG, vpc::DOS_CALL_AX, 0x4100);
        regs r{};
        r.ax = (uint16_t)(0x1100 | row.fn);
        r.cx = 4;
        r.es = row.sft_in_esdi ? vpc::DOS_SEG : BUF_SEG;
        r.di = row.sft_in_esdi ? sft : CDS_OFF;
        log.clear();
        m->clear_int2f_calls();
        if (row.pushed)
            dos.call_on_dos_stack(0x2F, r, {row.pushed});
        else
            dos.call_on_dos_stack(0x2F, r);
        std::string what = "function " + hex(row.fn);
        for (const regs& passed : m->int2f_calls())
            EXPECT_NE(passed.ax, 0x1100 | row.fn) << what << " is served, not passed on";
        bool seen = false;
        for (const request& q : log)
            if (q.code == row.code && (row.p1 < 0 || q.p1 == (uint32_t)row.p1)) seen = true;
        EXPECT_TRUE(seen) << what << ": no request " << row.code;
    }
}

// ---- the control interface through INT 2Fh ----

TEST_P(Bridge, ControlInterface) {
    install();
    regs r = ctl(0x00, 0x7777);
    EXPECT_EQ(r.ax, 0x5101);
    EXPECT_EQ(r.bx, 0x010C);
    EXPECT_EQ(r.cx, 0xC0C0);
    EXPECT_EQ(r.flags & FLAG_CF, 0);

    m->write_asciiz(BUF_SEG, 0, "d:/home/dos/");
    EXPECT_EQ(ctl(0x6D, 0, BUF_SEG, 0).bx, 1);
    m->write_asciiz(BUF_SEG, 0x100, "stale");
    EXPECT_EQ(ctl(0x67, 3, BUF_SEG, 0x100).bx, 1);
    EXPECT_EQ(m->read_asciiz(BUF_SEG, 0x100), "/home/dos");
    EXPECT_EQ(ctl(0x63, 3).bx, 1);
    EXPECT_EQ(ctl(0x63, 3).bx, 0);
    EXPECT_EQ(ctl(0x67, 3, BUF_SEG, 0x100).bx, 0);
    EXPECT_EQ(m->read_asciiz(BUF_SEG, 0x100), "");
    for (uint16_t bad : {26, 0xFFFF}) {
        m->write_asciiz(BUF_SEG, 0x100, "stale");
        EXPECT_EQ(ctl(0x67, bad, BUF_SEG, 0x100).bx, 0);
        EXPECT_EQ(m->read_asciiz(BUF_SEG, 0x100), "");
        EXPECT_EQ(ctl(0x63, bad).bx, 0);
    }
    for (const char* clear : {"e:", "e:\\"}) {
        m->write_asciiz(BUF_SEG, 0, clear);
        EXPECT_EQ(ctl(0x6D, 0, BUF_SEG, 0).bx, 1);
        EXPECT_EQ(ctl(0x67, 4, BUF_SEG, 0x100).bx, 0);
    }
    // Eight slots.
    for (int d = 0; d < 8; d++) {
        m->write_asciiz(BUF_SEG, 0, std::string(1, (char)('f' + d)) + ":/p" + std::to_string(d));
        EXPECT_EQ(ctl(0x6D, 0, BUF_SEG, 0).bx, 1);
    }
    m->write_asciiz(BUF_SEG, 0, "a:/ninth");
    EXPECT_EQ(ctl(0x6D, 0, BUF_SEG, 0).bx, 0);
    m->write_asciiz(BUF_SEG, 0, "F:/again");
    EXPECT_EQ(ctl(0x6D, 0, BUF_SEG, 0).bx, 1);
    EXPECT_EQ(ctl(0x67, 5, BUF_SEG, 0x100).bx, 1);
    EXPECT_EQ(m->read_asciiz(BUF_SEG, 0x100), "/again");
    r = ctl(0x72, 0x4444);
    EXPECT_EQ(r.bx, 0x4444);
    EXPECT_EQ(ctl(0x67, 5, BUF_SEG, 0x100).bx, 0);

    EXPECT_EQ(ctl(0x73).bx, 1);
    r = ctl(0x78, 0x1234);
    EXPECT_EQ(r.ax, 0x5178);
    EXPECT_EQ(r.bx, 0xFFFF);
    EXPECT_EQ(r.flags & FLAG_CF, 0);
    EXPECT_TRUE(m->int2f_calls().empty());

    fresh();
    ctl(0x74, 0);
    std::string report = fresh();
    EXPECT_TRUE(
        std::regex_match(report, std::regex("###Stack use = \\d+ resident size=-?\\d+\n###Tracing off\n")))
        << report;
    ctl(0x74, 1);
    report = fresh();
    EXPECT_TRUE(
        std::regex_match(report, std::regex("###Stack use = \\d+ resident size=-?\\d+\n###Tracing on\n")))
        << report;
}

// ---- one call at a time ----

TEST_P(Bridge, NestedCallsArePassedOn) {
    install();
    ctl(0x74, 1); // a process end is traced: a call that prints and is then passed on
    // The teletype issues redirector and control calls while BRIDGE is printing.
    std::vector<regs> nested;
    uint32_t tty = m->vector(0x10);
    m->set_vector(0x10, m->add_service(vpc::machine::stub_kind::IRET, [&](regs& r) {
        if (nested.empty()) {
            for (uint16_t ax : {0x1100, 0x5100, 0x1120}) {
                regs n = caller(ax);
                m->interrupt(0x2F, n);
                nested.push_back(n);
            }
        }
        m->console_out((uint8_t)r.ax);
    }));
    m->clear_int2f_calls();
    regs r = int2f(caller(0x111D));
    (void)tty;
    ASSERT_EQ(nested.size(), 3u);
    EXPECT_EQ(nested[0].ax, 0x1100) << "not served: AL unchanged";
    EXPECT_EQ(nested[1].bx, 0xB0B0) << "not served: no version in BX";
    ASSERT_EQ(m->int2f_calls().size(), 4u);
    EXPECT_EQ(m->int2f_calls()[0].ax, 0x1100);
    EXPECT_EQ(m->int2f_calls()[1].ax, 0x5100);
    EXPECT_EQ(m->int2f_calls()[2].ax, 0x1120);
    EXPECT_EQ(m->int2f_calls()[3].ax, 0x111D) << "the outer call is passed on last";
    EXPECT_EQ(r.ax, 0x111D);
    // Afterwards calls are served again.
    m->clear_int2f_calls();
    EXPECT_EQ(int2f(caller(0x1100)).ax, 0x1101);
    EXPECT_EQ(ctl(0x00).bx, 0x010C);
    EXPECT_TRUE(m->int2f_calls().empty());
}

// ---- the stack overrun shutdown (the real binary: the native build runs on the host's stack) ----

TEST_P(Bridge, StackOverrunShutsDown) {
    if (native()) GTEST_SKIP() << "the native build serves calls on the host's stack";
    install();
    uint16_t seg = (uint16_t)(m->vector(0x2F) >> 16);
    uint16_t sentinel = map_symbol(map_file(), "own_stack");
    ASSERT_EQ(m->rd8(seg, sentinel), 0x55);
    m->wr8(seg, sentinel, 0x00);
    const std::string lines =
        "###Redirector: stack overrun- shutting down\n###Strike any key to continue...\n";

    fresh();
    m->queue_keys("k");
    regs in = caller(0x1100);
    regs r = int2f(in);
    EXPECT_EQ(fresh(), lines);
    EXPECT_FALSE(m->key_available()) << "the key was waited for";
    EXPECT_EQ(r.ax, 0x1100);
    expect_passed_on_unchanged(in, "the call that found the overrun");
    // From now on redirector calls go on at once, silently.
    r = int2f(in);
    EXPECT_EQ(fresh(), "");
    expect_passed_on_unchanged(in, "1100h after the shutdown");
    // Control calls show the lines again, wait again, and are passed on.
    for (int i = 0; i < 2; i++) {
        m->queue_keys("k");
        regs c = caller(0x5100);
        r = int2f(c);
        EXPECT_EQ(fresh(), lines);
        EXPECT_FALSE(m->key_available());
        EXPECT_EQ(r.bx, 0xB0B0);
        expect_passed_on_unchanged(c, "5100h after the shutdown");
    }
    // Nothing turns it back on; the critical-error text is still answered.
    m->queue_keys("k");
    ctl(0x65, 1);
    fresh();
    r = int2f(caller(0x1100));
    EXPECT_EQ(r.ax, 0x1100);
    EXPECT_EQ(int2f(caller(0x0500)).ax, 0x05FF);
    // Without a key the call stays blocked: the machine reports the wait.
    EXPECT_THROW(int2f(caller(0x5100)), vpc::failure);
}

using deep::deep_paths;

// The own stack's high-water mark on the deepest paths: trace lines and an assertion report
// printed through the host sink, and a transport failure while printing there, whose message
// falls back to the screen.
TEST_P(Bridge, StackStaysWithinItsArea) {
    if (native()) GTEST_SKIP() << "the native build serves calls on the host's stack";
    deep_paths d(*m);
    auto stack_use = [&] {
        d.to_host.clear();
        ctl(0x74, 1);
        std::smatch mt;
        EXPECT_TRUE(std::regex_search(d.to_host, mt, std::regex("###Stack use = (\\d+) "))) << d.to_host;
        return mt.empty() ? -1 : std::stoi(mt[1]);
    };
    install(" -o -t");
    int after_install = stack_use();

    // Every redirector function, tracing into the host.
    d.every_function();
    int after_rows = stack_use();

    // An assertion report (a lock on an FCB-mode file) with every line going to the host.
    d.setup(0x8002);
    m->queue_keys("abcdefgh");
    d.call(0x0A, 10);
    EXPECT_NE(
        d.to_host.find("###ASSERT failed '! (sfp -> sf_mode & SFT_ISFCB )' file bridge line 1045...\r\n"),
        std::string::npos);
    // A transport failure while a trace line goes to the host: its message goes to the screen.
    fresh();
    d.drop_next_output = true;
    d.setup(0x0002);
    m->queue_keys("k");
    d.call(0x0A, 10);
    EXPECT_EQ(fresh(), "Fileserver timeout...\n");
    int deepest = stack_use();

    std::printf("[ stack use ] after installation %d, after every function %d, deepest paths %d (of 752)\n",
                after_install, after_rows, deepest);
    RecordProperty("stack_use_installation", after_install);
    RecordProperty("stack_use_functions", after_rows);
    RecordProperty("stack_use_deepest", deepest);
    EXPECT_GT(after_install, 0);
    EXPECT_LE(after_install, after_rows);
    EXPECT_LE(after_rows, deepest);
    EXPECT_LT(deepest, 752);
}

// The one served nesting: a call that arrives while the sharing-violation prompt of an open is
// up runs below the open's frames. Here it is a traced lock whose request the host never
// answers, with the output on the screen.
TEST_P(Bridge, CallNestedInTheSharingPromptFitsTheStack) {
    if (native()) GTEST_SKIP() << "the native build serves calls on the host's stack";
    deep_paths d(*m);
    install(" -t");
    d.share_violation = true;
    bool nested = false;
    m->dos().crit_error = [&](uint16_t, uint16_t, const regs&) -> uint8_t {
        nested = true;
        d.drop_next = 45; // the lock
        d.setup(0x0002, 31);
        m->queue_keys("k");
        d.call(0x0A, 10, 31);
        return 3; // fail
    };
    d.setup(0x0002);
    fresh();
    d.call(0x16, 0x0002);
    EXPECT_TRUE(nested);
    std::string shown = fresh();
    EXPECT_NE(shown.find("Fileserver timeout...\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("overrun"), std::string::npos) << shown;
    ctl(0x74, 0);
    std::smatch mt;
    std::string report = fresh();
    ASSERT_TRUE(std::regex_search(report, mt, std::regex("###Stack use = (\\d+) "))) << report;
    int use = std::stoi(mt[1]);
    std::printf("[ stack use ] a call nested in the sharing prompt %d (of 752)\n", use);
    RecordProperty("stack_use_nested", use);
    EXPECT_LT(use, 752);
}

// The deepest nesting: output and tracing go to the host (-o -t), and in the call nested in the
// sharing prompt the host never answers the write of a trace line, so the transport's complaint
// is printed from inside the sink, under the formatter, under the nested handler, under the
// interrupted open. The virtual PC's BIOS serves the teletype without touching the caller's
// stack; a real one runs on it, so this leaves room for that too.
TEST_P(Bridge, CallNestedInTheSharingPromptWithOutputToTheHostFitsTheStack) {
    if (native()) GTEST_SKIP() << "the native build serves calls on the host's stack";
    const int BIOS_ROOM = 64;
    deep_paths d(*m);
    install(" -o -t");
    d.share_violation = true;
    bool nested = false;
    m->dos().crit_error = [&](uint16_t, uint16_t, const regs&) -> uint8_t {
        nested = true;
        d.drop_next_output = true;
        d.setup(0x0002, 31);
        m->queue_keys("k");
        d.call(0x0A, 10, 31);
        return 3; // fail
    };
    d.setup(0x0002);
    fresh();
    d.call(0x16, 0x0002);
    EXPECT_TRUE(nested);
    EXPECT_EQ(fresh(), "Fileserver timeout...\n");
    EXPECT_NE(d.to_host.find("##Lock file 9 "), std::string::npos) << d.to_host; // its first byte lost
    EXPECT_EQ(d.to_host.find("overrun"), std::string::npos) << d.to_host;
    d.to_host.clear();
    ctl(0x74, 1);
    std::smatch mt;
    ASSERT_TRUE(std::regex_search(d.to_host, mt, std::regex("###Stack use = (\\d+) "))) << d.to_host;
    int use = std::stoi(mt[1]);
    std::printf("[ stack use ] a call nested in the sharing prompt, output to the host %d (of 752)\n", use);
    RecordProperty("stack_use_nested_host_output", use);
    EXPECT_LT(use, 752 - BIOS_ROOM);
}

// The user aborts the program at the sharing prompt, and DOS ends it from deeper down its stack
// than the interrupted call came in on, round after round: each process end gives the whole own
// stack back, so nothing creeps down into the data below it.
TEST_P(Bridge, AbortedPromptsGiveTheStackBackWhereverTheProcessEndComesFrom) {
    struct aborted {};
    deep_paths d(*m);
    install(" -t");
    uint16_t seg = (uint16_t)(m->vector(0x2F) >> 16);
    uint16_t own_sp = (uint16_t)(map_symbol(map_file(), "entry_vars") + 7);
    uint16_t top = native() ? 0 : m->rd16(seg, own_sp);
    d.share_violation = true;
    for (int round = 0; round < 4; round++) {
        m->dos().crit_error = [&](uint16_t, uint16_t, const regs& at) -> uint8_t {
            regs end{};
            end.ax = 0x111D;
            m->dos().call_on_dos_stack(0x2F, end);
            EXPECT_LT(end.sp, at.sp) << "the process end comes from deeper down";
            EXPECT_EQ(end.flags & FLAG_CF, 0) << "round " << round;
            throw aborted{};
        };
        d.setup(0x0002);
        EXPECT_THROW(d.call(0x16, 0x0002), aborted);
        if (!native()) {
            EXPECT_EQ(m->rd16(seg, own_sp), top) << "round " << round;
        }
    }
    d.share_violation = false;
    m->dos().crit_error = nullptr;
    fresh();
    d.setup(0x0002);
    d.call(0x16, 0x0002);
    std::string shown = fresh();
    EXPECT_NE(shown.find("Open"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("overrun"), std::string::npos) << shown;
}

// A call nested in a sharing prompt that is itself nested in one is refused (error 8) rather
// than served on what is left of the own stack; the calls around it complete.
TEST_P(Bridge, ACallNestedTwoPromptsDeepIsRefused) {
    deep_paths d(*m);
    install();
    d.share_violation = true;
    regs inner{};
    int prompts = 0;
    m->dos().crit_error = [&](uint16_t, uint16_t, const regs&) -> uint8_t {
        if (++prompts == 1) {
            d.setup(0x0002, 31);
            d.call(0x16, 0x0002, 31); // raises the second prompt
        } else {
            d.setup(0x0002, 32);
            inner.ax = 0x110A;
            inner.cx = 4;
            inner.es = vpc::DOS_SEG;
            inner.di = d.sft(32);
            m->dos().call_on_dos_stack(0x2F, inner, {10});
        }
        return 3; // fail
    };
    d.setup(0x0002);
    d.call(0x16, 0x0002);
    EXPECT_EQ(prompts, 2);
    EXPECT_EQ(inner.flags & FLAG_CF, FLAG_CF);
    EXPECT_EQ(inner.ax, 8);
    EXPECT_EQ(fresh().find("overrun"), std::string::npos);
    EXPECT_EQ(ctl(0x00).bx, 0x010C) << "still present";
}

INSTANTIATE_TEST_SUITE_P(Builds, Bridge, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "native" : "emulated";
                         });

} // namespace
