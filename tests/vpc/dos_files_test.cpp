// The INT 21h file functions of the DOS model against a recording redirector: which redirector
// call each function issues, with which inputs in the registers, on the stack and in the kernel's
// fields, and how the answers become DOS results.
#include "tests/vpc/dos_model.h"

using namespace dos_test;

namespace {

struct qualify_case {
    const char* what;
    uint16_t ax;
    std::string text, text2;
    const char* cwd; // D:'s current directory
    bool on_d;       // D: is the default drive
    int error;       // 0: one redirector call; else the error, and no call
    uint8_t fn;
    std::string name1, name2;
};

void PrintTo(const qualify_case& c, std::ostream* os) { *os << c.what; }

class Qualify : public Model, public ::testing::WithParamInterface<qualify_case> {};

TEST_P(Qualify, PathReachesTheRedirectorInDosForm) {
    const qualify_case& c = GetParam();
    set_cwd('D', c.cwd);
    if (c.on_d) dos(0x0E00, "", with(0, 0, 3));
    regs r = dos(c.ax, c.text, {}, c.text2);
    if (c.error) {
        EXPECT_TRUE(failed_with(r, c.error));
        EXPECT_TRUE(rec.calls.empty()) << rec.calls[0].name1;
        return;
    }
    EXPECT_FALSE(carry(r));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].fn(), c.fn);
    EXPECT_EQ(rec.calls[0].name1, c.name1);
    if (!c.name2.empty()) {
        EXPECT_EQ(rec.calls[0].name2, c.name2);
    }
    // The kernel data names the first buffer at 54Ah and the second at 54Ch.
    EXPECT_EQ(m->read_asciiz(DOS_SEG, m->rd16(DOS_SEG, 0x54A)), c.name1);
}

// Eight full components: 74 characters, beyond the 66 a drive table path holds.
const std::string LONG_DIR = [] {
    std::string s = "D:";
    for (int i = 0; i < 8; i++) s += "\\ABCDEFGH";
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Paths, Qualify,
    ::testing::Values(
        qualify_case{"RelativeToTheDrivesDirectory", 0x3D00, "d:file.txt", "", "D:\\SUB", false, 0, 0x16,
                     "D:\\SUB\\FILE.TXT", ""},
        qualify_case{"SlashesAndDotDot", 0x3D00, "D:/a/b/../c.txt", "", "D:\\", false, 0, 0x16,
                     "D:\\A\\C.TXT", ""},
        qualify_case{"DotDotFromTheCurrentDirectory", 0x3D00, "D:..\\x", "", "D:\\SUB", false, 0, 0x16,
                     "D:\\X", ""},
        qualify_case{"DotStays", 0x3D00, "D:.\\X", "", "D:\\SUB", false, 0, 0x16, "D:\\SUB\\X", ""},
        qualify_case{"LongNamesCutTo83", 0x3D00, "D:\\long_name_file.text", "", "D:\\", false, 0, 0x16,
                     "D:\\LONG_NAM.TEX", ""},
        qualify_case{"DefaultDrive", 0x3C00, "x.txt", "", "D:\\SUB", true, 0, 0x17, "D:\\SUB\\X.TXT", ""},
        qualify_case{"FindStarBecomesQuestionMarks", 0x4E00, "D:*.TXT", "", "D:\\SUB", false, 0, 0x1B,
                     "D:\\SUB\\????????.TXT", ""},
        qualify_case{"FindStarInTheBase", 0x4E00, "D:\\A*.*", "", "D:\\", false, 0, 0x1B, "D:\\A???????.???",
                     ""},
        qualify_case{"DeleteWithWildcards", 0x4100, "D:\\X\\*.*", "", "D:\\", false, 0, 0x13,
                     "D:\\X\\????????.???", ""},
        qualify_case{"RenameWithWildcards", 0x5600, "D:\\X\\*.TXT", "d:\\x\\*.bak", "D:\\", false, 0, 0x11,
                     "D:\\X\\????????.TXT", "D:\\X\\????????.BAK"},
        qualify_case{"ChdirToTheRoot", 0x3B00, "D:\\", "", "D:\\SUB", false, 0, 0x05, "D:\\", ""},
        qualify_case{"AboveTheRoot", 0x3D00, "D:\\..\\X", "", "D:\\", false, 3, 0, "", ""},
        qualify_case{"WildcardInADirectory", 0x3D00, "D:\\A*\\B", "", "D:\\", false, 3, 0, "", ""},
        qualify_case{"WildcardInAnOpen", 0x3D00, "D:\\X*.TXT", "", "D:\\", false, 3, 0, "", ""},
        qualify_case{"BadCharacter", 0x3D00, "D:\\A|B", "", "D:\\", false, 3, 0, "", ""},
        qualify_case{"SecondDot", 0x3D00, "D:\\A.B.C", "", "D:\\", false, 3, 0, "", ""},
        qualify_case{"TooLongForTheDriveTable", 0x3D00, LONG_DIR, "", "D:\\", false, 3, 0, "", ""},
        qualify_case{"DriveNotInUse", 0x3D00, "E:\\X", "", "D:\\", false, 3, 0, "", ""},
        qualify_case{"DriveBeyondLastdrive", 0x3D00, "Q:\\X", "", "D:\\", false, 3, 0, "", ""},
        qualify_case{"FindOfTheRootAlone", 0x4E00, "D:\\", "", "D:\\", false, 3, 0, "", ""},
        qualify_case{"RenameAcrossDrives", 0x5600, "D:\\A", "C:\\B", "D:\\", false, 17, 0, "", ""}),
    [](const ::testing::TestParamInfo<qualify_case>& i) { return std::string(i.param.what); });

