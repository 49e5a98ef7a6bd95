// The DOS kernel model's core: kernel data, processes, the machine name, the default INT 2Fh
// handler and the critical-error path, the local disk C:, and the INT 21h table's extension point.
#include "tests/vpc/guest.h"

using namespace vpc_test;
using vpc::DOS_SEG;

namespace {

// INT 21h from the command interpreter's context with a text at SHELL_PSP:SHELL_BUF as DS:DX.
vpc::regs dos_call(vpc::machine& m, uint16_t ax, const std::string& text = "", uint16_t cx = 0) {
    m.write_asciiz(vpc::SHELL_PSP, vpc::SHELL_BUF, text);
    vpc::regs r = call_regs(ax);
    r.ds = vpc::SHELL_PSP;
    r.dx = vpc::SHELL_BUF;
    r.cx = cx;
    m.interrupt(0x21, r);
    return r;
}

bool carry(const vpc::regs& r) { return r.flags & 1; }

} // namespace

TEST(Dos, KernelDataListOfListsAndDriveTable) {
    vpc::config cfg;
    cfg.lastdrive = 'H';
    cfg.fcbs = 12;
    vpc::machine m(cfg);
    vpc::regs r = dos_call(m, 0x5200);
    EXPECT_EQ(r.es, DOS_SEG);
    EXPECT_EQ(m.rd8(r.es, 0), 0xE9);
    uint16_t lol = r.bx;
    EXPECT_EQ(m.rd16(r.es, uint16_t(0x1E + lol)), 12); // FCB count at 44h
    EXPECT_EQ(m.rd16(DOS_SEG, 0x44), 12);
    EXPECT_EQ(m.rd8(r.es, uint16_t(lol + 0x21)), 8); // LASTDRIVE=H
    uint16_t cds_off = m.rd16(r.es, uint16_t(lol + 0x16)), cds_seg = m.rd16(r.es, uint16_t(lol + 0x18));
    for (int d = 0; d < 8; d++) {
        uint16_t e = uint16_t(cds_off + 81 * d);
        EXPECT_EQ(m.read_asciiz(cds_seg, e), std::string(1, char('A' + d)) + ":\\");
        EXPECT_EQ(m.rd16(cds_seg, uint16_t(e + 0x43)), d == 2 ? 0x5000 : 0) << d;
        EXPECT_EQ(m.rd16(cds_seg, uint16_t(e + 0x4F)), 2);
    }
    EXPECT_EQ(dos_call(m, 0x3000).ax, 0x1E03);     // DOS 3.30
    EXPECT_EQ(uint8_t(dos_call(m, 0x1900).ax), 2); // on C:
}

TEST(Dos, LastdriveOutsideCToZIsRefused) {
    vpc::config cfg;
    cfg.lastdrive = 'B';
    EXPECT_THROW(vpc::machine m(cfg), vpc::failure);
}

TEST(Dos, EnvironmentEndsWithTheProgramPathInUpperCase) {
    vpc::machine m;
    EXPECT_EQ(m.exec(guest("ENVPATH"), " a b"), 0);
    EXPECT_EQ(m.output(), "C:\\ENVPATH.COM| a b");
    EXPECT_EQ(m.exec(guest("ENVPATH"), "", "c:\\tools\\envpath.com"), 0);
    EXPECT_EQ(m.output(), "C:\\ENVPATH.COM| a bC:\\TOOLS\\ENVPATH.COM|");
    // Loaded at another segment, above a resident program, it runs the same.
    EXPECT_EQ(m.exec(guest("TSR"), ""), 0);
    EXPECT_EQ(m.exec(guest("ENVPATH"), " x"), 0);
    EXPECT_EQ(m.output().substr(m.output().size() - 17), "C:\\ENVPATH.COM| x");
}

TEST(Dos, MachineNameIsKeptBlankPadded) {
    vpc::machine m;
    struct setting {
        std::string set;
        std::string got;
        bool defined;
    };
    const setting settings[] = {
        {"pc", "pc             ", true},
        {"a name of twenty chr", "a name of twent", true},
        {"", "               ", false},
    };
    for (const setting& s : settings) {
        EXPECT_FALSE(carry(dos_call(m, 0x5E01, s.set, 0x0105)));
        for (int i = 0; i < 16; i++) m.wr8(vpc::SHELL_PSP, uint16_t(vpc::SHELL_BUF + i), 0xEE);
        vpc::regs r = call_regs(0x5E00);
        r.ds = vpc::SHELL_PSP;
        r.dx = vpc::SHELL_BUF;
        m.interrupt(0x21, r);
        EXPECT_EQ(m.read_asciiz(vpc::SHELL_PSP, vpc::SHELL_BUF, 20), s.got);
        EXPECT_EQ(m.rd8(vpc::SHELL_PSP, vpc::SHELL_BUF + 15), 0);
        EXPECT_EQ((r.cx >> 8) != 0, s.defined) << s.set;
    }
}

