// Hardware interrupts while the real BRIDGE.COM waits for the host: the timer raises INT 08h at
// every tick, and its handler issues INT 2Fh calls from the interrupted stack, as an interrupt-time
// program might. bridge serves one call at a time: the redirector and control calls must be passed
// on untouched, the critical-error text and the network check still answered, and the waiting
// call must end as it would have without them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/bridge_map.h"
#include "tests/support/deep_paths.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

using vpc::regs;

const uint16_t FLAG_CF = 0x0001;
const uint32_t SRV_READ = 12;

struct seen {
    int calls = 0;
    int changed = 0; // came back other than passed on unchanged
};

TEST(Interrupts, CallsFromATimerHandlerWhileBridgeWaitsForTheHostArePassedOn) {
    struct {
        const char* name;
        int answer_after;   // ticks until the host answers; 0: never
        uint16_t carry, ax; // how the waiting read ends
    } cases[] = {
        {"the host never answers", 0, FLAG_CF, 21},
        {"the host answers late", 40, 0, 0x1108},
    };
    for (const auto& c : cases) {
        vpc::config cfg;
        vpc::machine m(cfg);
        deep::deep_paths d(m);
        test_support::bridge_map map(cfg.dos_dir);
        ASSERT_EQ(m.run_line("BRIDGE"), 0);
        uint16_t seg = uint16_t(m.vector(0x2F) >> 16);
        uint16_t top = m.rd16(seg, uint16_t(map.entry_vars + test_support::bridge_map::OWN_SP));

        // The handler: in bridge's code, one call of the next kind from the interrupted stack.
        const uint16_t kinds[] = {0x1100, 0x1116, 0x1108, 0x5100, 0x5173, 0xB800, 0x0500};
        std::map<uint16_t, seen> results;
        int ticks = 0, in_bridge = 0;
        m.set_vector(0x08, m.add_service(vpc::machine::stub_kind::IRET, [&](regs& at) {
            ticks++;
            uint16_t cs = m.rd16(at.ss, uint16_t(at.sp + 2));
            if (cs != seg) return;
            uint16_t ax = kinds[in_bridge++ % std::size(kinds)];
            regs q{};
            q.ax = ax;
            q.bx = 0xB0B0;
            q.ss = at.ss;
            q.sp = at.sp;
            q.flags = 0x0202;
            m.interrupt(0x2F, q);
            seen& s = results[ax];
            s.calls++;
            bool unchanged = q.ax == ax && q.bx == 0xB0B0;
            bool answered = (ax == 0xB800 && q.ax == 0xB801) || (ax == 0x0500 && q.ax == 0x05FF);
            if (!(ax >= 0xB800 || ax < 0x1000 ? answered : unchanged)) s.changed++;
            if (c.answer_after && in_bridge == c.answer_after) d.answer(m.mem() + 0xF5000);
        }));
        m.timer_interrupts(true);

        d.drop_next = SRV_READ;
        d.setup(0x0002);
        m.queue_keys("k");
        m.clear_int2f_calls();
        regs r{};
        r.ax = 0x1108;
        r.cx = 100;
        r.es = vpc::DOS_SEG;
        r.di = d.sft();
        m.dos().call_on_dos_stack(0x2F, r);
        m.timer_interrupts(false);

        EXPECT_EQ(r.flags & FLAG_CF, c.carry) << c.name;
        EXPECT_EQ(r.ax, c.ax) << c.name;
        EXPECT_GE(in_bridge, c.answer_after ? c.answer_after : 300)
            << c.name << ": ticks taken in bridge's wait";
        for (uint16_t ax : kinds) {
            EXPECT_GT(results[ax].calls, 0) << c.name << " " << ax;
            EXPECT_EQ(results[ax].changed, 0) << c.name << ": AX=" << ax << " was served";
        }
        // Every redirector and control call reached the handler before bridge, as it arrived.
        int passed = 0;
        for (const regs& p : m.int2f_calls()) passed += (p.ax >> 8) == 0x11 || (p.ax >> 8) == 0x51;
        EXPECT_EQ(passed, results[0x1100].calls + results[0x1116].calls + results[0x1108].calls +
                              results[0x5100].calls + results[0x5173].calls)
            << c.name;
        // bridge as before.
        regs p{};
        p.ax = 0x5100;
        m.interrupt(0x2F, p);
        EXPECT_EQ(p.bx, 0x010C) << c.name;
        EXPECT_EQ(m.rd16(seg, uint16_t(map.entry_vars + test_support::bridge_map::OWN_SP)), top) << c.name;
        EXPECT_EQ(m.rd8(seg, map.own_stack), 0x55) << c.name;
        EXPECT_TRUE(m.watched().violations.empty()) << c.name;
        std::printf("[ interrupts ] %s: %d ticks, %d of them in bridge's wait, each with an INT 2Fh call\n",
                    c.name, ticks, in_bridge);
    }
}

} // namespace
