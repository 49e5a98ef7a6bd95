// The sharing-violation prompt on open and create, and redirector calls that DOS makes while the
// prompt is outstanding.
#include "tests/support/redirector.h"

#include <cstdlib>

#include "resident/bridge/bridge.h"
#include "resident/servif/servif.h"

namespace files_test {
namespace {

using vpc::regs;

class Sharing : public redirector_test {
protected:
    int prompts = 0;
    std::string shown; // the text INT 2Fh AH=05h handed out during the prompt

    // DOS's critical-error call answered by `action`, recording what the prompt would show.
    void answer(std::function<uint8_t()> action) {
        m->dos().crit_error = [this, action](uint16_t ax, uint16_t di, const regs&) -> uint8_t {
            prompts++;
            EXPECT_EQ(ax, 0x1807) << "Retry and Fail, a disk error in the DOS area, drive H:";
            EXPECT_EQ(di, 0x0D) << "a sharing violation";
            regs r{};
            r.ax = 0x0590;
            m->interrupt(0x2F, r);
            EXPECT_EQ(r.ax & 0xFF, 1);
            shown = m->read_asciiz(r.es, r.di);
            return action();
        };
    }
    // A file held by a first opener with sharing "deny all".
    uint16_t hold(const std::string& rel) {
        put_file(rel, "held");
        return open("H:\\" + rel, 0x0012, 25);
    }
};

TEST_P(Sharing, FailGivesTheCallerError32) {
    hold("A.TXT");
    for (uint16_t off : {vpc::DOS_ERR_LOCUS, vpc::DOS_ERR_ACTION, vpc::DOS_ERR_CLASS, vpc::DOS_ERR_ALLOW})
        m->wr8(vpc::DOS_SEG, off, 0x77);
    wr16(vpc::DOS_ERR_CODE, 0x7777);
    answer([] { return 3; });
    new_sft(0x0002);
    name1("H:\\A.TXT");
    clear_log();
    regs r = call(0x16);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 32);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(shown, "Sharing Violation: H:\\A.TXT");
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_STAT, SRV_OPEN}));
    EXPECT_EQ(m->rd8(vpc::DOS_SEG, vpc::DOS_ERR_LOCUS), 3);
    EXPECT_EQ(m->rd8(vpc::DOS_SEG, vpc::DOS_ERR_ACTION), 2);
    EXPECT_EQ(m->rd8(vpc::DOS_SEG, vpc::DOS_ERR_CLASS), 2);
    EXPECT_EQ(rd16(vpc::DOS_ERR_CODE), 0x7790) << "only the low byte is written";
    EXPECT_EQ(m->rd8(vpc::DOS_SEG, vpc::DOS_ERR_ALLOW), 0x18);

    // Create meets the same prompt.
    prompts = 0;
    name1("H:\\A.TXT");
    r = call(0x17, {}, {0x20});
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 32);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(file("A.TXT"), "held");
}

TEST_P(Sharing, RetryStartsTheCallAgain) {
    hold("B.TXT");
    int n = 0;
    answer([&] { return ++n < 3 ? 1 : 3; }); // Retry, Retry, Fail
    new_sft(0x0002);
    name1("H:\\B.TXT");
    clear_log();
    regs r = call(0x16);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 32);
    EXPECT_EQ(prompts, 3);
    EXPECT_EQ(of(SRV_OPEN).size(), 3u);
}

TEST_P(Sharing, TheCommandProcessorsPromptShowsTheMessage) {
    hold("C.TXT");
    m->queue_keys("F");
    size_t at = mark();
    new_sft(0x0002);
    name1("H:\\C.TXT");
    regs r = call(0x16);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 32);
    EXPECT_NE(output_since(at).find("Sharing Violation: H:\\C.TXT"), std::string::npos) << output_since(at);
    EXPECT_FALSE(m->key_available());
}

