// The redirector's output captured for the tests of the host channel: everything its formatter
// prints goes into `captured` while a test runs, and keys are there for the waits its failure
// messages make.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "resident/core/core.h"
#include "tests/support/fake_pc.h"

namespace servif_test {

inline std::string captured;
inline void capture(uint16_t ch) { captured += (char)(uint8_t)ch; }

struct captured_sink : ::testing::Test {
    fake_pc pc;
    sink_fn was = nullptr;
    void SetUp() override {
        captured.clear();
        was = set_sink(capture);
        pc.later.assign(8, 0x1C0D);
    }
    void TearDown() override { set_sink(was); }
};

} // namespace servif_test
