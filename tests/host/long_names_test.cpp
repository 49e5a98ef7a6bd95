// Long file names as the guest's long-name functions will drive them: the long forms of the path
// requests, long searches, path conversions, file information and times; and that a file's long
// and DOS names always lead to the same file.
#include "tests/host/host_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/dos_fields.h"
#include "host/errors.h"
#include "host/names.h"
#include "host/tree.h"

using namespace hostfs_test;
using namespace hostfs;

namespace {

std::string names_of(const std::vector<long_found>& v, bool dos = false) {
    std::string s;
    for (const auto& f : v) s += (s.empty() ? "" : "|") + (dos ? f.dos : f.lng);
    return s;
}

} // namespace

class LongNames : public host_fixture {
protected:
    std::string read_all(const std::string& path, bool long_path = true) {
        wire_reply o = long_path ? g->long_req(SRV_OPEN, path, 0) : g->open(path, 0);
        if (!o.ok()) return "error " + std::to_string(o.err());
        std::string s = g->read(o.id(), 4096).text();
        g->close(o.id());
        return s;
    }
    std::string make(const std::string& path, const std::string& content) {
        wire_reply c = g->long_req(SRV_CREATE, path, 0, SRV_MODE_WRITABLE);
        if (!c.ok()) return "error " + std::to_string(c.err());
        g->write(c.id(), content);
        g->close(c.id());
        return "created " + std::to_string(c.p2);
    }
};

// The guest probes with the long CHKDIR of the root; a code with SRV_LONG that has no long form
// is unknown, as every new code is to a host without long names.
TEST_F(LongNames, ProbeAndUnknownForms) {
    start();
    EXPECT_TRUE(g->long_req(SRV_CHKDIR, "\\").ok());
    for (std::uint32_t code :
         {SRV_FFIRST, SRV_FNEXT, SRV_READ, SRV_DISKINFO, SRV_LFFIRST, std::uint32_t(0), std::uint32_t(64)})
        EXPECT_EQ(g->call(code | SRV_LONG, 0, 0, "\\", 2).err(), DOS_EINVFN) << code;
}

// A long name is made exactly as sent, crosses in the guest's code page, and its DOS name (the
// one SRV_FFIRST lists) reaches the same file; a second long create replaces it.
TEST_F(LongNames, MadeAsSentAndReachedByBothNames) {
    struct {
        codepage cp;
        std::string guest; // the long name in the code page
        const char* host;  // as it must appear on the host
    } cases[] = {
        {codepage::cp437,
         "M\x81ller Stra\xe1"
         "e.text",
         "M\u00fcller Stra\u00dfe.text"},
        {codepage::cp850, "\x9drsted and Sons.Report.txt", "\u00d8rsted and Sons.Report.txt"},
        {codepage::cp437, "  lead and trail  ", "  lead and trail  "},
        {codepage::cp437, "MixedCase.TXT", "MixedCase.TXT"},
    };
    for (const auto& c : cases) {
        names = c.cp;
        start();
        EXPECT_EQ(make("\\" + c.guest, "v1"), "created " + std::to_string(SRV_CREATED)) << c.host;
        EXPECT_EQ(make("\\" + c.guest, "v2"), "created " + std::to_string(SRV_REPLACED)) << c.host;
        EXPECT_EQ(get(root / c.host), "v2") << c.host;
        std::vector<long_found> found = g->long_list("\\*", 0);
        ASSERT_EQ(found.size(), 1u) << c.host;
        EXPECT_EQ(found[0].lng, c.guest);
        EXPECT_EQ(g->list("\\*.*", 0), std::vector<std::string>{found[0].dos}) << c.host;
        EXPECT_EQ(read_all("\\" + found[0].dos, false), "v2") << "the alias, short request";
        EXPECT_EQ(read_all("\\" + found[0].dos), "v2") << "the alias, long request";
        EXPECT_EQ(read_all("\\" + dos_upper(c.guest, c.cp)), "v2") << "the long name in another case";
        ASSERT_TRUE(g->long_req(SRV_UNLINK, "\\" + c.guest).ok()) << c.host;
        EXPECT_TRUE(fs::is_empty(root));
    }
}

