// The FCB functions of the DOS model against a recording redirector: FCB-mode file table entries,
// record positions, the close of INT 21h AH=10h, and the FCB table taking back its least
// recently used entry when it is full.
#include "tests/vpc/dos_model.h"

using namespace dos_test;

namespace {

constexpr uint16_t FCB1 = 0x0400, FCB2 = 0x0440, FCB3 = 0x0480;
constexpr uint16_t FCB_BLOCK = 0x0C, FCB_RECSIZE = 0x0E, FCB_SIZE = 0x10, FCB_CURREC = 0x20,
                   FCB_RANDOM = 0x21;

class Fcb : public Model {
protected:
    explicit Fcb(uint16_t fcbs = 30) : Model(config(fcbs)) { dos(0x1A00, "", with(0, 0, PROGRAM_DTA)); }
    static vpc::config config(uint16_t fcbs) {
        vpc::config c;
        c.fcbs = fcbs;
        return c;
    }
    // An FCB for drive D: (or an extended one with its attribute) in the command interpreter's buffer.
    void make(uint16_t at, const char* name11, int attr = -1) {
        for (uint16_t i = 0; i < 0x2C; i++) m->wr8(SHELL_PSP, uint16_t(at + i), 0);
        uint16_t f = at;
        if (attr >= 0) {
            m->wr8(SHELL_PSP, at, 0xFF);
            m->wr8(SHELL_PSP, uint16_t(at + 6), uint8_t(attr));
            f = uint16_t(at + 7);
        }
        m->wr8(SHELL_PSP, f, 4);
        m->write(SHELL_PSP, uint16_t(f + 1), name11, 11);
    }
    uint8_t call(uint8_t ah, uint16_t fcb) { return uint8_t(dos(uint16_t(ah << 8), "", with(0, 0, fcb)).ax); }
    uint16_t fcb16(uint16_t fcb, uint16_t field) { return m->rd16(SHELL_PSP, uint16_t(fcb + field)); }
    uint32_t fcb32(uint16_t fcb, uint16_t field) { return m->rd32(SHELL_PSP, uint16_t(fcb + field)); }
    uint16_t fcb_table() { return m->rd16(DOS_SEG, vpc::DOS_LOL + vpc::LOL_FCB_TABLE); }
};

TEST_F(Fcb, OpenUsesAnFcbModeEntryOfTheFcbTable) {
    set_cwd('D', "D:\\SUB");
    make(FCB1, "DATA    TXT");
    EXPECT_EQ(call(0x0F, FCB1), 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    const net_call c = rec.calls[0]; // a copy: the calls below grow the vector
    EXPECT_EQ(c.r.ax, 0x1116);
    EXPECT_EQ(c.name1, "D:\\SUB\\DATA.TXT");
    EXPECT_EQ(c.call_ax, 0x0F00);
    EXPECT_EQ(c.pid, SHELL_PSP);
    uint16_t table = fcb_table();
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(table + 4)), 30); // --fcbs entries
    EXPECT_EQ(c.cur_sft, at(DOS_SEG, uint16_t(table + 6)));
    EXPECT_EQ(word(c.sft, SF_MODE), 0x8002); // SFT_ISFCB, read/write
    // The FCB gets the file's size and the default record size.
    EXPECT_EQ(fcb32(FCB1, FCB_SIZE), 1000u);
    EXPECT_EQ(fcb16(FCB1, FCB_RECSIZE), 128);
    EXPECT_EQ(fcb16(FCB1, FCB_BLOCK), 0);

    // Close asked for by INT 21h AH=10h.
    EXPECT_EQ(call(0x10, FCB1), 0);
    EXPECT_EQ(rec.calls.back().r.ax, 0x1106);
    EXPECT_EQ(rec.calls.back().call_ax, 0x1000);
    EXPECT_EQ(rec.calls.back().cur_sft, c.cur_sft);

    refuse_all(2);
    make(FCB2, "NONE    TXT");
    EXPECT_EQ(call(0x0F, FCB2), 0xFF);
}

