// Directory searches as the redirector drives them: SRV_FFIRST, then SRV_FNEXT with the record
// rebuilt from DOS's search block, including the wildcard delete and rename loops.
#include "tests/host/host_test_support.h"

#include <set>
#include <sys/stat.h>

#include "host/dos_fields.h"
#include "host/errors.h"
#include "host/names.h"

using namespace hostfs_test;
using namespace hostfs;

class Search : public host_fixture {
protected:
    void SetUp() override {
        host_fixture::SetUp();
        fs::path d = root / "DIR";
        fs::create_directories(d / "sub");
        put(d / "A.TXT", "a");
        put(d / "B.TXT", "bb");
        put(d / "C.DOC", "ccc");
        put(d / "MAKEFILE", "all:");
        put(d / ".hidden", "h");
        ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0644), 0);
    }
};

TEST_F(Search, PatternsAndAttributes) {
    start();
    std::string hidden = dos_alias(".hidden", 0);
    struct {
        const char* pattern;
        std::uint8_t attr;
        std::vector<std::string> names;
    } cases[] = {
        {"\\DIR\\????????.???", 0, {"A.TXT", "B.TXT", "C.DOC", "MAKEFILE"}},
        {"\\DIR\\*.*", 0, {"A.TXT", "B.TXT", "C.DOC", "MAKEFILE"}},
        {"\\DIR\\????????.TXT", 0, {"A.TXT", "B.TXT"}},
        {"\\DIR\\*.TXT", 0x20, {"A.TXT", "B.TXT"}},
        {"\\DIR\\?.TXT", 0, {"A.TXT", "B.TXT"}},
        {"\\DIR\\B.TXT", 0, {"B.TXT"}},
        {"\\dir\\b.txt", 0, {"B.TXT"}},
        {"\\DIR\\*.", 0, {"MAKEFILE"}},
        {"\\DIR\\*", 0, {"MAKEFILE"}},
        {"\\DIR\\*.", DOS_ATTR_DIR, {".", "..", "MAKEFILE", "SUB"}}, // host names in upper case
        {"\\DIR\\*.*", DOS_ATTR_DIR, {".", "..", "A.TXT", "B.TXT", "C.DOC", "MAKEFILE", "SUB"}},
        {"\\DIR\\*.*", DOS_ATTR_HIDDEN, {hidden, "A.TXT", "B.TXT", "C.DOC", "MAKEFILE"}},
        {"\\DIR\\*.*", DOS_ATTR_SYSTEM, {"A.TXT", "B.TXT", "C.DOC", "MAKEFILE", "PIPE"}},
        {"\\DIR\\SUB\\*.*", DOS_ATTR_DIR, {".", ".."}},
        {"\\*.*", DOS_ATTR_DIR, {"DIR"}},
        {"/DIR/A.*", 0, {"A.TXT"}},
    };
    for (const auto& c : cases) {
        std::uint32_t end = 0;
        EXPECT_EQ(g->list(c.pattern, c.attr, &end), c.names) << c.pattern << " attr " << int(c.attr);
        EXPECT_EQ(end, DOS_ENMFILE) << c.pattern;
    }
    EXPECT_EQ(g->ffirst("\\DIR\\NONE.*", 0).err(), DOS_ENMFILE);
    EXPECT_EQ(g->ffirst("\\DIR\\SUB\\*.*", 0).err(), DOS_ENMFILE);
    EXPECT_EQ(g->ffirst("\\NODIR\\*.*", 0).err(), DOS_ENOPATH);
    EXPECT_EQ(g->ffirst("\\DIR\\A.TXT\\*.*", 0).err(), DOS_ENOPATH);
}