// Names DOS cannot hold are refused (error 3) and make nothing; the limits count the guest's
// bytes, and a name whose UTF-8 the host cannot hold is refused as the host refuses it.
TEST_F(LongNames, NamesDosCannotHoldAreRefused) {
    start();
    std::string longest(255, 'n'), too_long(256, 'n');
    const std::string bad[] = {"a*b",
                               "a?b",
                               "a:b",
                               "a\"b",
                               "a<b",
                               "a>b",
                               "a|b",
                               "a\x01"
                               "b",
                               "a\x7f"
                               "b",
                               too_long};
    for (const std::string& name : bad) {
        EXPECT_EQ(g->long_req(SRV_CREATE, "\\" + name, 0, SRV_MODE_WRITABLE).err(), DOS_ENOPATH) << name;
        EXPECT_EQ(g->long_req(SRV_MKDIR, "\\" + name, SRV_MODE_WRITABLE).err(), DOS_ENOPATH) << name;
        EXPECT_EQ(g->long_req(SRV_STAT, "\\" + name).err(), DOS_ENOPATH) << name;
    }
    // 200 times é: a name DOS can hold, but 400 bytes of UTF-8, more than the host's 255.
    std::string accents(200, '\x82');
    EXPECT_EQ(g->long_req(SRV_STAT, "\\" + accents).err(), DOS_ENOENT);
    EXPECT_EQ(g->long_req(SRV_CREATE, "\\" + accents, 0, SRV_MODE_WRITABLE).err(), DOS_ENOPATH);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(make("\\" + longest, "x"), "created 2");
    EXPECT_TRUE(fs::exists(root / longest));
    // A long path of the drive's prefix (80) and 260 bytes at most.
    std::string deep;
    while (deep.size() < 300) deep += "\\" + std::string(50, 'd');
    EXPECT_EQ(g->long_req(SRV_CHKDIR, deep + deep).err(), DOS_ENOPATH);
}

// Lookups: the exact host name, the DOS name, the long name, the last two without regard to case;
// entries whose host name has no long name (characters DOS or the code page cannot hold) are
// shown, and reached, by their DOS name.
TEST_F(LongNames, LookupAndNamesWithoutALongForm) {
    put(root / "Annual Report.doc", "report");
    put(root / "a:b?c", "colon");
    put(root / "\u00d8rsted.txt", "o-slash"); // no Ø in 437
    put(root / "README.TXT", "upper");
    put(root / "readme.txt", "lower");
    start();
    std::vector<long_found> all = g->long_list("\\*", 0);
    ASSERT_EQ(all.size(), 5u);
    for (const long_found& f : all) {
        EXPECT_EQ(read_all("\\" + f.lng), read_all("\\" + f.dos, false)) << f.lng;
        EXPECT_EQ(read_all("\\" + f.lng).rfind("error", 0), std::string::npos) << f.lng;
    }
    std::string alias_colon = dos_alias("a:b?c", 0), alias_o = dos_alias("\u00d8rsted.txt", 0);
    EXPECT_EQ(names_of(all), "Annual Report.doc|README.TXT|" + alias_colon + "|readme.txt|" + alias_o);
    EXPECT_EQ(read_all("\\annual REPORT.DOC"), "report");
    EXPECT_EQ(read_all("\\readme.txt"), "lower");
    EXPECT_EQ(read_all("\\ReadMe.Txt"), "upper"); // no exact match: the DOS name README.TXT
    EXPECT_EQ(read_all("\\" + alias_colon), "colon");
    EXPECT_EQ(read_all("\\" + alias_o), "o-slash");
}