TEST_F(Fcb, CreateOfAnExtendedFcbPushesItsAttribute) {
    make(FCB1, "NEW     DAT", 0x21);
    EXPECT_EQ(call(0x16, FCB1), 0);
    EXPECT_EQ(rec.calls.back().r.ax, 0x1117);
    EXPECT_EQ(rec.calls.back().pushed, 0x0021);
    make(FCB2, "NEW2    DAT");
    EXPECT_EQ(call(0x16, FCB2), 0);
    EXPECT_EQ(rec.calls.back().pushed, 0x0000);
}

TEST_F(Fcb, RecordsAreReadAndWrittenAtTheirPositions) {
    make(FCB1, "DATA    TXT");
    ASSERT_EQ(call(0x0F, FCB1), 0);
    uint16_t entry = uint16_t(rec.calls.back().cur_sft);
    uint16_t moved = 128;
    answer = [&](const net_call& c, regs& r) {
        r.cx = moved;
        if (c.fn() == 0x08) m->write(SHELL_PSP, PROGRAM_DTA, std::string(moved, 'r').data(), moved);
        return reply{};
    };
    struct step {
        uint8_t ah;
        uint32_t random;
        uint16_t moved;
        uint8_t al;
        uint32_t posn;
        uint16_t block;
        uint8_t rec_after;
    };
    const step steps[] = {
        {0x14, 0, 128, 0, 0, 0, 1}, // sequential: record 0, then on to 1
        {0x15, 0, 128, 0, 128, 0, 2},
        {0x14, 0, 28, 3, 256, 0, 3},           // a short record
        {0x14, 0, 0, 1, 384, 0, 3},            // the end of the file: nothing advances
        {0x21, 300, 128, 0, 300 * 128, 2, 44}, // random: block and record follow it
        {0x22, 1, 0, 1, 128, 0, 1},            // nothing written: the disk is full
    };
    for (const step& s : steps) {
        moved = s.moved;
        m->wr32(SHELL_PSP, FCB1 + FCB_RANDOM, s.random);
        uint8_t al = call(s.ah, FCB1);
        const net_call& c = rec.calls.back();
        EXPECT_EQ(c.r.ax, s.ah == 0x14 || s.ah == 0x21 ? 0x1108 : 0x1109) << std::hex << int(s.ah);
        EXPECT_EQ(c.r.di, entry);
        EXPECT_EQ(c.r.cx, 128);
        EXPECT_EQ(c.dta, at(SHELL_PSP, PROGRAM_DTA));
        EXPECT_EQ(dword(c.sft, SF_POSN), s.posn) << std::hex << int(s.ah);
        EXPECT_EQ(al, s.al) << std::hex << int(s.ah);
        EXPECT_EQ(fcb16(FCB1, FCB_BLOCK), s.block);
        EXPECT_EQ(m->rd8(SHELL_PSP, FCB1 + FCB_CURREC), s.rec_after);
    }
    // The short record's rest is filled with zeros.
    moved = 28;
    call(0x14, FCB1);
    EXPECT_EQ(m->rd8(SHELL_PSP, PROGRAM_DTA + 27), 'r');
    EXPECT_EQ(m->rd8(SHELL_PSP, PROGRAM_DTA + 28), 0);
    EXPECT_EQ(m->rd8(SHELL_PSP, PROGRAM_DTA + 127), 0);
}

TEST_F(Fcb, FileSizeCountsRecordsRoundedUp) {
    struct size_case {
        uint32_t size;
        uint16_t recsize;
        uint32_t random;
    };
    for (const size_case& k :
         {size_case{300, 128, 3}, size_case{256, 128, 2}, size_case{70000, 1, 70000}, size_case{0, 128, 0}}) {
        answer = [&](const net_call&, regs& r) {
            r.bx = uint16_t(k.size >> 16);
            r.di = uint16_t(k.size);
            return reply{};
        };
        make(FCB1, "DATA    TXT");
        m->wr16(SHELL_PSP, FCB1 + FCB_RECSIZE, k.recsize);
        m->wr8(SHELL_PSP, FCB1 + FCB_RANDOM + 3, 0xEE);
        EXPECT_EQ(call(0x23, FCB1), 0);
        EXPECT_EQ(rec.calls.back().r.ax, 0x110F);
        EXPECT_EQ(rec.calls.back().name1, "D:\\DATA.TXT");
        uint32_t random = fcb32(FCB1, FCB_RANDOM);
        EXPECT_EQ(k.recsize >= 64 ? random & 0xFFFFFF : random, k.random) << k.size;
    }
    refuse_all(2);
    EXPECT_EQ(call(0x23, FCB1), 0xFF);
}

