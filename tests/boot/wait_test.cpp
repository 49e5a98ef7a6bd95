// The key-wait detection: which runs of keyboard polls mean that the guest waits for a key.
#include <gtest/gtest.h>

#include "vpc/bios/pc_bios.h"

using vpc::bios::key_wait;

namespace {

struct event {
    uint8_t n; // 0: an empty INT 16h poll; otherwise an interrupt with AX
    uint16_t ax;
};

using verdict = key_wait::verdict;

// The number of the empty poll at which the guest is found waiting (0: never), for `rounds`
// repetitions of `between` before each poll, a poll's time passing as the BIOS lets it pass.
unsigned wait_found(const std::vector<event>& between, unsigned rounds) {
    key_wait w;
    uint64_t tick = 0;
    for (unsigned i = 1; i <= rounds; i++) {
        for (const event& e : between) w.interrupt(e.n, e.ax);
        verdict v = w.empty_poll(tick);
        if (v == verdict::waits) return i;
        if (v == verdict::pass_time) tick++;
    }
    return 0;
}

} // namespace

TEST(KeyWait, PollsWithOnlyIdleCallsBetweenAreAWait) {
    const unsigned n = key_wait::WAIT_POLLS;
    // Polls with nothing between them let the timer run, a tick a poll, for the longest pause.
    const unsigned paused = n + unsigned(key_wait::LONGEST_PAUSE);
    struct {
        const char* what;
        std::vector<event> between;
        unsigned found;
    } cases[] = {
        {"polls alone (a pause that reads the tick count from memory)", {}, paused},
        {"shift flags alone", {{0x16, 0x0200}}, paused},
        {"INT 28h (FreeDOS)", {{0x28, 0x0000}}, n},
        {"INT 28h, INT 2Ah AH=84h, INT 15h AH=41h (MS-DOS)", {{0x28, 0}, {0x2A, 0x8400}, {0x15, 0x4100}}, n},
        {"INT 28h and shift flags", {{0x28, 0}, {0x16, 0x0200}}, n},
        {"a clock read (a start-up pause)", {{0x1A, 0x0000}}, 0},
        {"output", {{0x28, 0}, {0x10, 0x0E41}}, 0},
        {"a disk read", {{0x13, 0x0201}}, 0},
        {"another INT 2Ah call", {{0x2A, 0x8200}}, 0},
        {"another INT 15h call", {{0x15, 0x4F00}}, 0},
        {"a DOS call", {{0x21, 0x0B00}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(wait_found(c.between, 3 * paused), c.found) << c.what;
}

TEST(KeyWait, PollsAloneLetTimePassUntilTheLongestPause) {
    key_wait w;
    for (unsigned i = 1; i < key_wait::WAIT_POLLS; i++) ASSERT_EQ(w.empty_poll(0), verdict::looks);
    EXPECT_EQ(w.empty_poll(100), verdict::pass_time);
    EXPECT_EQ(w.empty_poll(100 + key_wait::LONGEST_PAUSE - 1), verdict::pass_time);
    EXPECT_EQ(w.empty_poll(100 + key_wait::LONGEST_PAUSE), verdict::waits);
    // An idle call in the run makes it a wait at once.
    w.key_seen();
    for (unsigned i = 1; i < key_wait::WAIT_POLLS; i++) ASSERT_EQ(w.empty_poll(0), verdict::looks);
    w.interrupt(0x28, 0);
    EXPECT_EQ(w.empty_poll(0), verdict::waits);
}

TEST(KeyWait, AKeyOrAnotherCallStartsTheCountAgain) {
    key_wait w;
    auto polls = [&](unsigned n) {
        for (unsigned i = 0; i < n; i++) {
            w.interrupt(0x28, 0);
            if (w.empty_poll(0) != verdict::looks) return false;
        }
        return true;
    };
    ASSERT_TRUE(polls(key_wait::WAIT_POLLS - 1));
    w.key_seen();
    ASSERT_TRUE(polls(key_wait::WAIT_POLLS - 1));
    w.interrupt(0x1A, 0x0000);
    ASSERT_TRUE(polls(key_wait::WAIT_POLLS - 1));
    EXPECT_FALSE(polls(1));
}
