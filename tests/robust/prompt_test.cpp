// The sharing-violation prompt of the real BRIDGE.COM, the one place where bridge serves calls
// nested in another: calls nested in it from DOS's stack and from other stacks, prompts raised by
// those calls, and prompts aborted round after round by programs that DOS then ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bridge_map.h"
#include "tests/support/deep_paths.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

using vpc::regs;

const uint16_t FLAG_CF = 0x0001;
const uint16_t OTHER_STACK_SEG = 0x7000; // not DOS's: a program's, or an interrupt handler's

class Prompt : public ::testing::Test {
protected:
    vpc::config cfg;
    std::unique_ptr<vpc::machine> m;
    std::unique_ptr<deep::deep_paths> d;
    std::unique_ptr<test_support::bridge_map> map;
    uint16_t seg = 0, top = 0;

    void SetUp() override {
        m = std::make_unique<vpc::machine>(cfg);
        d = std::make_unique<deep::deep_paths>(*m);
        map = std::make_unique<test_support::bridge_map>(cfg.dos_dir);
        ASSERT_EQ(m->run_line("BRIDGE"), 0);
        seg = uint16_t(m->vector(0x2F) >> 16);
        top = own_top();
        d->share_violation = true;
    }
    uint16_t own_top() { return m->rd16(seg, uint16_t(map->entry_vars + test_support::bridge_map::OWN_SP)); }
    // bridge as it must be between calls.
    void expect_whole() {
        regs p{};
        p.ax = 0x5100;
        m->interrupt(0x2F, p);
        EXPECT_EQ(p.bx, 0x010C) << "CTL_PRESENT";
        EXPECT_EQ(own_top(), top) << "the own stack's top";
        EXPECT_EQ(m->rd8(seg, uint16_t(map->entry_vars + test_support::bridge_map::BUSY)), 0) << "busy";
        EXPECT_EQ(m->rd8(seg, map->own_stack), 0x55) << "the sentinel";
        EXPECT_TRUE(m->watched().violations.empty());
    }
    // An open as a program (or an interrupt handler) makes it straight through INT 2Fh, on a stack
    // of its own; the file table entry `index` is DOS's current one.
    regs open_from_other_stack(int index) {
        d->setup(0x0002, index);
        regs r{};
        r.ax = 0x1116;
        r.ss = OTHER_STACK_SEG;
        r.sp = 0x1000;
        m->interrupt(0x2F, r);
        return r;
    }
};

// A call nested in the prompt comes from another stack and raises a prompt of its own, which the
// user fails; then DOS's own nested call comes. The first prompt is still up: that call must not
// be served over the interrupted open's frames, and the open must come back whole.
TEST_F(Prompt, APromptRaisedFromAnotherStackKeepsTheOneItIsNestedIn) {
    int prompts = 0;
    regs inner{}, later{};
    m->dos().crit_error = [&](uint16_t, uint16_t, const regs&) -> uint8_t {
        if (++prompts == 1) {
            inner = open_from_other_stack(31); // raises the second prompt
            d->setup(0x0002, 32);
            later.ax = 0x1116;
            m->dos().call_on_dos_stack(0x2F, later); // nested in the first prompt again
        }
        return 3; // fail
    };
    d->setup(0x0002);
    regs r{};
    r.ax = 0x1116;
    m->dos().call_on_dos_stack(0x2F, r);
    EXPECT_EQ(prompts, 3);
    EXPECT_EQ(r.flags & FLAG_CF, FLAG_CF);
    EXPECT_EQ(r.ax, 32) << "the interrupted open fails as the user chose";
    EXPECT_EQ(inner.ax, 32);
    EXPECT_EQ(later.flags & FLAG_CF, FLAG_CF);
    expect_whole();
}