TEST_F(LongNames, DirectoriesRenameAttributesAndStat) {
    start();
    ASSERT_TRUE(g->long_req(SRV_MKDIR, "\\My Documents", SRV_MODE_WRITABLE).ok());
    EXPECT_EQ(g->long_req(SRV_MKDIR, "\\my documents", SRV_MODE_WRITABLE).err(), DOS_EACCES);
    EXPECT_TRUE(fs::is_directory(root / "My Documents"));
    EXPECT_TRUE(g->long_req(SRV_CHKDIR, "\\my documents").ok());
    EXPECT_EQ(make("\\My Documents\\first letter.txt", "dear"), "created 2");
    ASSERT_TRUE(
        g->long_rename("\\My Documents\\first letter.txt", "\\My Documents\\Letter to Anna.txt").ok());
    EXPECT_EQ(get(root / "My Documents" / "Letter to Anna.txt"), "dear");
    // Another case of the same long name renames the host entry; the same spelling does nothing.
    ASSERT_TRUE(
        g->long_rename("\\my documents\\letter to anna.txt", "\\My Documents\\LETTER to Anna.txt").ok());
    EXPECT_TRUE(fs::exists(root / "My Documents" / "LETTER to Anna.txt"));
    EXPECT_FALSE(fs::exists(root / "My Documents" / "Letter to Anna.txt"));
    EXPECT_TRUE(
        g->long_rename("\\My Documents\\LETTER to Anna.txt", "\\My Documents\\LETTER to Anna.txt").ok());
    EXPECT_EQ(make("\\other.txt", "o"), "created 2");
    EXPECT_EQ(g->long_rename("\\other.txt", "\\my documents\\letter TO anna.txt").err(), DOS_EACCES);
    // Attributes and the stat record, by the long name.
    ASSERT_TRUE(g->long_req(SRV_CHMOD, "\\My Documents\\LETTER to Anna.txt", SRV_MODE_READONLY).ok());
    wire_reply st = g->long_req(SRV_STAT, "\\my documents\\letter to anna.txt");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.data[1] & DOS_ATTR_READONLY, DOS_ATTR_READONLY);
    EXPECT_EQ(get32(&st.data[8]), 4u);
    EXPECT_EQ(g->long_req(SRV_UNLINK, "\\My Documents\\LETTER to Anna.txt").err(), DOS_EACCES);
    ASSERT_TRUE(g->long_req(SRV_CHMOD, "\\My Documents\\LETTER to Anna.txt", SRV_MODE_WRITABLE).ok());
    EXPECT_EQ(g->long_req(SRV_RMDIR, "\\My Documents").err(), DOS_EACCES);
    ASSERT_TRUE(g->long_req(SRV_UNLINK, "\\My Documents\\LETTER to Anna.txt").ok());
    ASSERT_TRUE(g->long_req(SRV_RMDIR, "\\my documents").ok());
    EXPECT_FALSE(fs::exists(root / "My Documents"));
}

class LongSearch : public LongNames {
protected:
    void SetUp() override {
        LongNames::SetUp();
        fs::path d = root / "dir";
        fs::create_directories(d / "Sub Folder");
        put(d / "A.TXT", "a");
        put(d / "Budget 2026.xlsx", "budget");
        put(d / "notes.txt", "nn");
        put(d / "README", "r");
        put(d / "readme.md", "md");
        put(d / ".profile", "p");
    }
};

