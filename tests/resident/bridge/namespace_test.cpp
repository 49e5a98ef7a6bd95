// Directories, delete and rename (with wildcards), attributes, disk information and the end of
// a process, end to end.
#include "tests/support/redirector.h"

#include <sys/xattr.h>

#include <filesystem>
#include <set>

#include "resident/bridge/bridge.h"
#include "resident/servif/servif.h"

namespace files_test {
namespace {

using vpc::regs;
namespace fs = std::filesystem;

using Namespace = redirector_test;

regs with_ax(uint16_t ax) {
    regs r{};
    r.ax = ax;
    return r;
}

TEST_P(Namespace, Directories) {
    name1("H:\\NEWDIR");
    regs r = call(0x03, with_ax(0x1103));
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(r.ax, 0x1103) << "make directory leaves AX as DOS passed it";
    EXPECT_TRUE(fs::is_directory(host("NEWDIR")));
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_MKDIR}));
    EXPECT_EQ(log[0].p1, 0x3Fu);
    EXPECT_TRUE(carry(call(0x03))) << "it exists now";

    r = call(0x05);
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.ax, 0);
    name1("H:\\NODIR");
    r = call(0x05);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 3);
    r = call(0x01);
    EXPECT_TRUE(carry(r));
    EXPECT_NE(r.ax, 0);

    name1("H:\\NEWDIR");
    set_trace(true);
    size_t at = mark();
    r = call(0x01);
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.ax, 0);
    EXPECT_FALSE(fs::exists(host("NEWDIR")));
    r = call(0x05);
    EXPECT_EQ(output_since(at), "####CHKDIR failed '\\NEWDIR' 0x3\n");
}

TEST_P(Namespace, DeleteWithAWildcardRemovesEachFileFound) {
    for (const char* n : {"ONE.TXT", "TWO.TXT", "SIX.TXT", "KEEP.DOC"}) put_file(std::string("D/") + n, n);
    name1("H:\\D\\????????.TXT");
    regs r = call(0x13);
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_FFIRST, SRV_UNLINK, SRV_FNEXT, SRV_UNLINK, SRV_FNEXT,
                                              SRV_UNLINK, SRV_FNEXT}));
    EXPECT_EQ(log[0].p1, 0x20u);
    std::set<std::string> unlinked;
    for (const request& rq : of(SRV_UNLINK)) unlinked.insert(rq.path());
    EXPECT_EQ(unlinked, (std::set<std::string>{"\\D\\ONE.TXT", "\\D\\TWO.TXT", "\\D\\SIX.TXT"}));
    EXPECT_TRUE(fs::exists(host("D/KEEP.DOC")));
    EXPECT_FALSE(fs::exists(host("D/ONE.TXT")));

    // Nothing matches: the first search's error.
    r = call(0x13);
    EXPECT_TRUE(carry(r));
    EXPECT_TRUE(r.ax == 18 || r.ax == 2) << r.ax;

    // A plain name of a handle delete (AH=41h, which takes hidden and system files): one request.
    clear_log();
    set_call_ax(0x4100);
    name1("H:\\D\\KEEP.DOC");
    EXPECT_FALSE(carry(call(0x13)));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_UNLINK}));
    EXPECT_TRUE(carry(call(0x13)));
}

// An FCB delete (AH=13h) takes the files whose hidden and system bits its search attribute has,
// by name and by wildcard; a handle delete (41h) takes them all, whatever the attribute says. A
// name's blanks before its extension and at its end (an FCB's padding) are no part of it.
TEST_P(Namespace, ADeleteTakesTheFilesItsSearchAttributeNames) {
    struct step {
        uint16_t call_ax;
        uint8_t srch_attr;
        const char* name;
        uint16_t error; // 0: deleted
        const char* left;
    } steps[] = {
        {0x1300, 0x00, "H:\\F\\H.TXT", 2, "HNS"},
        {0x1300, 0x04, "H:\\F\\H.TXT", 2, "HNS"},
        {0x1300, 0x00, "H:\\F\\????????.TXT", 0, "HS"},
        {0x1300, 0x02, "H:\\F\\H       .TXT", 0, "S"},
        {0x1300, 0x00, "H:\\F\\S.TXT", 2, "S"},
        {0x4100, 0x00, "H:\\F\\S.TXT", 0, ""},
    };
    put_file("F/H.TXT", "h");
    put_file("F/N.TXT", "n");
    put_file("F/S.TXT", "s");
    ASSERT_EQ(::setxattr(host("F/H.TXT").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
    ASSERT_EQ(::setxattr(host("F/S.TXT").c_str(), "user.DOSATTRIB", "0x24", 4, 0), 0);
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        set_call_ax(s.call_ax);
        m->wr8(vpc::DOS_SEG, vpc::DOS_SRCH_ATTR, s.srch_attr);
        name1(s.name);
        regs r = call(0x13);
        EXPECT_EQ(carry(r) ? r.ax : 0, s.error);
        std::string left;
        for (const char* n : {"H", "N", "S"})
            if (fs::exists(host(std::string("F/") + n + ".TXT"))) left += n;
        EXPECT_EQ(left, s.left);
    }
}

TEST_P(Namespace, AWildcardDeleteStopsAtTheFirstRefusal) {
    for (const char* n : {"A.TMP", "B.TMP", "C.TMP"}) put_file(std::string("W/") + n, n);
    int unlinks = 0;
    script = [&](const request& rq) -> std::optional<reply> {
        if (rq.code == SRV_UNLINK && ++unlinks == 2) return reply::error(5);
        return std::nullopt;
    };
    name1("H:\\W\\????????.TMP");
    regs r = call(0x13);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 5);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_FFIRST, SRV_UNLINK, SRV_FNEXT, SRV_UNLINK}));
    int left = 0;
    for (auto& e : fs::directory_iterator(host("W"))) left += e.is_regular_file();
    EXPECT_EQ(left, 2);
}

