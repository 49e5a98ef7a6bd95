// The key-wait detection: which runs of keyboard polls mean that the guest waits for a key.
#include <gtest/gtest.h>

#include "vpc/bios/pc_bios.h"

using vpc::bios::key_wait;

namespace {

struct event {
    uint8_t n; // 0: an empty INT 16h poll; otherwise an interrupt with AX
    uint16_t ax;
};

// The number of the empty poll at which the guest is found waiting (0: never), for `rounds`
// repetitions of `between` before each poll.
unsigned wait_found(const std::vector<event>& between, unsigned rounds) {
    key_wait w;
    for (unsigned i = 1; i <= rounds; i++) {
        for (const event& e : between) w.interrupt(e.n, e.ax);
        if (w.empty_poll()) return i;
    }
    return 0;
}

} // namespace

TEST(KeyWait, PollsWithOnlyIdleCallsBetweenAreAWait) {
    const unsigned n = key_wait::WAIT_POLLS;
    struct {
        const char* what;
        std::vector<event> between;
        unsigned found;
    } cases[] = {
        {"polls alone", {}, n},
        {"INT 28h (FreeDOS)", {{0x28, 0x0000}}, n},
        {"INT 28h, INT 2Ah AH=84h, INT 15h AH=41h (MS-DOS)", {{0x28, 0}, {0x2A, 0x8400}, {0x15, 0x4100}}, n},
        {"shift flags", {{0x16, 0x0200}}, n},
        {"a clock read (a start-up pause)", {{0x1A, 0x0000}}, 0},
        {"output", {{0x28, 0}, {0x10, 0x0E41}}, 0},
        {"a disk read", {{0x13, 0x0201}}, 0},
        {"another INT 2Ah call", {{0x2A, 0x8200}}, 0},
        {"another INT 15h call", {{0x15, 0x4F00}}, 0},
        {"a DOS call", {{0x21, 0x0B00}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(wait_found(c.between, 3 * n), c.found) << c.what;
}

TEST(KeyWait, AKeyOrAnotherCallStartsTheCountAgain) {
    key_wait w;
    for (unsigned i = 1; i < key_wait::WAIT_POLLS; i++) ASSERT_FALSE(w.empty_poll());
    w.key_seen();
    for (unsigned i = 1; i < key_wait::WAIT_POLLS; i++) ASSERT_FALSE(w.empty_poll());
    w.interrupt(0x1A, 0x0000);
    for (unsigned i = 1; i < key_wait::WAIT_POLLS; i++) ASSERT_FALSE(w.empty_poll());
    EXPECT_TRUE(w.empty_poll());
}