TEST_F(LongSearch, PatternsAndAttributes) {
    start();
    std::string hidden = dos_alias(".profile", 0);
    struct {
        const char* pattern;
        std::uint8_t allowed, required;
        const char* names;
    } cases[] = {
        {"*", 0, 0, "A.TXT|Budget 2026.xlsx|README|notes.txt|readme.md"},
        {"*.*", 0, 0, "A.TXT|Budget 2026.xlsx|README|notes.txt|readme.md"},
        {"*.txt", 0, 0, "A.TXT|notes.txt"},
        {"readme.*", 0, 0, "README|readme.md"},
        {"b*", 0, 0, "Budget 2026.xlsx"},
        {"*2026*", 0, 0, "Budget 2026.xlsx"},
        {"BUDG~*", 0, 0, "Budget 2026.xlsx"}, // by its DOS name
        {"?.TXT", 0, 0, "A.TXT"},
        {"????????.???", 0, 0, "A.TXT|Budget 2026.xlsx|README|notes.txt|readme.md"}, // BUDG~...XLS
        {"*", DOS_ATTR_DIR, 0, ".|..|A.TXT|Budget 2026.xlsx|README|Sub Folder|notes.txt|readme.md"},
        {"*", DOS_ATTR_DIR, DOS_ATTR_DIR, ".|..|Sub Folder"},
        {"sub*", DOS_ATTR_DIR, 0, "Sub Folder"},
        {"*", DOS_ATTR_HIDDEN, DOS_ATTR_HIDDEN, ".profile"},
    };
    for (const auto& c : cases) {
        wire_reply r = g->lffirst(std::string("\\DIR\\") + c.pattern, c.allowed, c.required);
        std::vector<long_found> all;
        std::uint16_t h = r.id();
        while (r.ok()) {
            for (const auto& f : decode_long_found(r.data)) all.push_back(f);
            r = g->lfnext(h);
        }
        EXPECT_EQ(names_of(all), c.names) << c.pattern;
        EXPECT_EQ(r.err(), DOS_ENMFILE) << c.pattern;
        EXPECT_TRUE(g->lfclose(h).ok()) << c.pattern;
    }
    EXPECT_EQ(g->long_list("\\dir\\*", DOS_ATTR_HIDDEN)[0].dos, hidden);
    EXPECT_EQ(g->lffirst("\\DIR\\none*", 0).err(), DOS_ENMFILE);
    EXPECT_EQ(g->lffirst("\\nodir\\*", 0).err(), DOS_ENOPATH);
    EXPECT_EQ(g->lffirst("\\DIR\\a|b*", 0).err(), DOS_ENOPATH);
    EXPECT_EQ(g->lffirst("\\????????.???", DOS_ATTR_VOLUME).ok(), true);
}

// The DOS names a long search gives are those of the short search, entry for entry.
TEST_F(LongSearch, DosNamesAgreeWithTheShortSearch) {
    for (int i = 0; i < 30; ++i)
        put(root / "dir" / ("Long entry number " + std::to_string(i) + ".text"), "x");
    start();
    std::vector<long_found> all = g->long_list("\\dir\\*", DOS_ATTR_DIR | DOS_ATTR_HIDDEN);
    std::vector<std::string> shorts = g->list("\\DIR\\*.*", DOS_ATTR_DIR | DOS_ATTR_HIDDEN), dos;
    for (const auto& f : all) dos.push_back(f.dos);
    EXPECT_EQ(dos, shorts);
    EXPECT_EQ(all.size(), 30u + 9u);
}

TEST_F(LongSearch, RecordsTimesBatchesAndHandles) {
    fs::path f = root / "dir" / "Budget 2026.xlsx";
    timespec ts[2] = {{1'700'000'000, 0}, {1'650'000'000, 500'000'000}}; // access, write
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
    start();
    wire_reply r = g->lffirst("\\dir\\budget*", 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.p2, 1u);
    std::vector<long_found> one = decode_long_found(r.data);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(r.data.size(), 0x34 + one[0].lng.size() + 1);
    EXPECT_EQ(one[0].attr, DOS_ATTR_ARCHIVE);
    EXPECT_EQ(one[0].size, 6u);
    EXPECT_EQ(one[0].written, file_time(ts[1]));
    EXPECT_EQ(one[0].accessed, file_time(ts[0]));
    EXPECT_EQ(file_time(ts[1]), (1'650'000'000ull + 11'644'473'600ull) * 10'000'000ull + 5'000'000ull);
    EXPECT_EQ(g->lfnext(r.id()).err(), DOS_ENMFILE);
    EXPECT_EQ(g->lfnext(r.id()).err(), DOS_ENMFILE) << "an ended search stays until its close";
    ASSERT_TRUE(g->lfclose(r.id()).ok());
    EXPECT_EQ(g->lfnext(r.id()).err(), DOS_EBADF);
    EXPECT_EQ(g->lfclose(r.id()).err(), DOS_EBADF);
    // DOS date and time instead of file times.
    r = g->lffirst("\\dir\\budget*", 0, 0, SRV_LF_DOSTIME);
    ASSERT_TRUE(r.ok());
    dos_stamp w = dos_stamp_from_time(ts[1].tv_sec);
    EXPECT_EQ(decode_long_found(r.data)[0].written, w.time | std::uint32_t(w.date) << 16);
    g->lfclose(r.id());
    // Several records a reply, as many as asked for.
    r = g->lffirst("\\dir\\*", DOS_ATTR_DIR, 0, 3 << 8);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.p2, 3u);
    EXPECT_EQ(names_of(decode_long_found(r.data)), ".|..|A.TXT");
    r = g->lfnext(r.id(), 100 << 8);
    EXPECT_EQ(r.p2, 5u);
    EXPECT_EQ(names_of(decode_long_found(r.data)), "Budget 2026.xlsx|README|Sub Folder|notes.txt|readme.md");
}

