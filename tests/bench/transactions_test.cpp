// The host transactions of the benchmark's fixed workload, exactly: each step takes the requests
// that the redirector's rules prescribe (reads in pieces of at most 4096 bytes, a seek only when
// DOS moved the position), in both builds of bridge.
#include <gtest/gtest.h>

#include "bench/system/workload.h"

namespace {

class Transactions : public ::testing::TestWithParam<bool> {};

std::string listed(const std::map<uint32_t, unsigned>& m) {
    std::string s;
    for (const auto& [code, n] : m) s += std::to_string(n) + " " + workload::request_name(code) + "; ";
    return s;
}

TEST_P(Transactions, EachStepTakesThePrescribedRequests) {
    workload::scratch_dir dir;
    for (const workload::step& s : workload::transactions(dir.path, GetParam()))
        EXPECT_EQ(listed(s.measured.requests), listed(s.prescribed)) << s.name;
}

TEST_P(Transactions, SingleOperationsTakeThePrescribedRequests) {
    workload::scratch_dir dir;
    for (const workload::step& s : workload::guest_cost(dir.path, GetParam()))
        EXPECT_EQ(listed(s.measured.requests), listed(s.prescribed)) << s.name;
}

INSTANTIATE_TEST_SUITE_P(Builds, Transactions, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "native" : "emulated"; });

} // namespace