TEST(Dos, DefaultMultiplexHandlerAnswersAndRecords) {
    vpc::machine m;
    vpc::regs r = call_regs(0xB800);
    m.interrupt(0x2F, r);
    EXPECT_EQ(r.ax, 0xB800);
    r = call_regs(0x120D);
    m.interrupt(0x2F, r);
    EXPECT_EQ(r.ax, (vpc::CLOCK_YEAR - 1980) << 9 | vpc::CLOCK_MONTH << 5 | vpc::CLOCK_DAY);
    EXPECT_EQ(r.dx, 0);
    r = call_regs(0x0590);
    r.bx = 0x4321;
    m.interrupt(0x2F, r);
    EXPECT_EQ(r.ax, 0x0590); // nobody has a text: AL kept
    EXPECT_EQ(r.bx, 0x4321);
    ASSERT_EQ(m.int2f_calls().size(), 3u);
    EXPECT_EQ(m.int2f_calls()[2].ax, 0x0590);
    EXPECT_EQ(m.int2f_calls()[2].bx, 0x4321);
}

// A critical error raised as the redirector raises it: INT 2Fh AX=1206h with DI = the code and
// the AX value for INT 24h pushed on the caller's stack.
static uint8_t raise_crit(vpc::machine& m, uint16_t ax_value, uint16_t di) {
    vpc::regs r = call_regs(0x1206);
    r.di = di;
    r.ss = vpc::SHELL_PSP;
    r.sp = 0xF000;
    r.sp = uint16_t(r.sp - 2);
    m.wr16(r.ss, r.sp, ax_value);
    m.interrupt(0x2F, r);
    return uint8_t(r.ax);
}

TEST(Dos, CriticalErrorPromptsWithTheRedirectorsText) {
    vpc::machine m;
    // A redirector's AH=05h: the text for error codes the command processor does not know.
    uint32_t prev = m.vector(0x2F);
    m.write_asciiz(vpc::SHELL_PSP, 0xE000, "Sharing Violation: D:\\F.TXT");
    m.set_vector(0x2F, m.add_service(vpc::machine::stub_kind::IRET, [&m, prev](vpc::regs& r) {
        if ((r.ax >> 8) == 0x05 && (r.ax & 0xFF)) {
            r.ax = 0x0501;
            r.es = vpc::SHELL_PSP;
            r.di = 0xE000;
            m.set_frame_carry(r, false);
            return;
        }
        r.cs = uint16_t(prev >> 16); // everything else to the default handler
        r.ip = uint16_t(prev);
    }));
    m.wr8(DOS_SEG, vpc::DOS_ERR_CODE, 0x90);
    m.queue_keys("xiR");
    EXPECT_EQ(raise_crit(m, 0x1800, 2), 1); // x and I (not allowed) are ignored
    EXPECT_EQ(m.output(), "Sharing Violation: D:\\F.TXT\nAbort, Retry, Fail?R\n");
    m.queue_keys("f");
    EXPECT_EQ(raise_crit(m, 0x1800, 2), 3);
    // A code with a text of its own: the drive named by AL, reading or writing by AH bit 0.
    m.wr8(DOS_SEG, vpc::DOS_ERR_CODE, 0);
    m.queue_keys("I");
    EXPECT_EQ(raise_crit(m, 0x3903, 2), 0);
    EXPECT_NE(m.output().find("Not ready writing drive D\nAbort, Retry, Ignore, Fail?I\n"),
              std::string::npos);
    EXPECT_THROW(raise_crit(m, 0x1800, 2), vpc::failure); // no key queued
}