TEST_P(Sharing, TheMessageHoldsAtMost79Characters) {
    // The name shown is the whole first-name buffer: drive, prefix, path.
    std::string prefix = "/" + std::string(40, 'p');
    ASSERT_TRUE(map_drive("h:" + prefix));
    std::string rel = "\\NNNNNNNN\\MMMMMMMM.TXT"; // 40 + 1 + 22 = 63
    put_file(prefix.substr(1) + "/" + std::string(8, 'N') + "/" + std::string(8, 'M') + ".TXT", "x");
    open("H:" + rel, 0x0012, 25);
    answer([] { return 3; });
    new_sft(0x0002);
    name1("H:" + rel);
    call(0x16);
    std::string full = "H:" + prefix + rel;
    ASSERT_GT(full.size(), 60u);
    EXPECT_EQ(shown, "Sharing Violation: " + full.substr(0, 60));
    EXPECT_EQ(shown.size(), 79u);
}

TEST_P(Sharing, QuietReportsWithoutAPrompt) {
    restart(" -q");
    hold("Q.TXT");
    answer([] { return 1; });
    m->wr8(vpc::DOS_SEG, vpc::DOS_ERR_LOCUS, 0x77);
    new_sft(0x0002);
    name1("H:\\Q.TXT");
    regs r = call(0x16);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 32);
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(m->rd8(vpc::DOS_SEG, vpc::DOS_ERR_LOCUS), 0x77);
}

// While the prompt is outstanding DOS may call the redirector again: the process end of a
// program the user aborts, a program run meanwhile, or, as here, a close that lets the retried
// open succeed. The outer call must come back as if nothing had happened in between.
TEST_P(Sharing, ACallDuringThePromptLeavesTheInterruptedCallIntact) {
    put_file("FCB.DAT", "fcb");
    set_pid(0x6000);
    uint16_t fcb = open("H:\\FCB.DAT", 0x8002, 26);
    uint16_t held = hold("N.TXT");
    uint16_t second = new_sft(0x0002, 27);
    answer([&]() -> uint8_t {
        // Another program's process end, a call that fails, and the first opener's close, as
        // DOS makes them.
        set_pid(0x6000);
        call(0x1D);
        set_pid(0x5000);
        EXPECT_TRUE(carry(call(0x05))); // H:\N.TXT is no directory
        set_cur_sft(held);
        regs closed = call(0x06);
        EXPECT_FALSE(carry(closed));
        set_cur_sft(second);
        return 1;
    });
    name1("H:\\N.TXT");
    set_pid(0x5000);
    clear_log();
    regs in{};
    in.bx = 0x1111;
    in.cx = 0x2222;
    in.dx = 0x3333;
    in.si = 0x4444;
    in.bp = 0x5555;
    in.ds = 0x6666;
    regs r = call(0x16, in);
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(r.ax, 0);
    EXPECT_EQ(r.bx, 0x1111);
    EXPECT_EQ(r.cx, 0x2222);
    EXPECT_EQ(r.dx, 0x3333);
    EXPECT_EQ(r.si, 0x4444);
    EXPECT_EQ(r.bp, 0x5555);
    EXPECT_EQ(r.ds, 0x6666);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(sf16(held, SF_REFS), 0);
    EXPECT_NE(sf16(second, SF_FID), 0);
    EXPECT_EQ(sf_name(second), "N       TXT");
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_STAT, SRV_OPEN, SRV_CLOSE, SRV_CHKDIR, SRV_CLOSE, SRV_STAT,
                                              SRV_OPEN}));
    EXPECT_EQ(log[2].p1, sf16(fcb, SF_FID)) << "the process end closed its FCB file";

    // The redirector goes on serving, and the nesting stayed within the own stack.
    ASSERT_FALSE(carry(write(second, "after")));
    EXPECT_EQ(file("N.TXT"), "after");
    size_t at = mark();
    set_trace(false);
    std::string report = output_since(at);
    ASSERT_EQ(report.rfind("###Stack use = ", 0), 0u) << report;
    EXPECT_LT(std::atoi(report.c_str() + 15), 752) << report;
}

FILES_BOTH_BUILDS(Sharing);

} // namespace
} // namespace files_test