// The matches are listed once at the start: deleting what a search finds skips nothing.
TEST_F(LongSearch, DeletingWhatItFinds) {
    start();
    wire_reply r = g->lffirst("\\dir\\*", 0);
    std::uint16_t h = r.id();
    int n = 0;
    while (r.ok()) {
        ASSERT_TRUE(g->long_req(SRV_UNLINK, "\\dir\\" + decode_long_found(r.data)[0].lng).ok());
        ++n;
        r = g->lfnext(h);
    }
    EXPECT_EQ(n, 5);
    EXPECT_EQ(g->long_list("\\dir\\*", DOS_ATTR_HIDDEN | DOS_ATTR_DIR).size(),
              4u); // . .. .profile Sub Folder
}

TEST_F(LongSearch, WildcardDelete) {
    fs::path ro = root / "dir" / "notes.txt";
    ::chmod(ro.c_str(), 0444);
    put(root / "dir" / "other.txt", "o");
    start();
    EXPECT_EQ(g->long_req(SRV_UNLINK, "\\dir\\*.txt", SRV_UNLINK_MATCH, 0).err(), DOS_EACCES);
    EXPECT_FALSE(fs::exists(root / "dir" / "A.TXT"));
    EXPECT_FALSE(fs::exists(root / "dir" / "other.txt"));
    EXPECT_TRUE(fs::exists(ro)) << "read-only: kept";
    EXPECT_EQ(g->long_req(SRV_UNLINK, "\\dir\\*.none", SRV_UNLINK_MATCH, 0).err(), DOS_ENOENT);
    // Hidden files only when the attributes allow them; directories never.
    EXPECT_EQ(g->long_req(SRV_UNLINK, "\\dir\\.pro*", SRV_UNLINK_MATCH, 0).err(), DOS_ENOENT);
    EXPECT_TRUE(g->long_req(SRV_UNLINK, "\\dir\\.pro*", SRV_UNLINK_MATCH, DOS_ATTR_HIDDEN).ok());
    EXPECT_FALSE(fs::exists(root / "dir" / ".profile"));
    EXPECT_EQ(g->long_req(SRV_UNLINK, "\\dir\\sub*", SRV_UNLINK_MATCH, DOS_ATTR_DIR).err(), DOS_ENOENT);
    EXPECT_TRUE(fs::exists(root / "dir" / "Sub Folder"));
    EXPECT_EQ(g->long_req(SRV_UNLINK, "\\dir\\*.txt").err(), DOS_ENOPATH) << "no pattern without the flag";
}