TEST_F(Model, OpenGivesTheRedirectorAFreshEntryAndTheProgramAHandle) {
    regs r = dos(0x3D42, "D:\\A.TXT"); // read/write, deny none
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.ax, 5); // handles 0-4 are the standard devices
    ASSERT_EQ(rec.calls.size(), 1u);
    const net_call& c = rec.calls[0];
    EXPECT_EQ(c.r.ax, 0x1116);
    EXPECT_EQ(word(c.sft, SF_MODE), 0x42);
    EXPECT_EQ(word(c.sft, SF_REFS), 0xFFFF); // taken while the redirector works
    EXPECT_EQ(word(c.sft, SF_OWNER), SHELL_PSP);
    EXPECT_EQ(dword(c.sft, SF_SIZE), 0u); // fresh: nothing of an earlier file
    EXPECT_EQ(c.cur_sft, at(DOS_SEG, entry_of(5)));
    EXPECT_EQ(c.pid, SHELL_PSP);
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry_of(5) + SF_REFS)), 1);
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry_of(5) + SF_MODE)), 0x42);

    // A second open takes another entry and the next handle.
    r = dos(0x3D00, "D:\\B.TXT");
    EXPECT_EQ(r.ax, 6);
    EXPECT_NE(entry_of(6), entry_of(5));

    // A refused open: the redirector's code, the entry free again, no handle.
    refuse_all(2);
    r = dos(0x3D00, "D:\\C.TXT");
    EXPECT_TRUE(failed_with(r, 2));
    uint16_t refused = uint16_t(rec.calls.back().cur_sft);
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(refused + SF_REFS)), 0);
    EXPECT_EQ(m->rd8(SHELL_PSP, vpc::PSP_JFT + 7), 0xFF);
    regs e = dos(0x5900);
    EXPECT_EQ(e.ax, 2);
    EXPECT_EQ(e.bx, 0x0803); // class: not found; action: ask the user
    EXPECT_EQ(e.cx >> 8, 3); // locus: the network

    // An access code DOS does not know never reaches the redirector.
    size_t calls = rec.calls.size();
    r = dos(0x3D03, "D:\\A.TXT");
    EXPECT_TRUE(failed_with(r, 12));
    EXPECT_EQ(rec.calls.size(), calls);
}