TEST_P(Namespace, RenameWithWildcards) {
    for (const char* n : {"A.TXT", "BB.TXT", "CCC.TXT", "KEEP.DOC"}) put_file(std::string("DIR/") + n, n);
    name1("H:\\DIR\\????????.TXT");
    name2("H:\\DIR\\????????.BAK");
    regs r = call(0x11);
    ASSERT_FALSE(carry(r)) << r.ax;
    std::vector<request> renames = of(SRV_RENAME);
    ASSERT_EQ(renames.size(), 3u);
    for (const request& rq : renames) {
        std::string from = rq.path(), to = rq.path2();
        EXPECT_EQ(to, from.substr(0, from.size() - 3) + "BAK") << from;
    }
    EXPECT_EQ(file("DIR/A.BAK"), "A.TXT");
    EXPECT_EQ(file("DIR/BB.BAK"), "BB.TXT");
    EXPECT_EQ(file("DIR/CCC.BAK"), "CCC.TXT");
    EXPECT_EQ(file("DIR/KEEP.DOC"), "KEEP.DOC");
    EXPECT_FALSE(fs::exists(host("DIR/A.TXT")));

    // Only the new name has a wildcard: the old name is searched for all the same.
    clear_log();
    name1("H:\\DIR\\KEEP.DOC");
    name2("H:\\DIR\\????????.OLD");
    r = call(0x11);
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_FFIRST, SRV_RENAME, SRV_FNEXT}));
    EXPECT_EQ(log[0].p1, 0u);
    EXPECT_TRUE(fs::exists(host("DIR/KEEP.OLD")));

    // Plain names: one request; a missing file is the host's error.
    clear_log();
    name1("H:\\DIR\\KEEP.OLD");
    name2("H:\\DIR\\KEPT.DOC");
    EXPECT_FALSE(carry(call(0x11)));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_RENAME}));
    EXPECT_EQ(log[0].path(), "\\DIR\\KEEP.OLD");
    EXPECT_EQ(log[0].path2(), "\\DIR\\KEPT.DOC");
    r = call(0x11);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 2);
}

// Putting a found name in place of the pattern must not make a path that would be cut: the
// cut path could name some other file.
TEST_P(Namespace, AFoundNameThatWouldNotFitIsRefused) {
    std::string prefix = "/" + std::string(64, 'q');
    ASSERT_TRUE(map_drive("h:" + prefix));
    put_file(prefix.substr(1) + "/DIR/LONGNAME.TXT", "x");
    name1("H:\\DIR\\*.TXT"); // 65 + 10 = 75 fits, 65 + 5 + 12 does not
    regs r = call(0x13);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 3);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_FFIRST}));
    clear_log();
    name2("H:\\DIR\\*.BAK");
    r = call(0x11);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 3);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_FFIRST}));
    EXPECT_TRUE(fs::exists(host(prefix.substr(1) + "/DIR/LONGNAME.TXT")));
    // And a second name that would be cut on its own.
    clear_log();
    name1("H:\\DIR\\LONGNAME.TXT");
    name2("H:\\DIR\\LONGNAME.TXT.NEW");
    r = call(0x11);
    EXPECT_EQ(r.ax, 3);
    EXPECT_TRUE(log.empty());
}