TEST_F(LongSearch, PathConversions) {
    start();
    std::string budget = g->long_list("\\dir\\budget*", 0).at(0).dos,
                sub = g->long_list("\\dir\\sub*", 0x10).at(0).dos;
    struct {
        std::string path;
        std::uint32_t form, prefix;
        std::string out; // "" = the error below
        std::uint32_t err;
    } cases[] = {
        {"\\dir\\.\\Sub Folder\\..\\budget 2026.XLSX", SRV_LPATH_FULL, 0, "\\DIR\\BUDGET 2026.XLSX", 0},
        {"\\dir\\missing\\file name", SRV_LPATH_FULL, 0, "\\DIR\\MISSING\\FILE NAME", 0},
        {"\\dir\\budget 2026.xlsx", SRV_LPATH_SHORT, 0, "\\DIR\\" + budget, 0},
        {"\\DIR\\" + sub, SRV_LPATH_LONG, 0, "\\dir\\Sub Folder", 0},
        {"\\dir\\sub folder\\..\\BUDGET 2026.xlsx", SRV_LPATH_LONG, 0, "\\dir\\Budget 2026.xlsx", 0},
        {"\\dir\\Budget 2026.xlsx", SRV_LPATH_LONG, 4, "\\Budget 2026.xlsx", 0}, // the prefix "\dir"
        {"\\dir\\Budget 2026.xlsx", SRV_LPATH_ALIAS, 4, budget, 0},
        {"\\dir\\Yet Another Name.text", SRV_LPATH_ALIAS, 4, dos_alias("Yet Another Name.text", 0), 0},
        {"\\dir\\new.txt", SRV_LPATH_ALIAS, 4, "NEW.TXT", 0},
        {"\\dir", SRV_LPATH_LONG, 4, "\\", 0},
        {"\\dir\\..\\x", SRV_LPATH_FULL, 4, "", DOS_ENOPATH}, // ".." above the drive's root
        {"\\dir\\..\\dir\\x", SRV_LPATH_LONG, 4, "", DOS_ENOPATH},
        {"\\dir\\missing.txt", SRV_LPATH_LONG, 0, "", DOS_ENOENT},
        {"\\dir\\missing\\x", SRV_LPATH_SHORT, 0, "", DOS_ENOPATH},
        {"\\dir\\a*b", SRV_LPATH_FULL, 0, "", DOS_ENOPATH},
        {"\\dir", SRV_LPATH_LONG, 9, "", DOS_EDATA},
        {"\\dir", 4, 0, "", DOS_EINVFN},
    };
    for (const auto& c : cases) {
        wire_reply r = g->lpath(c.path, c.form, c.prefix);
        if (c.out.empty()) {
            EXPECT_EQ(r.err(), c.err) << c.path << " form " << c.form;
        } else {
            ASSERT_TRUE(r.ok()) << c.path << " form " << c.form << " error " << r.err();
            EXPECT_EQ(r.text(), c.out + '\0') << c.path << " form " << c.form;
        }
    }
    // A name the alias form gives to a new file is the one it gets.
    std::string predicted = g->lpath("\\dir\\Yet Another Name.text", SRV_LPATH_ALIAS).text();
    EXPECT_EQ(make("\\dir\\Yet Another Name.text", "y"), "created 2");
    EXPECT_EQ(g->long_list("\\dir\\yet*", 0).at(0).dos + '\0', predicted);
}