TEST(Dos, CriticalErrorHookReplacesThePrompt) {
    vpc::machine m;
    uint16_t seen_ax = 0, seen_di = 0;
    m.dos().crit_error = [&](uint16_t ax, uint16_t di, const vpc::regs&) -> uint8_t {
        seen_ax = ax;
        seen_di = di;
        return 3;
    };
    EXPECT_EQ(raise_crit(m, 0x1800, 2), 3);
    EXPECT_EQ(seen_ax, 0x1800);
    EXPECT_EQ(seen_di, 2);
    EXPECT_EQ(m.output(), "");
}

TEST(Dos, LocalDiskCHasAnEmptyRoot) {
    vpc::machine m;
    struct call {
        uint16_t ax;
        const char* path;
        uint16_t cx;
        int error;
    };
    const call calls[] = {
        {0x3B00, "C:\\", 0, 0},        {0x3B00, "\\.", 0, 0},        {0x3B00, "c:", 0, 0},
        {0x3B00, "C:\\DOS", 0, 3},     {0x3B00, "D:\\", 0, 3}, // not in use
        {0x4E00, "C:\\*.*", 0x37, 18}, {0x4E00, "X.TXT", 0x20, 2},   {0x4E00, "C:\\SUB\\*.*", 0x37, 3},
        {0x4E00, "C:\\", 0x37, 3},     {0x4E00, "Q:\\*.*", 0x37, 3}, {0x4F00, "", 0, 18},
    };
    for (const call& c : calls) {
        vpc::regs r = dos_call(m, c.ax, c.path, c.cx);
        EXPECT_EQ(carry(r), c.error != 0) << c.path;
        if (c.error) {
            EXPECT_EQ(r.ax, c.error) << c.path;
        }
    }
    vpc::regs r = call_regs(0x4700);
    r.dx = 3; // C:
    r.ds = vpc::SHELL_PSP;
    r.si = vpc::SHELL_BUF;
    m.wr8(vpc::SHELL_PSP, vpc::SHELL_BUF, 'x');
    m.interrupt(0x21, r);
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(m.read_asciiz(vpc::SHELL_PSP, vpc::SHELL_BUF), "");
    EXPECT_EQ(r.ax, 0x0100);
    r.ax = 0x4700;
    r.dx = 4; // D: is not in use
    m.interrupt(0x21, r);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 15);
}

TEST(Dos, NewFunctionsWrapTheOnesTheyReplace) {
    vpc::machine m;
    vpc::int21_fn old = m.dos().set_int21(0x3B, {});
    ASSERT_TRUE(old);
    m.dos().set_int21(0x3B, [&m, old](vpc::dos_call& c) {
        if (m.read_asciiz(c.r.ds, c.r.dx) == "Q:\\") return c.ok();
        old(c);
    });
    EXPECT_FALSE(carry(dos_call(m, 0x3B00, "Q:\\")));
    EXPECT_FALSE(carry(dos_call(m, 0x3B00, "C:\\")));
    EXPECT_TRUE(carry(dos_call(m, 0x3B00, "C:\\X")));
    // The kernel keeps the caller's AX and registers for the function.
    uint16_t seen_call_ax = 0, seen_caller_bx = 0;
    m.dos().set_int21(0xEE, [&](vpc::dos_call& c) {
        seen_call_ax = m.rd16(DOS_SEG, vpc::DOS_CALL_AX);
        uint16_t off = m.rd16(DOS_SEG, vpc::DOS_USER_REGS), seg = m.rd16(DOS_SEG, vpc::DOS_USER_REGS + 2);
        seen_caller_bx = m.rd16(seg, uint16_t(off + 2));
        c.ok();
    });
    vpc::regs r = call_regs(0xEE42);
    r.bx = 0x5151;
    m.interrupt(0x21, r);
    EXPECT_EQ(seen_call_ax, 0xEE42);
    EXPECT_EQ(seen_caller_bx, 0x5151);
}

TEST(Dos, ProcessEndHooksSeeEachProgramEnd) {
    vpc::machine m;
    std::vector<std::pair<uint16_t, bool>> ends;
    m.dos().on_process_end([&](uint16_t psp, bool resident) {
        EXPECT_EQ(m.dos().cur_psp(), psp);
        ends.push_back({psp, resident});
    });
    m.exec(guest("HELLO"), " 1");
    m.exec(guest("TSR"), "");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_FALSE(ends[0].second);
    EXPECT_TRUE(ends[1].second);
    EXPECT_EQ(ends[0].first, ends[1].first); // both loaded at the first free segment
    EXPECT_EQ(m.dos().cur_psp(), vpc::SHELL_PSP);
}
