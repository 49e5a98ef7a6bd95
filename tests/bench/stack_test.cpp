// BRIDGE.COM's own stack on the deepest paths the resident benchmark drives (bench/resident/
// scenarios.h): at most 512 of its 752 bytes, which leaves a real BIOS and the hardware
// interrupts 240 bytes below whatever bridge itself needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "bench/resident/scenarios.h"
#include "bench/system/workload.h"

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

// With VPC_STACK_LOG, a machine that had BRIDGE.COM resident appends the own stack's high-water
// mark when it goes: what the benchmark takes over the whole suite. The same figure as CTL_TRACE
// reports.
TEST(Stack, MachinesLogTheHighWaterMarkWhenAsked) {
    workload::scratch_dir dir;
    std::string log = (dir.path / "stack.log").string();
    setenv("VPC_STACK_LOG", log.c_str(), 1);
    int reported = -1;
    {
        vpc::machine m;
        deep::deep_paths d(m);
        ASSERT_EQ(m.run_line("BRIDGE -o -t"), 0);
        d.every_function();
        size_t at = d.to_host.size();
        d.trace(1);
        std::smatch mt;
        std::string report = d.to_host.substr(at);
        ASSERT_TRUE(std::regex_search(report, mt, std::regex("###Stack use = (\\d+) "))) << report;
        reported = std::stoi(mt[1]);
    }
    {
        vpc::config cfg;
        cfg.native = true;
        vpc::machine native(cfg);
        ASSERT_EQ(native.run_line("BRIDGE"), 0); // no own stack to measure: nothing logged
    }
    unsetenv("VPC_STACK_LOG");
    std::ifstream in(log);
    std::string line, rest;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(std::stoi(line), reported) << line;
    EXPECT_FALSE(std::getline(in, rest)) << rest;
}

} // namespace