TEST_F(Model, CreatePushesTheAttributeWordAndCreateNewMarksItsHighByte) {
    struct create_case {
        uint16_t ax;
        uint16_t cx;
        uint16_t pushed;
    };
    for (const create_case& k : {create_case{0x3C00, 0x21, 0x0021}, create_case{0x5B00, 0x20, 0x0120},
                                 create_case{0x3C00, 0x00, 0x0000}}) {
        regs r = dos(k.ax, "D:\\NEW.TXT", with(0, k.cx));
        EXPECT_FALSE(carry(r));
        EXPECT_EQ(rec.calls.back().r.ax, 0x1117);
        EXPECT_EQ(rec.calls.back().pushed, k.pushed) << std::hex << k.ax;
        EXPECT_EQ(word(rec.calls.back().sft, SF_MODE), 0x0002); // read/write, compatibility mode
        EXPECT_EQ(dos(0x3E00, "", with(r.ax)).flags & 1, 0);
    }
    refuse_all(80);
    regs r = dos(0x5B00, "D:\\NEW.TXT");
    EXPECT_TRUE(failed_with(r, 80));
}

TEST_F(Model, ReadAndWriteGiveTheEntryTheCountAndTheCallersBuffer) {
    uint16_t h = open("D:\\A.TXT");
    uint16_t entry = entry_of(h);
    dos(0x1A00, "", with(0, 0, PROGRAM_DTA));
    answer = [](const net_call& c, regs& r) {
        if (c.fn() == 0x08) r.cx = 50; // the end of the file came first
        return reply{};
    };
    regs r = dos(0x3F00, "", with(h, 100, DATA));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.ax, 50);
    const net_call& rd = rec.calls.back();
    EXPECT_EQ(rd.r.ax, 0x1108);
    EXPECT_EQ(rd.r.es, DOS_SEG);
    EXPECT_EQ(rd.r.di, entry);
    EXPECT_EQ(rd.r.cx, 100);
    EXPECT_EQ(rd.dta, at(SHELL_PSP, DATA));
    EXPECT_EQ(m->dos().dta(), at(SHELL_PSP, PROGRAM_DTA)); // the program's own again

    // A write of at least one byte dates the entry, so that its close sends the time.
    answer = nullptr;
    m->wr16(DOS_SEG, uint16_t(entry + SF_TIME), 0);
    m->wr16(DOS_SEG, uint16_t(entry + SF_DATE), 0);
    r = dos(0x4000, "", with(h, 10, DATA));
    EXPECT_EQ(r.ax, 10);
    EXPECT_EQ(rec.calls.back().r.ax, 0x1109);
    EXPECT_EQ(rec.calls.back().dta, at(SHELL_PSP, DATA));
    uint32_t now = m->dos_now();
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry + SF_TIME)), uint16_t(now));
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry + SF_DATE)), uint16_t(now >> 16));
    // A write the redirector took nothing of leaves it.
    m->wr16(DOS_SEG, uint16_t(entry + SF_TIME), 0x1111);
    answer = [](const net_call&, regs& rr) {
        rr.cx = 0;
        return reply{};
    };
    dos(0x4000, "", with(h, 10, DATA));
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry + SF_TIME)), 0x1111);

    // 5701h sets them for good and marks the entry written (bit 6 clear), its date as the
    // program's, not to be set at the close (bit 14 set); 5700h reads them back.
    answer = nullptr;
    m->wr16(DOS_SEG, uint16_t(entry + SF_DEVINFO), 0x8040);
    EXPECT_FALSE(carry(dos(0x5701, "", with(h, 0x6000, 0x1C21))));
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry + SF_DEVINFO)), 0xC000);
    dos(0x4000, "", with(h, 10, DATA));
    r = dos(0x5700, "", with(h));
    EXPECT_EQ(r.cx, 0x6000);
    EXPECT_EQ(r.dx, 0x1C21);

    // A failing read: the code, and nothing moved.
    refuse_all(5);
    r = dos(0x3F00, "", with(h, 100, DATA));
    EXPECT_TRUE(failed_with(r, 5));
    EXPECT_EQ(m->dos().dta(), at(SHELL_PSP, PROGRAM_DTA));
}

