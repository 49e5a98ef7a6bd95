// The sharing-violation prompt of the real BRIDGE.COM, the one place where bridge serves calls
// nested in another: calls nested in it from DOS's stack and from other stacks, prompts raised by
// those calls, and prompts aborted round after round by programs that DOS then ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/core/deep_paths.h"
#include "tests/robust/bridge_map.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

using vpc::regs;

const uint16_t FLAG_CF = 0x0001;
const uint16_t OTHER_STACK_SEG = 0x7000;              // not DOS's: a program's, or an interrupt handler's

class Prompt : public ::testing::Test {
protected:
    vpc::config cfg;
    std::unique_ptr<vpc::machine> m;
    std::unique_ptr<deep::deep_paths> d;
    std::unique_ptr<robust::bridge_map> map;
    uint16_t seg = 0, top = 0;

    void SetUp() override {
        m = std::make_unique<vpc::machine>(cfg);
        d = std::make_unique<deep::deep_paths>(*m);
        map = std::make_unique<robust::bridge_map>(cfg.dos_dir);
        ASSERT_EQ(m->run_line("BRIDGE"), 0);
        seg = uint16_t(m->vector(0x2F) >> 16);
        top = own_top();
        d->share_violation = true;
    }
    uint16_t own_top() { return m->rd16(seg, uint16_t(map->entry_vars + robust::bridge_map::OWN_SP)); }
    // bridge as it must be between calls.
    void expect_whole() {
        regs p{};
        p.ax = 0x5100;
        m->interrupt(0x2F, p);
        EXPECT_EQ(p.bx, 0x010C) << "CTL_PRESENT";
        EXPECT_EQ(own_top(), top) << "the own stack's top";
        EXPECT_EQ(m->rd8(seg, uint16_t(map->entry_vars + robust::bridge_map::BUSY)), 0) << "busy";
        EXPECT_EQ(m->rd8(seg, map->own_stack), 0x55) << "the sentinel";
        EXPECT_TRUE(m->watched().violations.empty());
    }
    // An open as a program (or an interrupt handler) makes it straight through INT 2Fh, on a stack
    // of its own; the file table entry `index` is DOS's current one.
    regs open_from_other_stack(int index) {
        d->setup(0x0002, index);
        regs r{};
        r.ax = 0x1116;
        r.ss = OTHER_STACK_SEG;
        r.sp = 0x1000;
        m->interrupt(0x2F, r);
        return r;
    }
};

// A call nested in the prompt comes from another stack and raises a prompt of its own, which the
// user fails; then DOS's own nested call comes. The first prompt is still up: that call must not
// be served over the interrupted open's frames, and the open must come back whole.
TEST_F(Prompt, APromptRaisedFromAnotherStackKeepsTheOneItIsNestedIn) {
    int prompts = 0;
    regs inner{}, later{};
    m->dos().crit_error = [&](uint16_t, uint16_t, const regs&) -> uint8_t {
        if (++prompts == 1) {
            inner = open_from_other_stack(31);             // raises the second prompt
            d->setup(0x0002, 32);
            later.ax = 0x1116;
            m->dos().call_on_dos_stack(0x2F, later);       // nested in the first prompt again
        }
        return 3;                                          // fail
    };
    d->setup(0x0002);
    regs r{};
    r.ax = 0x1116;
    m->dos().call_on_dos_stack(0x2F, r);
    EXPECT_EQ(prompts, 3);
    EXPECT_EQ(r.flags & FLAG_CF, FLAG_CF);
    EXPECT_EQ(r.ax, 32) << "the interrupted open fails as the user chose";
    EXPECT_EQ(inner.ax, 32);
    EXPECT_EQ(later.flags & FLAG_CF, FLAG_CF);
    expect_whole();
}

}  // namespace
