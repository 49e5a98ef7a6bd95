// The formatter, the sinks, the key wait and the assertion report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "resident/core/core.h"
#include "tests/support/fake_pc.h"

namespace {

std::string captured;
void capture(uint16_t ch) { captured += (char)(uint8_t)ch; }

struct Diag : ::testing::Test {
    fake_pc pc;
    sink_fn was = nullptr;
    void SetUp() override {
        captured.clear();
        was = set_sink(capture);
    }
    void TearDown() override { set_sink(was); }
};

msg_word text(const char* s) { return (msg_word)s; }

struct format_case {
    const char* fmt;
    std::vector<msg_word> args;
    std::string out;
    int count; // characters written for conversions; -1: not checked
};

TEST_F(Diag, FormatterCases) {
    const format_case cases[] = {
        {"%04x", {0x1A2}, "01A2", 4},
        {"%x", {0xFFFF}, "FFFF", 4},
        {"%X", {0xabc}, "ABC", 3},
        {"%d", {0x8000}, "-32768", 6},
        {"%d", {0}, "0", 1},
        {"%ld", {0x80000000u}, "-2147483648", 11},
        {"%ld", {0xFFFFFFFFu}, "-1", 2},
        {"%lx", {0x80000000u}, "80000000", 8},
        {"%08lx", {0x125678}, "00125678", 8},
        {"%5d", {(uint16_t)-42}, "-  42", 5},
        {"%05d", {(uint16_t)-42}, "-0042", 5},
        {"%-4x", {5}, "5   ", 4},
        {"%-04x", {5}, "5000", 4},
        {"% d", {7}, " 7", 2},
        {"%+x", {7}, "+7", 2},
        {"% +d", {7}, "+7", 2},
        {"%+ d", {7}, " 7", 2},
        {"%+d", {(uint16_t)-7}, "-7", 2},
        {"%s", {0}, "[NULL]", 6},
        {"%-5s|", {text("ab")}, "ab   |", 5},
        {"%3s", {text("abcdef")}, "abcdef", 6},
        {"%S", {text("up")}, "up", 2},
        {"%u %d", {5, 9}, "** Format not supported ** 5", 27},
        {"%ld%f%x", {1, 0xA}, "1** Format not supported **A", 28},
        {"%c", {0}, "", 0},
        {"%3c", {0}, "   ", 3},
        {"%C", {'q'}, "q", 1},
        {"%c%c", {0x141, 'b'}, "Ab", 2},
        {"%%", {}, "%", 1},
        {"%q", {}, "", 0},
        {"%5q%d", {3}, "     3", 6},
        {"a\tb\n", {}, "a        b\r\n", 0},
        {"%s", {text("x\ny\tz")}, "x\r\ny        z", 5},
        {"<%04d>", {42}, "<0042>", 4},
        {"%04x %s", {0x1107, text("commit")}, "1107 commit", 10},
        {"%d", {}, "0", 1},
        {"end%", {}, "end", 0},
    };
    for (const auto& c : cases) {
        captured.clear();
        std::vector<msg_word> words = c.args;
        words.resize(words.size() + 4, 0);
        uint16_t n = msg_vprintf(c.fmt, words.data());
        EXPECT_EQ(captured, c.out) << "format \"" << c.fmt << "\"";
        if (c.count >= 0) {
            EXPECT_EQ(n, c.count) << "format \"" << c.fmt << "\"";
        }
    }
}

TEST_F(Diag, PrintfPassesOneCellPerArgument) {
    const char* name = "servif";
    msg_printf("%s %d %08lx %c|", name, (int16_t)-3, msg_long{0xF5000010u}, 'z');
    EXPECT_EQ(captured, "servif -3 F5000010 z|");
    captured.clear();
    // Only the low 16 bits of a plain argument reach the formatter.
    msg_printf("%x %d", 0x12345678u, 0x10005);
    EXPECT_EQ(captured, "5678 5");
}

TEST_F(Diag, NumToText) {
    struct {
        uint32_t v;
        uint16_t base, size;
        int16_t n;
        const char* text;
    } cases[] = {
        {0, 10, 20, 1, "0"},
        {0xFFFFFFFF, 10, 20, 10, "4294967295"},
        {0xFFFFFFFF, 16, 20, 8, "FFFFFFFF"},
        {0xBEEF, 16, 20, 4, "BEEF"},
        {12345, 10, 6, 5, "12345"},
        {12345, 10, 5, -1, ""}, // the digits and the NUL would not fit
        {7, 10, 1, -1, ""},
    };
    for (const auto& c : cases) {
        char buf[24];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(num_to_text(c.v, c.base, buf, c.size), c.n) << c.v;
        EXPECT_STREQ(buf, c.text) << c.v;
        EXPECT_EQ(buf[c.size], 'x') << "nothing written past the area";
    }
}

TEST_F(Diag, BiosSinkWritesTeletypeWithLineEnds) {
    set_sink(bios_sink);
    msg_printf("\tA\n");
    EXPECT_EQ(pc.screen, "        A\r\n");
    ASSERT_FALSE(pc.interrupts.empty());
    for (const auto& r : pc.interrupts) {
        EXPECT_EQ(r.ax >> 8, 0x0E);
        EXPECT_EQ(r.bx & 0xFF, 0);
    }
}

TEST_F(Diag, KeyWaitDropsKeysTypedBefore) {
    pc.typed = {0x1E61, 0x3062};
    pc.later = {0x2E63};
    EXPECT_EQ(key_wait(), 0x2E63);
    EXPECT_TRUE(pc.typed.empty());
    EXPECT_EQ(pc.key_waits, 1);
}

TEST_F(Diag, AssertReportThenWaitsAndGoesOn) {
    pc.typed = {'y'};
    pc.later = {'k'};
    assert_fail("x", "fcbs", 42);
    EXPECT_EQ(captured, "###ASSERT failed 'x' file fcbs line 0042...\r\n");
    EXPECT_EQ(pc.key_waits, 1);
    EXPECT_TRUE(pc.later.empty());
}

} // namespace
