// The DOS model's functions for names, the console, the clock and flags, and the numbers DOS 3.3
// has no function for, against a recording redirector.
#include "tests/vpc/dos_model.h"

using namespace dos_test;

namespace {

constexpr uint16_t FCB = 0x0400;

struct parse_case {
    const char* what;
    std::string text;
    uint8_t flags;
    uint8_t al;
    std::string fcb; // drive letter or '@' for 0, then the 11 name bytes
    size_t consumed;
};

void PrintTo(const parse_case& c, std::ostream* os) { *os << c.what; }

class Parse : public Model, public ::testing::WithParamInterface<parse_case> {};

TEST_P(Parse, FillsTheFcbAndStopsAfterTheName) {
    const parse_case& c = GetParam();
    m->write(SHELL_PSP, FCB, "\x05OLDNAME OLD", 12);
    m->write_asciiz(SHELL_PSP, TEXT1, c.text);
    regs r = dos(uint16_t(0x2900 | c.flags), "", with(0, 0, 0, TEXT1, FCB));
    EXPECT_EQ(r.ax & 0xFF, c.al);
    std::string got(1, char('@' + m->rd8(SHELL_PSP, FCB)));
    for (uint16_t i = 1; i <= 11; i++) got += char(m->rd8(SHELL_PSP, uint16_t(FCB + i)));
    EXPECT_EQ(got, c.fcb);
    EXPECT_EQ(r.si - TEXT1, c.consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Parse,
    ::testing::Values(parse_case{"DriveNameAndExtension", "d:readme.txt rest", 0, 0, "DREADME  TXT", 12},
                      parse_case{"NoDriveIsTheDefault", "abc", 0, 0, "@ABC        ", 3},
                      parse_case{"StarFillsWithQuestionMarks", "*.T*", 0, 1, "@????????T??", 4},
                      parse_case{"LongPartsCut", "longername.text", 0, 0, "@LONGERNATEX", 15},
                      parse_case{"LeadingSeparatorSkipped", " ;  x.y", 1, 0, "@X       Y  ", 7},
                      parse_case{"SeparatorKeptWithoutTheFlag", ";x", 0, 0, "@           ", 0},
                      parse_case{"KeepsDriveNameAndExtension", "", 2 | 4 | 8, 0, "EOLDNAME OLD", 0},
                      parse_case{"KeepsTheExtensionOnly", "new", 8, 0, "@NEW     OLD", 3},
                      parse_case{"InvalidDrive", "q:x", 0, 0xFF, "QX          ", 3},
                      parse_case{"EndsAtAPathSeparator", "sub\\file", 0, 0, "@SUB        ", 3}),
    [](const ::testing::TestParamInfo<parse_case>& i) { return std::string(i.param.what); });

// An FCB (extended when attr is given) with the name at 01h and, for a rename, the new one at 11h.
void put_fcb(vpc::machine& m, uint8_t drive, const char* name, const char* new_name = nullptr,
             int attr = -1) {
    uint16_t off = FCB;
    for (uint16_t i = 0; i < 44; i++) m.wr8(SHELL_PSP, uint16_t(FCB + i), 0);
    if (attr >= 0) {
        m.wr8(SHELL_PSP, FCB, 0xFF);
        m.wr8(SHELL_PSP, FCB + 6, uint8_t(attr));
        off = FCB + 7;
    }
    m.wr8(SHELL_PSP, off, drive);
    m.write(SHELL_PSP, uint16_t(off + 1), name, 11);
    if (new_name) m.write(SHELL_PSP, uint16_t(off + 0x11), new_name, 11);
}

TEST_F(Model, FcbDeleteAndRenamePassTheirWildcardsToTheRedirector) {
    set_cwd('D', "D:\\SUB");
    put_fcb(*m, 4, "????????TXT");
    regs r = dos(0x1300, "", with(0, 0, FCB));
    EXPECT_EQ(r.ax & 0xFF, 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].r.ax, 0x1113);
    EXPECT_EQ(rec.calls[0].name1, "D:\\SUB\\????????.TXT");
    EXPECT_EQ(rec.calls[0].srch_attr, 0);

    // Rename: the new name in the old one's directory; an extended FCB's attribute searched.
    put_fcb(*m, 4, "A?      TXT", "B?      BAK", 0x06);
    r = dos(0x1700, "", with(0, 0, FCB));
    EXPECT_EQ(r.ax & 0xFF, 0);
    EXPECT_EQ(rec.calls.back().r.ax, 0x1111);
    EXPECT_EQ(rec.calls.back().name1, "D:\\SUB\\A?.TXT");
    EXPECT_EQ(rec.calls.back().name2, "D:\\SUB\\B?.BAK");
    EXPECT_EQ(rec.calls.back().srch_attr, 0x06);

    // A refusal: AL = FFh, and 59h tells the code.
    refuse_all(5);
    put_fcb(*m, 4, "X       TXT");
    EXPECT_EQ(dos(0x1300, "", with(0, 0, FCB)).ax & 0xFF, 0xFF);
    EXPECT_EQ(dos(0x5900).ax, 5);
    // The local disk has no files to delete.
    size_t calls = rec.calls.size();
    put_fcb(*m, 3, "X       TXT");
    EXPECT_EQ(dos(0x1300, "", with(0, 0, FCB)).ax & 0xFF, 0xFF);
    EXPECT_EQ(rec.calls.size(), calls);
}

TEST_F(Model, TempFileTriesCreateNewUntilANameIsFree) {
    int refused = 2;
    answer = [&](const net_call& c, regs&) { return c.fn() == 0x17 && refused-- > 0 ? error(80) : reply{}; };
    regs r = dos(0x5A00, "D:\\TMP", with(0, 0x20));
    ASSERT_FALSE(carry(r));
    ASSERT_EQ(rec.calls.size(), 3u);
    std::string name = m->read_asciiz(SHELL_PSP, TEXT1);
    EXPECT_EQ(rec.calls[2].name1, name);
    EXPECT_EQ(name.size(), std::string("D:\\TMP\\").size() + 8);
    EXPECT_EQ(name.substr(0, 7), "D:\\TMP\\");
    EXPECT_NE(rec.calls[0].name1, rec.calls[1].name1);
    for (const net_call& c : rec.calls) EXPECT_EQ(c.pushed, 0x0120); // create new, archive
    EXPECT_EQ(entry_of(r.ax), uint16_t(rec.calls[2].cur_sft));
    refuse_all(5);
    EXPECT_TRUE(failed_with(dos(0x5A00, "D:\\", with(0, 0)), 5));
}

TEST_F(Model, RedirectionListHoldsTheNetworkDrives) {
    mark_net('E');
    m->wr16(DOS_SEG, uint16_t(m->dos().cds(4) + vpc::CDS_USER), 0x1234);
    for (uint16_t i = 0; i < 2; i++) {
        regs r = dos(0x5F02, "", with(i, 0, 0, TEXT1, TEXT2));
        ASSERT_FALSE(carry(r));
        EXPECT_EQ(m->read_asciiz(SHELL_PSP, TEXT1), i ? "E:" : "D:");
        EXPECT_EQ(m->read_asciiz(SHELL_PSP, TEXT2), i ? "E:" : "D:");
        EXPECT_EQ(r.bx, 0x0004); // valid, a disk drive
        EXPECT_EQ(r.cx, i ? 0x1234 : 0);
    }
    EXPECT_TRUE(failed_with(dos(0x5F02, "", with(2, 0, 0, TEXT1, TEXT2)), 18));
    EXPECT_TRUE(rec.calls.empty());
    // Redirecting a device is the redirector's, with the function pushed.
    refuse_all(1);
    EXPECT_TRUE(failed_with(dos(0x5F03, "", with(4, 0, 0, TEXT1, TEXT2)), 1));
    EXPECT_EQ(rec.calls.back().r.ax, 0x111E);
    EXPECT_EQ(rec.calls.back().pushed, 0x5F03);
}

TEST_F(Model, BufferedInputEditsAndStopsAtTheMaximum) {
    m->wr8(SHELL_PSP, DATA, 5); // four characters and the CR
    m->queue_keys("ab\x08"
                  "cdefg\r");
    dos(0x0A00, "", with(0, 0, DATA));
    EXPECT_EQ(m->rd8(SHELL_PSP, DATA + 1), 4);
    EXPECT_EQ(m->read_asciiz(SHELL_PSP, DATA + 2).substr(0, 5), "acde\r");
    // 0Ch flushes and then reads as the function in AL does.
    m->queue_keys("x");
    EXPECT_EQ(dos(0x0C08).ax & 0xFF, 'x');
    EXPECT_EQ(dos(0x0C02).ax & 0xFF, 0);
}

TEST_F(Model, DateAndTimeAreSetAndInvalidOnesRefused) {
    EXPECT_EQ(dos(0x2B00, "", with(0, 2001, 0x0C1F)).ax & 0xFF, 0);   // 31 December 2001
    EXPECT_EQ(dos(0x2D00, "", with(0, 0x170A, 0x0500)).ax & 0xFF, 0); // 23:10:05
    regs r = dos(0x2A00);
    EXPECT_EQ(r.cx, 2001);
    EXPECT_EQ(r.dx, 0x0C1F);
    EXPECT_EQ(r.ax & 0xFF, 1); // a Monday
    EXPECT_EQ(dos(0x2C00).cx, 0x170A);
    for (regs bad : {with(0, 1979, 0x0101), with(0, 2001, 0x021D), with(0, 2001, 0x0D01)})
        EXPECT_EQ(dos(0x2B00, "", bad).ax & 0xFF, 0xFF);
    EXPECT_EQ(dos(0x2D00, "", with(0, 0x1800, 0)).ax & 0xFF, 0xFF);
    EXPECT_EQ(dos(0x2A00).cx, 2001);
    // Files written now carry the date set.
    EXPECT_EQ(m->dos_now() >> 16, uint32_t((2001 - 1980) << 9 | 12 << 5 | 31));
}

TEST_F(Model, VerifyBreakSwitchAndInDosFlags) {
    EXPECT_EQ(dos(0x5400).ax & 0xFF, 0);
    dos(0x2E01);
    EXPECT_EQ(dos(0x5400).ax & 0xFF, 1);
    EXPECT_EQ(dos(0x3300).dx & 0xFF, 0);
    dos(0x3301, "", with(0, 0, 1));
    EXPECT_EQ(dos(0x3300).dx & 0xFF, 1);
    EXPECT_EQ(dos(0x3302, "", with(0, 0, 0)).dx & 0xFF, 1); // the old state back
    EXPECT_EQ(dos(0x3300).dx & 0xFF, 0);
    EXPECT_EQ(dos(0x3305).dx & 0xFF, 3); // started from C:
    EXPECT_EQ(dos(0x3307).ax & 0xFF, 0xFF);
    regs r = dos(0x3700);
    EXPECT_EQ(r.ax & 0xFF, 0);
    EXPECT_EQ(r.dx & 0xFF, '/');
    EXPECT_EQ(dos(0x3709).ax & 0xFF, 0xFF);
    r = dos(0x3400);
    EXPECT_EQ(r.es, DOS_SEG);
    EXPECT_EQ(m->rd8(r.es, r.bx), 0); // not inside DOS
}

TEST_F(Model, CommitAndDiskResetReachTheRedirector) {
    uint16_t h = open("D:\\A.TXT");
    EXPECT_FALSE(carry(dos(0x6800, "", with(h))));
    EXPECT_EQ(rec.calls.back().r.ax, 0x1107);
    EXPECT_EQ(rec.calls.back().r.di, entry_of(h));
    EXPECT_TRUE(failed_with(dos(0x6800, "", with(12)), 6));
    dos(0x0D00);
    EXPECT_EQ(rec.calls.back().r.ax, 0x1120);
    refuse_all(5);
    EXPECT_TRUE(failed_with(dos(0x6800, "", with(h)), 5));
    // Nobody serves it: nothing was left to commit.
    answer = [](const net_call&, regs&) { return pass(); };
    EXPECT_FALSE(carry(dos(0x6800, "", with(h))));
}

TEST_F(Model, HandleCountKeepsTheOpenHandles) {
    uint16_t h = open("D:\\A.TXT");
    EXPECT_TRUE(failed_with(dos(0x6700, "", with(uint16_t(h))), 4)); // h itself would be lost
    EXPECT_FALSE(carry(dos(0x6700, "", with(20))));
    EXPECT_FALSE(carry(dos(0x6700, "", with(10)))); // no fewer than the PSP's 20
    EXPECT_EQ(m->rd16(SHELL_PSP, vpc::PSP_JFT_SIZE), 20);
}

TEST_F(Model, NumbersWithoutAFunctionAnswerAlZero) {
    for (uint16_t ah : {0x18, 0x1D, 0x1E, 0x20, 0x61, 0x69, 0x6C, 0x71, 0xEE, 0xFF}) {
        regs r = dos(uint16_t(ah << 8 | 0x55), "", with(0x1111));
        EXPECT_EQ(r.ax, uint16_t(ah << 8)) << std::hex << ah;
        EXPECT_EQ(r.bx, 0x1111);
    }
    EXPECT_TRUE(rec.calls.empty());
}

} // namespace