TEST_F(Search, RecordCarriesAttributeTemplateAndEntry) {
    fs::path f = root / "DIR" / "B.TXT";
    ::chmod(f.c_str(), 0444);
    start();
    wire_reply r = g->ffirst("\\DIR\\????????.TXT", 0x20);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.data.size(), 52u);
    found a = decode_found(r.data);
    EXPECT_EQ(a.srch_attr, 0x20);
    EXPECT_EQ(a.templ, "????????TXT");
    EXPECT_EQ(a.name, "A.TXT");
    EXPECT_EQ(a.attr, DOS_ATTR_ARCHIVE);
    EXPECT_EQ(a.size, 1u);
    struct stat st;
    ASSERT_EQ(::stat((root / "DIR" / "A.TXT").c_str(), &st), 0);
    dos_stamp s = dos_stamp_from_time(st.st_mtime);
    EXPECT_EQ(a.time, s.time);
    EXPECT_EQ(a.date, s.date);

    r = g->fnext(r.data);
    ASSERT_TRUE(r.ok());
    found b = decode_found(r.data);
    EXPECT_EQ(b.name, "B.TXT");
    EXPECT_EQ(b.attr, DOS_ATTR_ARCHIVE | DOS_ATTR_READONLY);
    EXPECT_EQ(b.size, 2u);
    EXPECT_EQ(b.templ, "????????TXT");
    EXPECT_EQ(b.srch_attr, 0x20);
    EXPECT_EQ(g->fnext(r.data).err(), DOS_ENMFILE);

    r = g->ffirst("\\DIR\\*.*", DOS_ATTR_DIR);
    found dot = decode_found(r.data);
    EXPECT_EQ(dot.name, ".");
    EXPECT_EQ(dot.attr, DOS_ATTR_DIR);
    EXPECT_EQ(dot.templ, "???????????");
}

TEST_F(Search, VolumeLabelAlone) {
    start();
    wire_reply r = g->ffirst("\\????????.???", DOS_ATTR_VOLUME);
    ASSERT_TRUE(r.ok());
    found v = decode_found(r.data);
    EXPECT_EQ(v.name, "EXPORT");
    EXPECT_EQ(v.attr, DOS_ATTR_VOLUME);
    EXPECT_EQ(g->fnext(r.data).err(), DOS_ENMFILE);
    // The label bit among others is no label search.
    EXPECT_EQ(g->list("\\*.*", DOS_ATTR_VOLUME | DOS_ATTR_DIR), std::vector<std::string>{"DIR"});
}

TEST_F(Search, StateFromTheGuestIsNeverTrusted) {
    start();
    wire_reply a = g->ffirst("\\DIR\\*.*", 0);
    wire_reply b = g->ffirst("\\*.*", DOS_ATTR_DIR);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    // Each byte of the state changed alone, and another search's id with this position.
    // A changed position passes its 16-bit check only by chance, and then still names an
    // entry of this same search; a changed id or check never passes.
    const std::set<std::string> own = {"A.TXT", "B.TXT", "C.DOC", "MAKEFILE"};
    for (int i = 13; i <= 20; ++i) {
        for (std::uint8_t bit = 1; bit; bit = std::uint8_t(bit << 1)) {
            std::vector<std::uint8_t> forged = a.data;
            forged[std::size_t(i)] ^= bit;
            wire_reply r = g->fnext(forged);
            if (i <= 14 && r.ok())
                EXPECT_TRUE(own.count(decode_found(r.data).name)) << "byte " << i;
            else
                EXPECT_EQ(r.err(), DOS_ENMFILE) << "byte " << i << " bit " << int(bit);
        }
    }
    std::vector<std::uint8_t> mixed = a.data;
    std::memcpy(&mixed[15], &b.data[15], 4);
    EXPECT_EQ(g->fnext(mixed).err(), DOS_ENMFILE);
    std::vector<std::uint8_t> zero(52, 0);
    EXPECT_EQ(g->fnext(zero).err(), DOS_ENMFILE);
    // The real searches go on, each from its own state, in any order.
    wire_reply a2 = g->fnext(a.data);
    wire_reply b2 = g->fnext(b.data);
    ASSERT_TRUE(a2.ok()) << "no forged state ends the real search";
    EXPECT_EQ(decode_found(a2.data).name, "B.TXT");
    EXPECT_EQ(b2.err(), DOS_ENMFILE);
    EXPECT_EQ(decode_found(g->fnext(a2.data).data).name, "C.DOC");
    // A state used again gives the same entry again (DOS may repeat a find next).
    EXPECT_EQ(decode_found(g->fnext(a.data).data).name, "B.TXT");
}