TEST_F(Model, SeekMovesThePositionItselfExceptFromTheEnd) {
    uint16_t h = open("D:\\A.TXT");
    uint16_t entry = entry_of(h);
    size_t calls = rec.calls.size();
    regs r = dos(0x4200, "", with(h, 0x0001, 0x0002));
    EXPECT_EQ(r.dx, 0x0001);
    EXPECT_EQ(r.ax, 0x0002);
    r = dos(0x4201, "", with(h, 0, 5));
    EXPECT_EQ(uint32_t(r.dx) << 16 | r.ax, 0x10007u);
    r = dos(0x4201, "", with(h, 0xFFFF, 0xFFFF)); // back one byte
    EXPECT_EQ(m->rd32(DOS_SEG, uint16_t(entry + SF_POSN)), 0x10006u);
    EXPECT_EQ(rec.calls.size(), calls); // none of these asks the redirector

    answer = [this](const net_call& c, regs&) {
        rec.sft_w32(c, SF_POSN, 990); // 1000 bytes, 10 back from the end
        return reply{};
    };
    r = dos(0x4202, "", with(h, 0xFFFF, 0xFFF6));
    ASSERT_EQ(rec.calls.size(), calls + 1);
    const net_call& c = rec.calls.back();
    EXPECT_EQ(c.r.ax, 0x1121);
    EXPECT_EQ(c.r.cx, 0xFFFF);
    EXPECT_EQ(c.r.dx, 0xFFF6);
    EXPECT_EQ(c.r.di, entry);
    EXPECT_EQ(r.dx, 0);
    EXPECT_EQ(r.ax, 990);
    refuse_all(6);
    r = dos(0x4202, "", with(h));
    EXPECT_TRUE(failed_with(r, 6));
    r = dos(0x4203, "", with(h));
    EXPECT_TRUE(failed_with(r, 1));
}

TEST_F(Model, LockPushesTheLowWordOfTheLength) {
    uint16_t h = open("D:\\A.TXT");
    regs r = dos(0x5C00, "", with(h, 0x0001, 0x0000, 0x0000, 10));
    EXPECT_FALSE(carry(r));
    const net_call& c = rec.calls.back();
    EXPECT_EQ(c.r.ax, 0x110A);
    EXPECT_EQ(c.r.cx, 1);
    EXPECT_EQ(c.r.dx, 0);
    EXPECT_EQ(c.r.si, 0);
    EXPECT_EQ(c.pushed, 10);
    EXPECT_EQ(c.r.es, DOS_SEG);
    EXPECT_EQ(c.r.di, entry_of(h));
    refuse_all(33);
    r = dos(0x5C01, "", with(h, 0, 4, 0, 6));
    EXPECT_EQ(rec.calls.back().r.ax, 0x110B);
    EXPECT_EQ(rec.calls.back().pushed, 6);
    EXPECT_TRUE(failed_with(r, 33));
}

TEST_F(Model, CloseAndDuplicate) {
    uint16_t h = open("D:\\A.TXT");
    uint16_t entry = entry_of(h);
    regs r = dos(0x4500, "", with(h));
    ASSERT_FALSE(carry(r));
    uint16_t h2 = r.ax;
    EXPECT_EQ(entry_of(h2), entry);
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry + SF_REFS)), 2);
    // Every close of a redirector's file goes to it; it lowers sf_refs.
    r = dos(0x3E00, "", with(h));
    EXPECT_FALSE(carry(r));
    const net_call& c = rec.calls.back();
    EXPECT_EQ(c.r.ax, 0x1106);
    EXPECT_EQ(c.cur_sft, at(DOS_SEG, entry));
    EXPECT_EQ(c.call_ax, 0x3E00);
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry + SF_REFS)), 1);
    EXPECT_EQ(m->rd8(SHELL_PSP, uint16_t(vpc::PSP_JFT + h)), 0xFF);
    // A failing close still frees the handle.
    refuse_all(5);
    r = dos(0x3E00, "", with(h2));
    EXPECT_TRUE(failed_with(r, 5));
    EXPECT_EQ(m->rd8(SHELL_PSP, uint16_t(vpc::PSP_JFT + h2)), 0xFF);
    size_t calls = rec.calls.size();
    r = dos(0x3E00, "", with(h2));
    EXPECT_TRUE(failed_with(r, 6));
    EXPECT_EQ(rec.calls.size(), calls);
}

