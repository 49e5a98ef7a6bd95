// The shell's built-in commands against a recording redirector: the layout of their output, the
// redirector calls they lead to through INT 21h, and DOS's error texts with the exit status.
#include "tests/vpc/dos_model.h"

using namespace dos_test;

namespace {

class Shell : public Model {
protected:
    // The output of one command line and its status.
    std::string run(const std::string& line, int expect_rc) {
        size_t mark = m->output().size();
        EXPECT_EQ(m->run_line(line), expect_rc) << line;
        return m->output().substr(mark);
    }
};

// A find area entry as the redirector writes it.
void found(vpc::machine& m, uint32_t area, const char* packed, uint8_t attr, uint16_t time, uint16_t date,
           uint32_t size) {
    uint16_t seg = uint16_t(area >> 16), off = uint16_t(area);
    m.wr8(seg, off, 0x80);
    m.write(seg, uint16_t(off + 0x15), packed, 11);
    m.wr8(seg, uint16_t(off + 0x20), attr);
    m.wr16(seg, uint16_t(off + 0x2B), time);
    m.wr16(seg, uint16_t(off + 0x2D), date);
    m.wr32(seg, uint16_t(off + 0x31), size);
}

TEST_F(Shell, DirListsWhatTheSearchFinds) {
    struct item {
        const char* packed;
        uint8_t attr;
        uint16_t time, date;
        uint32_t size;
    };
    const item items[] = {
        {"README  TXT", 0x20, 0x6000, 0x1C21, 1234},      // 12:00, 1 January 1994
        {"SUB        ", 0x10, 0x0120, 0x2E4F, 0},         // 00:09, 15 February 2003
        {"BIG     BIN", 0x21, 0x68A0, 0x279F, 123456789}, // 13:05, 31 December 1999
    };
    size_t next = 0;
    answer = [&](const net_call& c, regs& r) -> reply {
        switch (c.fn()) {
        case 0x1B:
            if (c.srch_attr == 0x08) {
                EXPECT_EQ(c.name1, "D:\\????????.???");
                found(*m, c.dta, "MYDISK     ", 0x08, 0, 0, 0);
                return {};
            }
            EXPECT_EQ(c.srch_attr, 0x10);
            next = 0;
            [[fallthrough]];
        case 0x1C:
            if (next == std::size(items)) return error(18);
            found(*m, c.dta, items[next].packed, items[next].attr, items[next].time, items[next].date,
                  items[next].size);
            next++;
            return {};
        case 0x0C:
            r.ax = 0xF804;
            r.bx = 1000;
            r.cx = 512;
            r.dx = 300;
            return {};
        case 0x0F: return error(2); // D:X is no directory
        default: return {};
        }
    };
    EXPECT_EQ(run("DIR D:", 0), "\n"
                                " Volume in drive D is MYDISK\n"
                                " Directory of  D:\\\n"
                                "\n"
                                "README   TXT      1234   1-01-94  12:00p\n"
                                "SUB           <DIR>      2-15-03  12:09a\n"
                                "BIG      BIN 123456789  12-31-99   1:05p\n"
                                "        3 File(s)    614400 bytes free\n");
    EXPECT_EQ(rec.calls.back().r.ax, 0x110C);
    EXPECT_EQ(run("DIR D:/W", 0), "\n"
                                  " Volume in drive D is MYDISK\n"
                                  " Directory of  D:\\\n"
                                  "\n"
                                  "README   TXT    SUB             BIG      BIN\n"
                                  "        3 File(s)    614400 bytes free\n");
    // A name without extension lists NAME.*; a name that matches nothing says so.
    rec.calls.clear();
    next = std::size(items);
    answer = [&](const net_call& c, regs& r) -> reply {
        if (c.fn() == 0x1B && c.srch_attr == 0x08) return error(18);
        if (c.fn() == 0x1B) return error(18);
        if (c.fn() == 0x0F) return error(2);
        (void)r;
        return {};
    };
    EXPECT_EQ(run("DIR D:\\SUB\\X", 1), "\n"
                                        " Volume in drive D has no label\n"
                                        " Directory of  D:\\SUB\n"
                                        "\n"
                                        "File not found\n");
    EXPECT_EQ(rec.calls.back().name1, "D:\\SUB\\X.???");
}

TEST_F(Shell, CommandsReachTheRedirectorWithDosNames) {
    answer = [&](const net_call& c, regs& r) -> reply {
        if (c.fn() == 0x0F) { // get attributes: SUB is a directory
            if (c.name1 == "D:\\SUB")
                r.ax = 0x10;
            else if (c.name1 == "D:\\A.TXT")
                r.ax = 0x20;
            else
                return error(2);
        }
        if (c.fn() == 0x1B) found(*m, c.dta, "A       TXT", 0x20, 0, 0, 5);
        if (c.fn() == 0x1C) return error(18);
        return {};
    };
    struct line_case {
        const char* line;
        std::vector<uint8_t> fns;
        const char* name1;
        const char* name2;
        const char* keys;
    };
    const line_case cases[] = {
        {"DEL D:\\*.TXT", {0x13}, "D:\\????????.TXT", "", ""},
        {"ERASE d:\\sub", {0x0F, 0x13}, "D:\\SUB\\????????.???", "", "y"},
        {"REN D:\\SUB\\*.TXT *.BAK", {0x11}, "D:\\SUB\\????????.TXT", "D:\\SUB\\????????.BAK", ""},
        {"MD D:\\NEW", {0x03}, "D:\\NEW", "", ""},
        {"RD D:\\OLD", {0x01}, "D:\\OLD", "", ""},
        {"CD D:\\SUB", {0x05}, "D:\\SUB", "", ""},
        {"ATTRIB +R D:\\*.TXT", {0x1B, 0x0F, 0x0D, 0x1C}, "D:\\A.TXT", "", ""},
    };
    for (const line_case& k : cases) {
        rec.calls.clear();
        m->queue_keys(k.keys);
        m->run_line(k.line);
        EXPECT_EQ(rec.functions(), k.fns) << k.line;
        if (rec.calls.empty()) continue;
        size_t named = std::string(k.line).rfind("ATTRIB", 0) == 0 ? 2 : rec.calls.size() - 1;
        EXPECT_EQ(rec.calls[named].name1, k.name1) << k.line;
        if (*k.name2) {
            EXPECT_EQ(rec.calls[named].name2, k.name2) << k.line;
        }
    }
    EXPECT_EQ(cwd('D'), "D:\\SUB");
    // ATTRIB +R sets the read-only bit of what it found (with its other bits kept).
    EXPECT_EQ(rec.calls[2].pushed, 0x21);
    // Deleting everything in a directory asks first; N keeps the files.
    rec.calls.clear();
    m->queue_keys("xn");
    EXPECT_EQ(run("DEL D:\\SUB\\*.*", 0), "Are you sure (Y/N)?xn\n");
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Shell, DriveChangeAndCurrentDirectory) {
    EXPECT_EQ(run("D:", 0), "");
    EXPECT_EQ(m->dos().default_drive(), 3);
    EXPECT_EQ(run("CD", 0), "D:\\\n");
    set_cwd('D', "D:\\SUB");
    EXPECT_EQ(run("cd", 0), "D:\\SUB\n");
    EXPECT_EQ(run("C:", 0), "");
    EXPECT_EQ(run("CD D:", 0), "D:\\SUB\n");
    EXPECT_EQ(run("E:", 1), "Invalid drive specification\n"); // not in use
    EXPECT_EQ(run("Q:", 1), "Invalid drive specification\n"); // beyond LASTDRIVE
    EXPECT_EQ(m->dos().default_drive(), 2);
    EXPECT_EQ(m->status(), 1);
}

TEST_F(Shell, FailuresPrintDosTextsAndFail) {
    struct failure_case {
        const char* line;
        uint8_t fn;
        uint16_t code;
        const char* text;
    };
    const failure_case cases[] = {
        {"TYPE D:\\X.TXT", 0x16, 2, "File not found\n"},
        {"TYPE D:\\X.TXT", 0x16, 5, "Access denied\n"},
        {"TYPE D:\\X\\Y.TXT", 0x16, 3, "Path not found\n"},
        {"TYPE D:\\X.TXT", 0x16, 21, "Drive not ready\n"},
        {"CD D:\\NONE", 0x05, 3, "Invalid directory\n"},
        {"MD D:\\X", 0x03, 5, "Unable to create directory\n"},
        {"RD D:\\X", 0x01, 5, "Invalid path, not directory,\nor directory not empty\n"},
        {"DEL D:\\X.TXT", 0x13, 2, "File not found\n"},
        {"DEL D:\\X.TXT", 0x13, 5, "Access denied\n"},
        {"REN D:\\A.TXT B.TXT", 0x11, 5, "Duplicate file name or File not found\n"},
        {"COPY D:\\A.TXT D:\\B.TXT", 0x1B, 18, "File not found\n        0 File(s) copied\n"},
        {"ATTRIB +R D:\\A.TXT", 0x1B, 2, "File not found\n"},
    };
    for (const failure_case& k : cases) {
        answer = [&](const net_call& c, regs&) -> reply {
            if (c.fn() == k.fn) return error(k.code);
            if (c.fn() == 0x0F) return error(2);
            return {};
        };
        EXPECT_EQ(run(k.line, 1), k.text) << k.line << " " << k.code;
    }
    answer = [&](const net_call& c, regs&) -> reply {
        if (c.fn() == 0x0F) return error(2);
        if (c.fn() == 0x1B) found(*m, c.dta, "A       TXT", 0x20, 0, 0, 5);
        if (c.fn() == 0x1C) return error(18);
        return {};
    };
    EXPECT_EQ(run("COPY D:\\A.TXT D:\\", 1), "File cannot be copied onto itself\n        0 File(s) copied\n");
    EXPECT_EQ(run("DIR Q:", 1), "Invalid drive specification\n");
    EXPECT_EQ(run("TYPE", 1), "Required parameter missing\n");
    EXPECT_EQ(run("REN D:\\A.TXT E:\\B.TXT", 1), "Invalid parameter\n");
    EXPECT_EQ(run("ECHO fine", 0), "fine\n");
}

TEST_F(Shell, CdDotDotAndBackslashWithoutABlank) {
    set_cwd('D', "D:\\SUB\\INNER");
    run("D:", 0);
    EXPECT_EQ(run("CD..", 0), "");
    EXPECT_EQ(cwd('D'), "D:\\SUB");
    EXPECT_EQ(rec.calls.back().name1, "D:\\SUB");
    EXPECT_EQ(run("cd\\", 0), "");
    EXPECT_EQ(cwd('D'), "D:\\");
    EXPECT_EQ(run("CD..", 1), "Invalid directory\n"); // nothing above the root
    EXPECT_EQ(run("CDX", 1), "Bad command or file name\n");
}

TEST_F(Shell, TypeOfADeviceReadsItUntilItEnds) {
    EXPECT_EQ(run("TYPE NUL", 0), "");
    EXPECT_EQ(run("TYPE D:\\SUB\\NUL.TXT", 0), "");
    // CON: each line as typed (echoed) and then shown, up to a Ctrl-Z.
    m->queue_keys("one\rtwo\x1a\r");
    EXPECT_EQ(run("TYPE CON", 0), "one\none\ntwo\x1a\ntwo");
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Shell, AttribShowsAndChangesReadOnlyHiddenSystemAndArchive) {
    uint8_t attr = 0x27;
    answer = [&](const net_call& c, regs& r) -> reply {
        if (c.fn() == 0x0F) r.ax = attr;
        if (c.fn() == 0x1B) found(*m, c.dta, "A       TXT", attr, 0, 0, 5);
        if (c.fn() == 0x1C) return error(18);
        return {};
    };
    EXPECT_EQ(run("ATTRIB D:\\A.TXT", 0), "A  SHR     D:\\A.TXT\n");
    EXPECT_EQ(rec.calls[0].srch_attr, 0x07); // hidden and system files found too
    struct change_case {
        const char* args;
        uint8_t before;
        uint16_t pushed;
    };
    const change_case cases[] = {
        {"-R -H -S -A", 0x27, 0x00},
        {"+H +S", 0x20, 0x26},
        {"+a -r", 0x01, 0x20},
        {"+R -R", 0x20, 0x20}, // the last word counts
    };
    for (const change_case& k : cases) {
        attr = k.before;
        rec.calls.clear();
        run(std::string("ATTRIB ") + k.args + " D:\\A.TXT", 0);
        ASSERT_EQ(rec.functions(), (std::vector<uint8_t>{0x1B, 0x0F, 0x0D, 0x1C})) << k.args;
        EXPECT_EQ(rec.calls[2].pushed, k.pushed) << k.args;
    }
    EXPECT_EQ(run("ATTRIB +X D:\\A.TXT", 1), "Invalid parameter\n");
}

} // namespace
