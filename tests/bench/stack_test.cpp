// BRIDGE.COM's own stack on the deepest paths the resident benchmark drives (bench/resident/
// scenarios.h): at most 512 of its 752 bytes, which leaves a real BIOS and the hardware
// interrupts 240 bytes below whatever bridge itself needs.
#include <gtest/gtest.h>

#include "bench/resident/scenarios.h"

namespace {

constexpr int STACK_GOAL = 512;

TEST(Stack, DeepestPathsLeaveRoomForARealBios) {
    for (const stack_scenarios::scenario& s : stack_scenarios::SCENARIOS) {
        stack_scenarios::measured r = stack_scenarios::run(s);
        EXPECT_EQ(r.failure, "") << s.name;
        EXPECT_FALSE(r.overrun) << s.name;
        EXPECT_GT(r.stack_use, 0) << s.name << ": no stack report";
        EXPECT_LE(r.stack_use, STACK_GOAL) << s.name;
    }
}

}  // namespace