TEST_F(Model, HandlesRunOutWhenTheProcessTableIsFull) {
    // Handles 5 to 19 are free in the command interpreter's table of 20.
    for (uint16_t h = 5; h < 20; h++) EXPECT_EQ(open("D:\\A.TXT"), h);
    size_t calls = rec.calls.size();
    regs r = dos(0x3D00, "D:\\A.TXT");
    EXPECT_TRUE(failed_with(r, 4));
    EXPECT_EQ(rec.calls.size(), calls);
    EXPECT_FALSE(carry(dos(0x3E00, "", with(12))));
    EXPECT_EQ(open("D:\\B.TXT"), 12); // the lowest free handle again
}

// A find area as a redirector leaves it: the search block, then the directory entry.
void fill_find_area(vpc::machine& m, uint32_t area, const char* packed, uint8_t attr, uint32_t size,
                    uint8_t cursor) {
    uint16_t seg = uint16_t(area >> 16), off = uint16_t(area);
    m.wr8(seg, off, 0x80);
    for (uint16_t i = 1; i < 21; i++) m.wr8(seg, uint16_t(off + i), uint8_t(cursor + i));
    m.write(seg, uint16_t(off + 0x15), packed, 11);
    m.wr8(seg, uint16_t(off + 0x20), attr);
    m.wr16(seg, uint16_t(off + 0x2B), 0x6000);
    m.wr16(seg, uint16_t(off + 0x2D), 0x1C21);
    m.wr16(seg, uint16_t(off + 0x2F), 0);
    m.wr32(seg, uint16_t(off + 0x31), size);
}

TEST_F(Model, FindGivesDosItsFindAreaAndTheProgramTheDocumentedDta) {
    struct entry {
        const char* packed;
        uint8_t attr;
        uint32_t size;
        const char* name;
    };
    const entry entries[] = {{"readme  txt", 0x20, 1234, "readme.txt"},
                             {".          ", 0x10, 0, "."},
                             {"NOEXT      ", 0x21, 70000, "NOEXT"}};
    size_t next = 0;
    std::vector<std::vector<uint8_t>> blocks_seen;
    answer = [&](const net_call& c, regs&) -> reply {
        if (c.fn() != 0x1B && c.fn() != 0x1C) return {};
        EXPECT_EQ(c.dta, at(DOS_SEG, vpc::DOS_FIND_AREA));
        std::vector<uint8_t> block;
        for (uint16_t i = 0; i < 21; i++) block.push_back(m->rd8(DOS_SEG, uint16_t(vpc::DOS_FIND_AREA + i)));
        blocks_seen.push_back(block);
        if (next == std::size(entries)) return error(18);
        const entry& e = entries[next];
        fill_find_area(*m, c.dta, e.packed, e.attr, e.size, uint8_t(0x10 * ++next));
        return {};
    };
    dos(0x1A00, "", with(0, 0, PROGRAM_DTA));
    regs r = dos(0x4E00, "D:\\*.*", with(0, 0x16));
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(rec.calls[0].srch_attr, 0x16);
    for (size_t i = 0; i < std::size(entries); i++) {
        if (i) {
            r = dos(0x4F00);
            ASSERT_FALSE(carry(r)) << i;
            // Find next handed the redirector the search block the program's DTA kept.
            EXPECT_EQ(blocks_seen[i][0], 0x80);
            for (uint16_t b = 1; b < 21; b++) EXPECT_EQ(blocks_seen[i][b], uint8_t(0x10 * i + b)) << i;
        }
        EXPECT_EQ(m->rd8(SHELL_PSP, PROGRAM_DTA), 0x80);
        EXPECT_EQ(m->rd8(SHELL_PSP, PROGRAM_DTA + 20), uint8_t(0x10 * (i + 1) + 20));
        EXPECT_EQ(m->rd8(SHELL_PSP, PROGRAM_DTA + 0x15), entries[i].attr);
        EXPECT_EQ(m->rd16(SHELL_PSP, PROGRAM_DTA + 0x16), 0x6000);
        EXPECT_EQ(m->rd16(SHELL_PSP, PROGRAM_DTA + 0x18), 0x1C21);
        EXPECT_EQ(m->rd32(SHELL_PSP, PROGRAM_DTA + 0x1A), entries[i].size);
        EXPECT_EQ(m->read_asciiz(SHELL_PSP, PROGRAM_DTA + 0x1E, 13), entries[i].name);
    }
    r = dos(0x4F00);
    EXPECT_TRUE(failed_with(r, 18));
    EXPECT_EQ(m->read_asciiz(SHELL_PSP, PROGRAM_DTA + 0x1E, 13), "NOEXT"); // left as it was
    EXPECT_EQ(m->dos().dta(), at(SHELL_PSP, PROGRAM_DTA));
}