TEST_P(Namespace, FileInformation) {
    put_file("SUB/BIG.DAT", std::string(70000, 'z'));
    name1("H:\\SUB\\BIG.DAT");
    regs r = call(0x0F);
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(r.ax, 0x20);
    EXPECT_EQ(r.bx, 1);
    EXPECT_EQ(r.di, 4464);
    EXPECT_NE(r.dx, 0);
    name1("H:\\SUB\\");
    clear_log();
    r = call(0x0F);
    ASSERT_FALSE(carry(r)) << r.ax;
    EXPECT_EQ(log[0].path(), "\\SUB");
    EXPECT_EQ(r.ax & 0x10, 0x10);
    name1("H:\\");
    clear_log();
    r = call(0x0F);
    EXPECT_EQ(log[0].path(), "\\");
    name1("H:\\SUB\\NONE");
    r = call(0x0F);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 2);
}

TEST_P(Namespace, ReadOnlyAttributeMakesWritesFail) {
    put_file("P.TXT", "protect me");
    name1("H:\\P.TXT");
    regs r = call(0x0E, {}, {0x0021});
    ASSERT_FALSE(carry(r)) << r.ax;
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_CHMOD}));
    EXPECT_EQ(log[0].p1, 0x2Au | SRV_CHMOD_ATTR | 0x21u << 16) << "srv_mode, and the whole attribute byte";
    EXPECT_EQ(call(0x0F).ax & 0x01, 0x01);
    new_sft(0x0002);
    name1("H:\\P.TXT");
    r = call(0x16);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 5);
    uint16_t sft = open("H:\\P.TXT", 0x0040);
    r = write(sft, "x");
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 5);
    EXPECT_EQ(file("P.TXT"), "protect me");

    clear_log();
    name1("H:\\P.TXT");
    r = call(0x0E, {}, {0x0020});
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(log[0].p1, 0x3Fu | SRV_CHMOD_ATTR | 0x20u << 16);
    sft = open("H:\\P.TXT", 0x0042);
    EXPECT_FALSE(carry(write(sft, "X")));
    EXPECT_EQ(file("P.TXT"), "Xrotect me");

    // Whatever the host's own reason, a refusal is "access denied".
    name1("H:\\NOFILE.TXT");
    r = call(0x0E, {}, {0x0020});
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 5);
}

TEST_P(Namespace, DiskInformation) {
    // ES:DI: the drive's entry in DOS's drive table, which begins with its current path.
    m->write_asciiz(TEST_SEG, 0xFD00, "H:\\");
    regs in{};
    in.es = TEST_SEG;
    in.di = 0xFD00;
    regs r = call(0x0C, in);
    ASSERT_FALSE(carry(r)) << r.ax;
    ASSERT_EQ(codes(), (std::vector<uint32_t>{SRV_DISKINFO}));
    EXPECT_EQ(log[0].path(), "\\");
    EXPECT_EQ(r.ax & 0xFF00, 0xF800);
    EXPECT_NE(r.ax & 0xFF, 0);
    EXPECT_EQ(r.cx, 512);
    EXPECT_NE(r.bx, 0);
    EXPECT_LE(r.dx, r.bx);

    // A host that does not answer: the transport's complaint and a key wait, then FFFFh.
    script = [](const request&) -> std::optional<reply> { return reply::none(); };
    m->queue_keys("x");
    size_t at = mark();
    r = call(0x0C, in);
    EXPECT_TRUE(carry(r));
    EXPECT_EQ(r.ax, 0xFFFF);
    EXPECT_NE(output_since(at).find("Fileserver timeout"), std::string::npos) << output_since(at);
}

TEST_P(Namespace, TheEndOfAProcessClosesItsFcbFiles) {
    put_file("P1.DAT", "1");
    put_file("P2.DAT", "2");
    put_file("Q.DAT", "q");
    set_pid(0x3000);
    open("H:\\P1.DAT", 0x8002, 20);
    open("H:\\P2.DAT", 0x8002, 21);
    set_pid(0x3100);
    uint16_t q = open("H:\\Q.DAT", 0x8002, 22);

    // A process without FCB files: nothing happens, and DOS's own handler sees the call.
    set_pid(0x3333);
    m->clear_int2f_calls();
    clear_log();
    regs r = call(0x1D);
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(m->int2f_calls().size(), 1u);
    EXPECT_EQ(m->int2f_calls()[0].ax, 0x111D);

    set_pid(0x3000);
    set_trace(true);
    size_t at = mark();
    r = call(0x1D);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{SRV_CLOSE, SRV_CLOSE}));
    EXPECT_EQ(output_since(at), "###PID 3000 died\n###Eulogy close \\P1.DAT\n###Eulogy close \\P2.DAT\n");
    EXPECT_EQ(m->int2f_calls().size(), 2u);

    // The other process's file goes on working.
    set_pid(0x3100);
    clear_log();
    r = read(q, 1);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(dta_bytes(1), "q");
}

FILES_BOTH_BUILDS(Namespace);

} // namespace
} // namespace files_test
