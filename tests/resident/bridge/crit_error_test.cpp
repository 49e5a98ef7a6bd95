// The bookkeeping around DOS's critical-error prompt: what a call served during the prompt finds,
// and what is left when DOS never returns from it (the user aborted the program).
#include <gtest/gtest.h>

#include <stdexcept>

#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/fcbs/fcbs.h"
#include "tests/support/fake_pc.h"

namespace {

struct aborted {};

class CritError : public ::testing::Test {
protected:
    fake_pc pc;
    int_frame frame{};
    const far_ptr top = far_make(0x1000, 0x0300);
    const far_ptr dos_stack = far_make(0x0060, 0x5800);

    void SetUp() override {
        dos_seg = 0x0060;
        dos_layout_use(&LAYOUT3, 0);
        fcb_init();
        cur_frame = far_near(&frame);
        entry_vars.busy_count = 1;
        entry_vars.error_flag = 0;
        entry_vars.own_stack = top;
        entry_vars.caller_stack = dos_stack;
    }
    void TearDown() override {
        entry_vars.busy_count = 0;
        entry_vars.own_stack = far_ptr{};
    }
    // What the entry does for a process end that arrives from `stack`, for the process `pid`
    // (0: the one whose call raised the prompt).
    void nested_call_from(far_ptr stack, uint16_t pid = 0) {
        entry_vars.caller_stack = stack;
        entry_vars.error_flag = 1;
        cur_frame = far_make(0x0060, 0x5000);
        far_wr16(far_make(0x0060, 0x2E8), pid);
        op_procexit();
        far_wr16(far_make(0x0060, 0x2E8), 0);
    }
};

TEST_F(CritError, CallsDuringThePromptStartBelowTheInterruptedCall) {
    far_ptr seen_own{};
    uint8_t seen_busy = 0xFF;
    pc.crit_error = [&](uint16_t ax, uint16_t code) -> uint8_t {
        EXPECT_EQ(ax, 0x1800);
        EXPECT_EQ(code, 2);
        seen_busy = entry_vars.busy_count;
        nested_call_from(far_make(0x0060, 0x5700), 0x1234); // a child's end, deeper: nested
        seen_own = entry_vars.own_stack;
        return 1;
    };
    EXPECT_EQ(dos_crit_error(0x1800, 2), 1);
    EXPECT_EQ(seen_busy, 0) << "a call during the prompt is served";
    EXPECT_NE(far_bits(seen_own), far_bits(top)) << "nested calls do not start at the top";
    // Everything of the interrupted call is back.
    EXPECT_EQ(entry_vars.busy_count, 1);
    EXPECT_EQ(far_bits(entry_vars.own_stack), far_bits(top));
    EXPECT_EQ(far_bits(entry_vars.caller_stack), far_bits(dos_stack));
    EXPECT_EQ(far_bits(cur_frame), far_bits(far_near(&frame)));
    EXPECT_EQ(entry_vars.error_flag, 0);
}

TEST_F(CritError, AnAbortedPromptGivesTheWholeStackBack) {
    pc.crit_error = [&](uint16_t, uint16_t) -> uint8_t {
        // DOS ends the program from its stack unwound past the prompt, and never returns.
        nested_call_from(far_make(0x0060, 0x5F00));
        EXPECT_EQ(far_bits(entry_vars.own_stack), far_bits(top));
        throw aborted{};
    };
    EXPECT_THROW(dos_crit_error(0x1800, 2), aborted);
    EXPECT_EQ(far_bits(entry_vars.own_stack), far_bits(top));

    // The next prompt starts from a clean state, and ends with the top restored.
    entry_vars.busy_count = 1;
    entry_vars.caller_stack = dos_stack;
    pc.crit_error = [&](uint16_t, uint16_t) -> uint8_t {
        EXPECT_NE(far_bits(entry_vars.own_stack), far_bits(top));
        return 3;
    };
    EXPECT_EQ(dos_crit_error(0x1800, 2), 3);
    EXPECT_EQ(far_bits(entry_vars.own_stack), far_bits(top));
}

// DOS may end the aborted program from deeper down its stack than the interrupted call: that
// process end still means the interrupted call is dead, round after round.
TEST_F(CritError, TheAbortedProcessEndsFromDeeperDown) {
    for (int round = 0; round < 4; round++) {
        entry_vars.busy_count = 1;
        entry_vars.caller_stack = dos_stack;
        pc.crit_error = [&](uint16_t, uint16_t) -> uint8_t {
            nested_call_from(far_make(0x0060, 0x5700));
            throw aborted{};
        };
        EXPECT_THROW(dos_crit_error(0x1800, 2), aborted);
        EXPECT_EQ(far_bits(entry_vars.own_stack), far_bits(top)) << "round " << round;
    }
}

// A call nested in a prompt raises a prompt of its own, whose program the user aborts: calls go
// back to starting below the first prompt's interrupted call, not at the top.
TEST_F(CritError, AnAbortedInnerPromptGivesBackTheOuterOnesStart) {
    far_ptr outer_start{}, after_inner{};
    int prompts = 0;
    pc.crit_error = [&](uint16_t, uint16_t) -> uint8_t {
        if (++prompts == 2) {
            nested_call_from(far_make(0x0060, 0x5600), 0x1234);
            throw aborted{};
        }
        outer_start = entry_vars.own_stack;
        far_wr16(far_make(0x0060, 0x2E8), 0x1234); // a child's call, nested deeper
        entry_vars.caller_stack = far_make(0x0060, 0x5700);
        EXPECT_THROW(dos_crit_error(0x1800, 2), aborted);
        after_inner = entry_vars.own_stack;
        return 3;
    };
    EXPECT_EQ(dos_crit_error(0x1800, 2), 3);
    EXPECT_EQ(prompts, 2);
    EXPECT_NE(far_bits(outer_start), far_bits(top));
    // Near data of the native build: the host address tells the two lowered starts apart.
    EXPECT_EQ(after_inner.host, outer_start.host);
    EXPECT_EQ(far_bits(after_inner), far_bits(outer_start));
    EXPECT_EQ(far_bits(entry_vars.own_stack), far_bits(top));
}

TEST_F(CritError, APromptAbandonedWithoutAProcessEndIsNoticedAtTheNextOne) {
    pc.crit_error = [&](uint16_t, uint16_t) -> uint8_t { throw aborted{}; };
    EXPECT_THROW(dos_crit_error(0x1800, 2), aborted);
    EXPECT_NE(far_bits(entry_vars.own_stack), far_bits(top)) << "nothing has told the redirector yet";
    // A later prompt, raised from DOS's stack at the old place again.
    entry_vars.busy_count = 1;
    entry_vars.caller_stack = dos_stack;
    pc.crit_error = [&](uint16_t, uint16_t) -> uint8_t { return 3; };
    EXPECT_EQ(dos_crit_error(0x1800, 2), 3);
    EXPECT_EQ(far_bits(entry_vars.own_stack), far_bits(top));
}

} // namespace