TEST_F(Fcb, EndOfAProgramFreesItsFcbEntriesAfterTellingTheRedirector) {
    // A program that opens D:PROG.DAT through an FCB and ends without closing it.
    std::vector<uint8_t> code = {
        0xB4, 0x0F,       // mov ah, 0Fh
        0xBA, 0x40, 0x01, // mov dx, 140h
        0xCD, 0x21,       // int 21h
        0xB8, 0x00, 0x4C, // mov ax, 4C00h
        0xCD, 0x21,       // int 21h
    };
    code.resize(0x40, 0x90);
    code.push_back(4);
    for (char c : std::string("PROG    DAT")) code.push_back(uint8_t(c));
    code.resize(0x40 + 0x25, 0);
    EXPECT_EQ(m->exec_image(code, "C:\\FCBPROG.COM", ""), 0);
    // DOS does not close a program's FCB files; the redirector hears of its end instead.
    ASSERT_EQ(rec.functions(), (std::vector<uint8_t>{0x16, 0x1D}));
    EXPECT_EQ(rec.calls[1].pid, rec.calls[0].pid);
    EXPECT_EQ(rec.sft_r16(rec.calls[0], SF_REFS), 0);
    EXPECT_EQ(rec.sft_r16(rec.calls[0], SF_OWNER), rec.calls[0].pid);
}

class SmallFcbTable : public Fcb {
protected:
    SmallFcbTable() : Fcb(2) {}
};

TEST_F(SmallFcbTable, AFullTableTakesBackItsLeastRecentlyUsedEntry) {
    make(FCB1, "A       DAT");
    make(FCB2, "B       DAT");
    make(FCB3, "C       DAT");
    ASSERT_EQ(call(0x0F, FCB1), 0);
    ASSERT_EQ(call(0x0F, FCB2), 0);
    uint32_t entry_a = rec.calls[0].cur_sft;
    rec.calls.clear();
    ASSERT_EQ(call(0x0F, FCB3), 0);
    // A's entry is closed while DOS serves the open of C, then reused for C.
    ASSERT_EQ(rec.functions(), (std::vector<uint8_t>{0x06, 0x16}));
    EXPECT_EQ(rec.calls[0].cur_sft, entry_a);
    EXPECT_EQ(rec.calls[0].call_ax, 0x0F00);
    EXPECT_EQ(rec.calls[1].cur_sft, entry_a);
    EXPECT_EQ(rec.calls[1].name1, "D:\\C.DAT");

    // A's next use opens it again by name, taking back B's entry (used less recently than C's).
    rec.calls.clear();
    uint32_t entry_b = 0;
    answer = [&](const net_call& c, regs&) {
        if (c.fn() == 0x06) entry_b = c.cur_sft;
        return reply{};
    };
    EXPECT_EQ(call(0x14, FCB1), 0);
    ASSERT_EQ(rec.functions(), (std::vector<uint8_t>{0x06, 0x16, 0x08}));
    EXPECT_EQ(rec.calls[0].call_ax, 0x1400);
    EXPECT_EQ(rec.calls[1].name1, "D:\\A.DAT");
    EXPECT_NE(entry_b, entry_a);
    EXPECT_EQ(rec.calls[2].cur_sft, entry_b);

    // The close of C, whose entry is still its own, goes to the redirector; that of B does not.
    rec.calls.clear();
    EXPECT_EQ(call(0x10, FCB3), 0);
    EXPECT_EQ(call(0x10, FCB2), 0);
    EXPECT_EQ(rec.functions(), (std::vector<uint8_t>{0x06}));
}

} // namespace