// A program whose open meets a sharing violation, aborted at the prompt round after round: by the
// user at DOS's prompt (after retrying, in some rounds), or after calls DOS makes nested in the
// prompt. DOS ends each program with its process end; bridge must be whole after every round,
// and serve the program once the file is free.
TEST(AbortedPrompts, RoundAfterRoundWithCallsNestedInThem) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/robust-prompt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path share = tmpl;
    std::ofstream(share / "HELD.TXT") << "held by another";
    std::ofstream(share / "OTHER.TXT") << "the other file";
    vpc::config cfg;
    cfg.share = share.string();
    vpc::machine m(cfg);
    test_support::bridge_map map(cfg.dos_dir);
    ASSERT_EQ(m.run_line("BRIDGE"), 0);
    ASSERT_EQ(m.run_line("HOSTDISK d:"), 0);
    uint16_t seg = uint16_t(m.vector(0x2F) >> 16);
    uint16_t top = m.rd16(seg, uint16_t(map.entry_vars + test_support::bridge_map::OWN_SP));
    vpc::dos_kernel& dos = m.dos();
    auto dos_prompt = dos.crit_error; // INT 24h in the guest: the prompt and a key

    // Calls straight to bridge as DOS makes them, on a file table entry the program's DOS
    // functions leave alone (it is referenced).
    auto redirector = [&](uint16_t ax, const char* name, uint16_t index, uint16_t mode) {
        uint16_t e = dos.sft_entry(index);
        if (name) {
            std::vector<uint8_t> zero(vpc::SFT_ENTRY_SIZE, 0);
            m.write(vpc::DOS_SEG, e, zero.data(), zero.size());
            m.wr16(vpc::DOS_SEG, e, 1);
            m.wr16(vpc::DOS_SEG, uint16_t(e + 2), mode);
            m.write_asciiz(vpc::DOS_SEG, m.rd16(vpc::DOS_SEG, vpc::DOS_NAME1_PTR), name);
        }
        m.wr32(vpc::DOS_SEG, vpc::DOS_CUR_SFT, uint32_t(vpc::DOS_SEG) << 16 | e);
        regs r{};
        r.ax = ax;
        r.cx = 8;
        r.es = vpc::DOS_SEG;
        r.di = e;
        dos.call_on_dos_stack(0x2F, r);
        return r;
    };
    ASSERT_EQ(redirector(0x1116, "D:\\HELD.TXT", 39, 0x0010).flags & FLAG_CF, 0) << "held, denying all";

    const int ROUNDS = 60;
    int nested = 0;
    for (int round = 0; round < ROUNDS; round++) {
        size_t mark = m.output().size();
        if (round % 3 == 2) {
            // DOS's own calls nested in the prompt (its kernel fields put back afterwards), then Abort.
            dos.crit_error = [&](uint16_t, uint16_t, const regs&) -> uint8_t {
                std::vector<uint8_t> kernel(0x690 - 0x2C0);
                for (size_t k = 0; k < kernel.size(); k++)
                    kernel[k] = m.rd8(vpc::DOS_SEG, uint16_t(0x2C0 + k));
                dos.set_dta(0x8000, 0);
                EXPECT_EQ(redirector(0x1116, "D:\\OTHER.TXT", 38, 0x0000).flags & FLAG_CF, 0);
                EXPECT_EQ(redirector(0x1108, nullptr, 38, 0).cx, 8);
                EXPECT_EQ(m.read_asciiz(0x8000, 0, 8), "the othe");
                EXPECT_EQ(redirector(0x1106, nullptr, 38, 0).flags & FLAG_CF, 0);
                m.write(vpc::DOS_SEG, 0x2C0, kernel.data(), kernel.size());
                nested += 3;
                return 2; // abort
            };
        } else {
            dos.crit_error = dos_prompt;
            m.queue_keys(round % 3 ? "RA" : "A");
        }
        EXPECT_EQ(m.exec(std::string(DOS_PROGRAM_DIR) + "/OPENER.COM", ""), 0);
        std::string shown = m.output().substr(mark);
        EXPECT_EQ(dos.last_exit_how(), 2) << "round " << round << ": ended at the prompt\n" << shown;
        EXPECT_EQ(shown.find("open 0"), std::string::npos) << shown;
        if (round % 3 != 2) {
            EXPECT_NE(shown.find("Sharing Violation: D:\\HELD.TXT\nAbort, Retry, Fail?A"), std::string::npos)
                << shown;
        }
        EXPECT_FALSE(m.key_available()) << "round " << round;
        EXPECT_EQ(m.rd16(seg, uint16_t(map.entry_vars + test_support::bridge_map::OWN_SP)), top)
            << "round " << round;
        EXPECT_EQ(m.rd8(seg, uint16_t(map.entry_vars + test_support::bridge_map::BUSY)), 0)
            << "round " << round;
    }
    EXPECT_EQ(nested, ROUNDS / 3 * 3);
    // The file freed, the program reads it.
    EXPECT_EQ(redirector(0x1106, nullptr, 39, 0).flags & FLAG_CF, 0);
    size_t mark = m.output().size();
    dos.crit_error = dos_prompt;
    EXPECT_EQ(m.exec(std::string(DOS_PROGRAM_DIR) + "/OPENER.COM", ""), 0);
    EXPECT_EQ(m.output().substr(mark), "open 0 0005\nheld by another\n");
    EXPECT_EQ(m.rd8(seg, map.own_stack), 0x55) << "the sentinel";
    EXPECT_TRUE(m.watched().violations.empty());
    fs::remove_all(share);
}

} // namespace