TEST_F(Search, AbandonedSearchesAreEvicted) {
    start();
    wire_reply first = g->ffirst("\\DIR\\*.*", 0);
    ASSERT_TRUE(first.ok());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(g->ffirst("\\DIR\\*.*", 0).ok());
    EXPECT_EQ(g->fnext(first.data).err(), DOS_ENMFILE);
    wire_reply last = g->ffirst("\\DIR\\*.*", 0);
    EXPECT_TRUE(g->fnext(last.data).ok());
}

TEST_F(Search, DeleteLoopVisitsEachMatchOnce) {
    for (int i = 0; i < 60; ++i) {
        fs::path f = root / "DIR" / "F";
        f += std::to_string(i) + ".DEL";
        put(f, "x");
    }
    start();
    // As the redirector's wildcard delete: unlink what was found, then find next.
    std::multiset<std::string> seen;
    wire_reply r = g->ffirst("\\DIR\\????????.DEL", 0x20);
    while (r.ok()) {
        std::string name = decode_found(r.data).name;
        seen.insert(name);
        ASSERT_TRUE(g->unlink("\\DIR\\" + name).ok()) << name;
        r = g->fnext(r.data);
    }
    EXPECT_EQ(r.err(), DOS_ENMFILE);
    EXPECT_EQ(seen.size(), 60u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 60u);
    EXPECT_EQ(g->list("\\DIR\\*.*", 0), (std::vector<std::string>{"A.TXT", "B.TXT", "C.DOC", "MAKEFILE"}));
}

TEST_F(Search, RenameLoopWithRewrittenNameField) {
    for (int i = 0; i < 40; ++i) put(root / "DIR" / ("R" + std::to_string(i) + ".TXT"), std::to_string(i));
    start();
    std::multiset<std::string> seen;
    wire_reply r = g->ffirst("\\DIR\\*.TXT", 0);
    while (r.ok()) {
        std::string name = decode_found(r.data).name;
        seen.insert(name);
        std::string renamed = name.substr(0, name.find('.')) + ".BAK";
        ASSERT_TRUE(g->rename("\\DIR\\" + name, "\\DIR\\" + renamed).ok()) << name;
        // The redirector sends the record back with the new name written over the old one.
        std::vector<std::uint8_t> rec = r.data;
        std::memset(&rec[30], 0, 22);
        std::memcpy(&rec[30], renamed.data(), renamed.size());
        r = g->call(SRV_FNEXT, 0, 0, rec.data(), rec.size());
    }
    EXPECT_EQ(r.err(), DOS_ENMFILE);
    EXPECT_EQ(seen.size(), 42u); // A.TXT, B.TXT and the 40 others
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 42u);
    EXPECT_TRUE(g->list("\\DIR\\*.TXT", 0).empty());
    EXPECT_EQ(g->list("\\DIR\\*.BAK", 0).size(), 42u);
    EXPECT_EQ(get(root / "DIR" / "R7.BAK"), "7");
}

TEST_F(Search, LargeDirectoryIsListedWhole) {
    fs::create_directory(root / "BIG");
    for (int i = 0; i < 1000; ++i) put(root / "BIG" / ("file" + std::to_string(i) + ".txt"), "");
    start();
    std::vector<std::string> names = g->list("\\BIG\\*.*", 0);
    EXPECT_EQ(names.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1000u);
}