TEST_F(Model, TwoSearchesContinueFromTheirOwnBlocks) {
    answer = [&](const net_call& c, regs&) -> reply {
        // The cursor's first byte says which search this is; the second counts its entries.
        uint8_t search = c.fn() == 0x1B ? uint8_t(c.name1 == "D:\\A\\????????.???" ? 1 : 2)
                                        : m->rd8(DOS_SEG, vpc::DOS_FIND_AREA + 1);
        uint8_t count = c.fn() == 0x1B ? 0 : m->rd8(DOS_SEG, vpc::DOS_FIND_AREA + 2);
        fill_find_area(*m, c.dta, search == 1 ? "ONE        " : "TWO        ", 0x20, count, 0);
        m->wr8(DOS_SEG, vpc::DOS_FIND_AREA + 1, search);
        m->wr8(DOS_SEG, vpc::DOS_FIND_AREA + 2, uint8_t(count + 1));
        return {};
    };
    const uint16_t dta1 = PROGRAM_DTA, dta2 = PROGRAM_DTA + 0x40;
    dos(0x1A00, "", with(0, 0, dta1));
    dos(0x4E00, "D:\\A\\*.*");
    dos(0x1A00, "", with(0, 0, dta2));
    dos(0x4E00, "D:\\B\\*.*");
    for (int round = 1; round <= 2; round++) {
        dos(0x1A00, "", with(0, 0, dta1));
        dos(0x4F00);
        EXPECT_EQ(m->read_asciiz(SHELL_PSP, dta1 + 0x1E), "ONE");
        EXPECT_EQ(m->rd32(SHELL_PSP, dta1 + 0x1A), uint32_t(round));
        dos(0x1A00, "", with(0, 0, dta2));
        dos(0x4F00);
        EXPECT_EQ(m->read_asciiz(SHELL_PSP, dta2 + 0x1E), "TWO");
        EXPECT_EQ(m->rd32(SHELL_PSP, dta2 + 0x1A), uint32_t(round));
    }
}

TEST_F(Model, LocalDiskCKeepsItsOwnSearchAndDirectory) {
    regs r = dos(0x4E00, "C:\\*.*", with(0, 0x37));
    EXPECT_TRUE(failed_with(r, 18)); // an empty root
    r = dos(0x3D00, "C:\\X.TXT");
    EXPECT_EQ(r.ax, 2);
    r = dos(0x3D00, "C:\\DIR\\X.TXT");
    EXPECT_EQ(r.ax, 3);
    r = dos(0x3C00, "C:\\X.TXT");
    EXPECT_EQ(r.ax, 5);
    EXPECT_FALSE(carry(dos(0x3B00, "C:\\")));
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Model, DirectoriesNamesAndAttributes) {
    set_cwd('D', "D:\\SUB");
    struct call_case {
        uint16_t ax;
        const char* text;
        uint16_t cx;
        uint16_t fn;
        const char* name1;
    };
    const call_case cases[] = {
        {0x3900, "D:\\NEW", 0, 0x1103, "D:\\NEW"},
        {0x3A00, "D:OLD", 0, 0x1101, "D:\\SUB\\OLD"},
        {0x4100, "D:\\F.TXT", 0, 0x1113, "D:\\F.TXT"},
        {0x4301, "D:\\F.TXT", 0x21, 0x110D, "D:\\F.TXT"},
    };
    for (const call_case& k : cases) {
        regs r = dos(k.ax, k.text, with(0, k.cx));
        EXPECT_FALSE(carry(r)) << k.text;
        EXPECT_EQ(rec.calls.back().r.ax, k.fn) << k.text;
        EXPECT_EQ(rec.calls.back().name1, k.name1);
        if (k.fn == 0x110D) {
            EXPECT_EQ(rec.calls.back().pushed, 0x21);
        }
    }
    answer = [](const net_call& c, regs& r) {
        if (c.fn() == 0x0F) r.ax = 0x0021;
        return reply{};
    };
    regs r = dos(0x4300, "D:\\F.TXT");
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(rec.calls.back().r.ax, 0x110F);
    EXPECT_EQ(r.cx, 0x21);

    // The current directory cannot be removed; the redirector is not asked.
    size_t calls = rec.calls.size();
    r = dos(0x3A00, "D:\\SUB");
    EXPECT_EQ(r.ax, 16);
    EXPECT_EQ(rec.calls.size(), calls);

    // A refused call gives the redirector's code.
    refuse_all(5);
    for (uint16_t ax : {0x3900, 0x3A00, 0x4100, 0x4300, 0x4301}) {
        r = dos(ax, "D:\\X");
        EXPECT_TRUE(failed_with(r, 5)) << std::hex << ax;
    }
}