// File information by path and by id describe the same file alike; times are set by path.
TEST_F(LongNames, InformationAndTimes) {
    put(root / "Spread Sheet.ods", "12345");
    fs::create_hard_link(root / "Spread Sheet.ods", root / "link.ods");
    start();
    wire_reply byname = g->path_req(SRV_LINFO, "\\spread sheet.ods");
    ASSERT_TRUE(byname.ok());
    ASSERT_EQ(byname.data.size(), 64u);
    wire_reply o = g->long_req(SRV_OPEN, "\\Spread Sheet.ods", 0);
    ASSERT_TRUE(o.ok());
    wire_reply byid = g->call(SRV_FILEINFO, o.id(), 0);
    ASSERT_TRUE(byid.ok());
    EXPECT_EQ(byid.data, byname.data);
    wire_reply other = g->path_req(SRV_LINFO, "\\link.ods");
    EXPECT_EQ(std::vector<std::uint8_t>(other.data.begin() + 0x1C, other.data.begin() + 0x34),
              std::vector<std::uint8_t>(byname.data.begin() + 0x1C, byname.data.begin() + 0x34))
        << "one file: the same volume, size, links and index";
    EXPECT_EQ(get32(&byname.data[0]), DOS_ATTR_ARCHIVE);
    EXPECT_EQ(get32(&byname.data[0x24]), 5u);
    EXPECT_EQ(get32(&byname.data[0x28]), 2u);
    EXPECT_EQ(g->call(SRV_FILEINFO, 1, 0).err(), DOS_EACCES);
    EXPECT_EQ(g->call(SRV_FILEINFO, 77, 0).err(), DOS_EBADF);
    g->close(o.id());

    // Last write and last access, set as DOS gives them and read back in both forms.
    const std::uint16_t date = (46 << 9) | (3 << 5) | 14,
                        time = (15 << 11) | (9 << 5) | 13; // 2026-03-14 15:09:26
    ASSERT_TRUE(g->lsettime("\\spread sheet.ods", SRV_TIME_WRITE, time, date).ok());
    ASSERT_TRUE(g->lsettime("\\spread sheet.ods", SRV_TIME_ACCESS, 0, date - 1).ok());
    struct stat st;
    ASSERT_EQ(::stat((root / "Spread Sheet.ods").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, time_from_dos_stamp(date, time));
    EXPECT_EQ(st.st_atime, time_from_dos_stamp(date - 1, 0));
    wire_reply info = g->path_req(SRV_LINFO, "\\Spread Sheet.ods");
    EXPECT_EQ(get16(&info.data[0x3C]), time);
    EXPECT_EQ(get16(&info.data[0x3E]), date);
    EXPECT_EQ(get16(&info.data[0x3A]), date - 1);
    EXPECT_EQ(get32(&info.data[0x14]) | std::uint64_t(get32(&info.data[0x18])) << 32, file_time(st.st_mtim));
    // The creation time cannot be set on the host: only the one it shows is accepted.
    std::uint16_t ctime = get16(&info.data[0x34]), cdate = get16(&info.data[0x36]),
                  chund = get16(&info.data[0x38]);
    EXPECT_LT(chund, 200);
    EXPECT_TRUE(g->lsettime("\\Spread Sheet.ods", SRV_TIME_CREATION, ctime, cdate, chund).ok());
    EXPECT_EQ(g->lsettime("\\Spread Sheet.ods", SRV_TIME_CREATION, ctime, cdate - 40, chund).err(),
              DOS_EACCES);
    EXPECT_EQ(g->lsettime("\\Spread Sheet.ods", 3, time, date).err(), DOS_EINVFN);
    EXPECT_EQ(g->lsettime("\\missing.ods", SRV_TIME_WRITE, time, date).err(), DOS_ENOENT);
    EXPECT_EQ(g->call(SRV_LSETTIME, 0, 0, "\\x", 3).err(), DOS_EDATA);
    start(true);
    EXPECT_EQ(g->lsettime("\\Spread Sheet.ods", SRV_TIME_WRITE, time, date).err(), DOS_EACCES);
    EXPECT_EQ(g->long_req(SRV_CREATE, "\\New File.txt", 0, SRV_MODE_WRITABLE).err(), DOS_EACCES);
    EXPECT_EQ(g->long_req(SRV_UNLINK, "\\*.ods", SRV_UNLINK_MATCH, 0).err(), DOS_EACCES);
}

// A reply holds as many records as fit in the window's 4096 bytes, however many are asked for.
TEST_F(LongSearch, BatchesFillTheWindow) {
    for (int i = 0; i < 200; ++i) put(root / "dir" / ("file" + std::to_string(i)), "");
    start();
    wire_reply r = g->lffirst("\\dir\\file*", 0, 0, 255 << 8);
    ASSERT_TRUE(r.ok());
    std::uint16_t h = r.id();
    std::size_t total = 0, replies = 0;
    while (r.ok()) {
        EXPECT_LE(r.data.size(), hostfs::MAXDATA);
        EXPECT_EQ(decode_long_found(r.data).size(), r.p2);
        total += r.p2;
        ++replies;
        r = g->lfnext(h, 255 << 8);
    }
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(replies, 3u); // records of 58 to 60 bytes: 68 or more a reply
}
