// The prefix table: each drive's host path prefix from a text in guest memory, as hostdisk hands
// it to the control interface's map call in ES:DI; its eight slots and its limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "resident/bridge/bridge.h"
#include "tests/support/fake_pc.h"
#include "tests/support/prefix_text.h"

namespace {

const uint16_t TEXT_SEG = 0x3000;

struct Prefix : ::testing::Test {
    fake_pc pc;
    void SetUp() override { prefix_reset(); }
    void TearDown() override { prefix_reset(); }
    far_ptr guest_text(const std::string& s, uint16_t off = 0) { return pc.put_text(TEXT_SEG, off, s); }
    std::string prefix(uint16_t drive) { return prefix_text(drive); }
};

TEST_F(Prefix, PrefixSetCases) {
    struct {
        const char* text;
        uint16_t result;
        uint16_t drive;
        const char* stored;
    } cases[] = {
        {"q:\\unix\\tree\\", 1, 16, "\\unix\\tree"},
        {"Q:/home/", 1, 16, "/home"},
        {"d:/home/dos", 1, 3, "/home/dos"},
        {"z:x", 1, 25, "x"},
        {"e:", 1, 4, "<none>"},
        {"e:\\", 1, 4, "<none>"},
        {"e:/", 1, 4, "<none>"},
        {"e:\\\\", 1, 4, "<none>"}, // only one separator is dropped: "\" is no prefix
        {"e://", 1, 4, "/"},
    };
    for (const auto& c : cases) {
        prefix_reset();
        EXPECT_EQ(prefix_set(guest_text(c.text)), c.result) << c.text;
        EXPECT_EQ(prefix(c.drive), c.stored) << c.text;
    }
}

TEST_F(Prefix, MalformedTextChangesNothing) {
    ASSERT_EQ(prefix_set(guest_text("a:/keep")), 1);
    for (const char* bad : {"", "a", "1:abc", "@:x", "[:x", "`:x", "{:x", "ab:x", "a;x"}) {
        EXPECT_EQ(prefix_set(guest_text(bad)), 0) << bad;
        EXPECT_EQ(prefix(0), "/keep") << bad;
    }
}

TEST_F(Prefix, PrefixLimits) {
    // A prefix of 80 characters fits its slot; a longer one is refused rather than cut.
    std::string p80(80, 'p');
    EXPECT_EQ(prefix_set(guest_text("c:" + p80)), 1);
    EXPECT_EQ(prefix(2), p80);
    EXPECT_EQ(prefix_set(guest_text("c:" + p80 + "q")), 0);
    EXPECT_EQ(prefix(2), p80);

    // Eight slots: a ninth drive is refused, a drive that has one always finds its own slot.
    prefix_reset();
    for (int d = 0; d < 8; d++)
        ASSERT_EQ(prefix_set(guest_text(std::string(1, (char)('a' + d)) + ":/d" + std::to_string(d))), 1);
    EXPECT_EQ(prefix_set(guest_text("i:/nine")), 0);
    EXPECT_EQ(prefix(8), "<none>");
    EXPECT_EQ(prefix_set(guest_text("c:/again")), 1);
    EXPECT_EQ(prefix(2), "/again");
    for (int d = 0; d < 8; d++) {
        if (d != 2) {
            EXPECT_EQ(prefix(d), "/d" + std::to_string(d));
        }
    }
    // Clearing one frees a slot for the ninth.
    EXPECT_EQ(prefix_clear(5), 1);
    EXPECT_EQ(prefix_clear(5), 0);
    EXPECT_EQ(prefix_set(guest_text("i:/nine")), 1);
    EXPECT_EQ(prefix(8), "/nine");
    prefix_reset();
    for (int d = 0; d < 26; d++) EXPECT_EQ(prefix(d), "<none>");
    EXPECT_EQ(prefix_clear(26), 0);
    EXPECT_EQ(prefix_clear(0xFFFF), 0);
}

} // namespace