TEST_F(Model, ChdirSetsTheDriveTablePathOnlyWhenTheRedirectorAgrees) {
    regs r = dos(0x3B00, "D:\\SUB\\DEEP");
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(rec.calls.back().r.ax, 0x1105);
    EXPECT_EQ(cwd('D'), "D:\\SUB\\DEEP");
    r = dos(0x4700, "", with(0, 0, 4, TEXT2));
    EXPECT_EQ(m->read_asciiz(SHELL_PSP, TEXT2), "SUB\\DEEP");
    dos(0x3B00, "D:..");
    EXPECT_EQ(rec.calls.back().name1, "D:\\SUB");
    EXPECT_EQ(cwd('D'), "D:\\SUB");
    refuse_all(3);
    r = dos(0x3B00, "D:\\NONE");
    EXPECT_TRUE(failed_with(r, 3));
    EXPECT_EQ(cwd('D'), "D:\\SUB");
}

TEST_F(Model, DiskFreeHandsTheDriveTableEntryAndSwapsTheCounts) {
    answer = [](const net_call&, regs& r) {
        r.ax = 0xF804; // media byte F8h, 4 sectors per cluster
        r.bx = 1000;   // total clusters
        r.cx = 512;
        r.dx = 300; // free clusters
        return reply{};
    };
    regs r = dos(0x3600, "", with(0, 0, 4));
    EXPECT_EQ(rec.calls.back().r.ax, 0x110C);
    EXPECT_EQ(rec.calls.back().r.es, DOS_SEG);
    EXPECT_EQ(rec.calls.back().r.di, m->dos().cds(3));
    EXPECT_EQ(r.ax, 4);
    EXPECT_EQ(r.bx, 300);
    EXPECT_EQ(r.cx, 512);
    EXPECT_EQ(r.dx, 1000);
    refuse_all(0xFFFF);
    EXPECT_EQ(dos(0x3600, "", with(0, 0, 4)).ax, 0xFFFF);
    size_t calls = rec.calls.size();
    EXPECT_EQ(dos(0x3600, "", with(0, 0, 5)).ax, 0xFFFF); // E: is not in use
    EXPECT_EQ(rec.calls.size(), calls);
}

TEST_F(Model, TruenameQualifiesWithoutAskingTheRedirector) {
    set_cwd('D', "D:\\SUB");
    regs in = with(0, 0, 0, TEXT1, TEXT2);
    m->write_asciiz(SHELL_PSP, TEXT1, "d:x/*.t");
    regs r = dos(0x6000, "", in);
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(m->read_asciiz(SHELL_PSP, TEXT2), "D:\\SUB\\X\\????????.T");
    m->write_asciiz(SHELL_PSP, TEXT1, "E:\\X");
    r = dos(0x6000, "", in);
    EXPECT_TRUE(failed_with(r, 15));
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Model, ACallNobodyServesIsANetworkRequestNotSupported) {
    answer = [](const net_call&, regs&) { return pass(); };
    regs r = dos(0x3D00, "D:\\A.TXT");
    EXPECT_TRUE(failed_with(r, 50));
    EXPECT_EQ(m->int2f_calls().back().ax, 0x1116); // it went on to DOS's own handler
}

