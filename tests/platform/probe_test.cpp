// The platform operations behaving the same in both builds: PROBE.COM runs emulated (the
// real-mode image on the emulated CPU) and natively (its native module) in the virtual PC; the
// two transcripts must be equal to each other and to the expected text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

struct probe_run {
    std::string output;
    int rc = -1;
    int doorbells = 0;
    uint16_t crit_ax = 0, crit_di = 0;
    int crit_calls = 0;
};

probe_run run_probe(bool native, const std::string& tail) {
    vpc::config cfg;
    cfg.keys = "ab";
    cfg.env = {"PROBE_VAR=Hello/World"};
    cfg.native = native;
    cfg.ivshmem = 0x4000; // a PCI bus for the 32-bit port accesses
    vpc::machine m(cfg);
    probe_run run;
    m.on_doorbell([&](uint8_t*, size_t) { run.doorbells++; });
    // Find first: for C:\PROBE.* with attribute 37h, 43 bytes i * 3 + 1 at the DTA; other names
    // go to the DOS model's own function.
    vpc::int21_fn find = m.dos().int21(0x4E);
    m.dos().set_int21(0x4E, [&m, find](vpc::dos_call& c) {
        if (m.read_asciiz(c.r.ds, c.r.dx) != "C:\\PROBE.*" || c.r.cx != 0x37) return find(c);
        uint32_t dta = m.dos().dta();
        for (uint16_t i = 0; i < 43; ++i) m.wr8(uint16_t(dta >> 16), uint16_t(dta + i), uint8_t(i * 3 + 1));
        c.ok();
    });
    m.dos().crit_error = [&](uint16_t ax, uint16_t di, const vpc::regs&) -> uint8_t {
        run.crit_calls++;
        run.crit_ax = ax;
        run.crit_di = di;
        return 3; // fail
    };
    run.rc = native ? m.exec_native(PROBE_MODULE, "C:\\PROBE.COM", tail) : m.exec(PROBE_COM, tail);
    run.output = m.output();
    return run;
}

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
    return buf;
}

// What every build must print. The list of lists, the DOS version and the clock's date are the
// virtual PC's.
std::string expected_transcript() {
    uint16_t date = (uint16_t)((vpc::CLOCK_YEAR - 1980) << 9 | vpc::CLOCK_MONTH << 5 | vpc::CLOCK_DAY);
    return "probe start\n"
           "[far]\n"
           "norm 179B:0008 add 1000:0010 null yes no no\n"
           "rw 78 3456 12345678 BEEF56A5 ptr F500:004C F500004C\n"
           "copy yes DA zero EE forward xxxxxx6\n"
           "overlap abcdeeeeeeeeeeopqrst abcdefefefefefepqrst abcdefgefgefgefgqrst abcdefghefghefgherst "
           "abcefghijklmmnopqrst wrap yes\n"
           "near CLE z12 44437A41\n"
           "[bios]\n"
           "teletype\n"
           "ticks yes\n"
           "keys yes ab no\n"
           "[dos]\n"
           "version 3.30\n"
           "write\n"
           "wrote 7 0 bad handle 6 0\n"
           "vector 1234:5678 1234:5678 yes\n"
           "lists " +
           hex4(vpc::DOS_SEG) + ":" + hex4(vpc::DOS_LOL) +
           " E9\n"
           "psp yes 20CD yes yes\n"
           "machine 'PROBE-PC'\n"
           "[files]\n"
           "chdir 0 3 find 0 01407F5A 2\n"
           "[mux]\n"
           "net 00 ctl 0000 4321\n"
           "now " +
           hex4(date) +
           " yes crit 03\n"
           "[host]\n"
           "env 0000 'Hello/World' unset yes\n"
           "doorbell rung\n"
           "pci 11101AF4 80002000\n"
           "probe end\n";
}

class Probe : public ::testing::TestWithParam<bool> {};

TEST_P(Probe, EveryOperationGivesTheExpectedTranscript) {
    probe_run run = run_probe(GetParam(), "");
    EXPECT_EQ(run.output, expected_transcript());
    EXPECT_EQ(run.rc, 7); // dos_exit's code
    EXPECT_EQ(run.doorbells, 1);
    EXPECT_EQ(run.crit_calls, 1);
    EXPECT_EQ(run.crit_ax, 0x1800);
    EXPECT_EQ(run.crit_di, 2);
}

TEST_P(Probe, ReturningFromProgramMainEndsWithCodeZero) {
    probe_run run = run_probe(GetParam(), " R");
    EXPECT_EQ(run.rc, 0);
    EXPECT_NE(run.output.find("probe end\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Builds, Probe, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "native" : "emulated";
                         });

TEST(ProbeBuilds, EmulatedAndNativeTranscriptsAreEqual) {
    probe_run emulated = run_probe(false, "");
    probe_run native = run_probe(true, "");
    EXPECT_EQ(emulated.output, native.output);
    EXPECT_EQ(emulated.rc, native.rc);
}

} // namespace