// A program that opens D:\X.TXT and ends without closing it.
std::vector<uint8_t> open_and_exit() {
    const uint8_t start[] = {
        0xB8, 0x02, 0x3D, // mov ax, 3D02h
        0xBA, 0x20, 0x01, // mov dx, 120h
        0xCD, 0x21,       // int 21h
        0xB8, 0x07, 0x4C, // mov ax, 4C07h
        0xCD, 0x21,       // int 21h
    };
    std::vector<uint8_t> code(0x20, 0x90); // NOPs up to the name at 120h
    std::copy(std::begin(start), std::end(start), code.begin());
    for (char c : std::string("D:\\X.TXT")) code.push_back(uint8_t(c));
    code.push_back(0);
    return code;
}

TEST_F(Model, ProcessEndClosesTheProgramsFilesThenTellsTheRedirector) {
    EXPECT_EQ(m->exec_image(open_and_exit(), "C:\\OPEN.COM", ""), 7);
    ASSERT_EQ(rec.functions(), (std::vector<uint8_t>{0x16, 0x06, 0x1D}));
    uint16_t psp = rec.calls[0].pid;
    EXPECT_NE(psp, SHELL_PSP);
    EXPECT_EQ(rec.calls[1].pid, psp);
    EXPECT_EQ(rec.calls[2].pid, psp); // dos_pid still names the ending program
    EXPECT_EQ(m->dos().cur_psp(), SHELL_PSP);
    EXPECT_EQ(rec.sft_r16(rec.calls[0], SF_REFS), 0);
}

// What the redirector does on a sharing violation: INT 2Fh AX=1206h on the caller's stack with
// the AX value for INT 24h pushed and DI = the error code, after naming the text AH=05h gives.
uint8_t raise_critical_error(vpc::machine& m, const regs& caller) {
    regs q{};
    q.ax = 0x1206;
    q.di = 2;
    q.ss = caller.ss;
    q.sp = uint16_t(caller.sp - 0x40);
    q.sp = uint16_t(q.sp - 2);
    m.wr16(q.ss, q.sp, 0x1800); // Retry and Fail allowed
    q.flags = 0x0202;
    m.wr8(DOS_SEG, 0x2D2, 0x90); // a code the command processor has no text for
    m.interrupt(0x2F, q);
    return uint8_t(q.ax);
}

TEST_F(Model, CriticalErrorPromptShowsTheRedirectorsTextAndReturnsTheChoice) {
    const uint16_t TEXT_AT = 0x4000;
    m->write_asciiz(SHELL_PSP, TEXT_AT, "Sharing Violation: D:\\X.TXT");
    int text_asked = 0;
    rec.others = [&](regs& r) {
        if ((r.ax >> 8) != 0x05 || (r.ax & 0xFF) == 0) return false;
        text_asked++;
        EXPECT_EQ(r.ax & 0xFF, 0x90);
        r.ax = 0x0501;
        r.es = SHELL_PSP;
        r.di = TEXT_AT;
        m->set_frame_carry(r, false);
        return true;
    };
    std::vector<uint8_t> actions;
    answer = [&](const net_call& c, regs& r) -> reply {
        if (c.fn() != 0x16) return {};
        for (;;) {
            uint8_t a = raise_critical_error(*m, r);
            actions.push_back(a);
            if (a != 1) return error(32);
        }
    };
    m->queue_keys("Rf");
    regs r = dos(0x3D00, "D:\\X.TXT");
    EXPECT_TRUE(failed_with(r, 32));
    EXPECT_EQ(actions, (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(text_asked, 2);
    EXPECT_EQ(m->output(), "Sharing Violation: D:\\X.TXT\nAbort, Retry, Fail?R\n"
                           "Sharing Violation: D:\\X.TXT\nAbort, Retry, Fail?F\n");

    // Abort in a program ends the program; DOS then tells the redirector that it ended.
    rec.calls.clear();
    m->queue_keys("a");
    m->exec_image(open_and_exit(), "C:\\OPEN.COM", "");
    EXPECT_EQ(m->dos().last_exit_how(), 2); // ended by a critical error
    EXPECT_EQ(rec.functions(), (std::vector<uint8_t>{0x16, 0x1D}));
    EXPECT_EQ(rec.sft_r16(rec.calls[0], SF_REFS), 0); // the entry of the open is free again
    EXPECT_EQ(m->dos().dta() >> 16, SHELL_PSP);
}

} // namespace
