// The rules whose own cases matter: DOS names and aliases, pattern matching, time and disk
// figures, and the errno table.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/dos_fields.h"
#include "host/errors.h"
#include "host/names.h"

using namespace hostfs;

TEST(DosNames, ValidNamesAreKeptOthersAreNot) {
    struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"README.TXT", true},   {"readme.txt", true},  {"A", true},           {"ABCDEFGH.XYZ", true},
        {"CONFIG.SYS", true},   {"~$X!.#_", true},     {"ABCDEFGHI", false},  {"A.ABCD", false},
        {"A.B.C", false},       {".bashrc", false},    {"NAME.", false},      {".", false},
        {"a b", false},         {"a+b.c", false},      {"x[1]", false},       {"CON", false},
        {"con.txt", false},     {"Lpt1.doc", false},   {"NUL", false},        {"CLOCK$", false},
        {"COM5", true},         {"caf\xc3\xa9", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dos_valid_83(c.name), c.valid) << c.name;
}

TEST(DosNames, AliasIsBuiltFromTheNameAndIsAValidDosName) {
    struct {
        const char* host;
        const char* shape;
    } cases[] = {
        {"longfilename.txt", "LONG~[0-9A-Z]{3}\\.TXT"},
        {".bashrc", "BASH~[0-9A-Z]{3}"},
        {"my file.text", "MYFI~[0-9A-Z]{3}\\.TEX"},
        {"a.b.c", "AB~[0-9A-Z]{3}\\.C"},
        {"...", "~[0-9A-Z]{3}"},
        {"caf\xc3\xa9 au lait.txt", "CAF_~[0-9A-Z]{3}\\.TXT"},
        {"x+y=z", "X_Y_~[0-9A-Z]{3}"},
        {"con.txt", "CON~[0-9A-Z]{3}\\.TXT"},
        {"README.", "READ~[0-9A-Z]{3}"},
    };
    for (const auto& c : cases) {
        std::string a = dos_alias(c.host, 0);
        EXPECT_TRUE(std::regex_match(a, std::regex(c.shape))) << c.host << " -> " << a;
        EXPECT_TRUE(dos_valid_83(a)) << a;
        EXPECT_EQ(a, dos_alias(c.host, 0)) << "an alias must not change between calls";
        EXPECT_NE(a, dos_alias(c.host, 1)) << "the next probe must give another alias";
    }
}

TEST(DosNames, DirectoryNamesAreUniqueAndStable) {
    std::vector<std::string> hosts;
    for (int i = 0; i < 3000; ++i) hosts.push_back("longname" + std::to_string(i) + ".text");
    hosts.push_back("SHORT.TXT");
    hosts.push_back("short.txt");   // differs from SHORT.TXT only in case
    hosts.push_back("Short.Txt");
    auto names = dos_assign_names(hosts);

    std::set<std::string> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(dos_valid_83(names[i])) << hosts[i] << " -> " << names[i];
        EXPECT_TRUE(seen.insert(dos_upper(names[i])).second) << "duplicate DOS name " << names[i];
    }
    // The byte-wise smallest of the case variants keeps its name; the others are aliased.
    EXPECT_EQ(names[3000], "SHORT.TXT");
    EXPECT_NE(dos_upper(names[3001]), "SHORT.TXT");
    EXPECT_NE(dos_upper(names[3002]), "SHORT.TXT");

    // With 3,000 aliases in 46,656 values some hashes collide; removing a name that collided
    // with nobody changes no other alias.
    std::map<std::string, int> wanted;  // how many names want each alias first
    std::size_t probed = 0;
    for (std::size_t i = 0; i < 3000; ++i) {
        if (names[i] != dos_alias(hosts[i], 0)) ++probed;
        ++wanted[dos_alias(hosts[i], 0)];
    }
    EXPECT_GT(probed, 0u) << "no collision: the probing went untested";
    std::size_t unrelated = 0;  // a name that got the alias no other name wanted
    while (names[unrelated] != dos_alias(hosts[unrelated], 0) || wanted[names[unrelated]] != 1) ++unrelated;
    std::vector<std::string> fewer = hosts;
    fewer.erase(fewer.begin() + long(unrelated));
    auto after = dos_assign_names(fewer);
    std::size_t changed = 0;
    for (std::size_t i = 0, j = 0; i < hosts.size(); ++i) {
        if (i == unrelated) continue;
        if (after[j++] != names[i]) ++changed;
    }
    EXPECT_EQ(changed, 0u);
}

TEST(DosNames, RealNameWinsOverAnAliasThatSpellsIt) {
    std::string alias = dos_alias("longfilename.txt", 0);
    auto names = dos_assign_names({"longfilename.txt", alias});
    EXPECT_EQ(names[1], alias);
    EXPECT_NE(dos_upper(names[0]), alias);
    EXPECT_EQ(names[0], dos_alias("longfilename.txt", 1));
}

TEST(DosPattern, EightDotThreeMatching) {
    struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "README.TXT", true},       {"*.*", "MAKEFILE", true},       {"*.*", ".", true},
        {"*.*", "..", true},               {"*", "MAKEFILE", true},         {"*", "README.TXT", false},
        {"*.", "MAKEFILE", true},          {"*.", "README.TXT", false},     {"*.TXT", "readme.txt", true},
        {"*.TXT", "README.DOC", false},    {"????????.TXT", "A.TXT", true}, {"????????.???", "A", true},
        {"?.C", "AB.C", false},            {"??.C", "A.C", true},           {"A*.C", "ABC.C", true},
        {"A*.C", "BAC.C", false},          {"README.TXT", "readme.txt", true}, {"README.TXT", "README.TX", false},
        {"R?ADME.T?T", "README.TXT", true}, {"*.T*", "A.TXT", true},        {"*.T*", "A", false},
        {"*.*", "LONG~K3F.TXT", true},      {"", "A", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dos_match(dos_pack(c.pattern), dos_pack(c.name)), c.match) << c.pattern << " vs " << c.name;
}

TEST(DosPattern, PacksAsDosKeepsTemplates) {
    auto s = [](const dos_packed& p) { return std::string(p.begin(), p.end()); };
    EXPECT_EQ(s(dos_pack("*.*")), "???????????");
    EXPECT_EQ(s(dos_pack("readme.txt")), "README  TXT");
    EXPECT_EQ(s(dos_pack("A*.?")), "A????????  ");
    EXPECT_EQ(s(dos_pack(".")), ".          ");
    EXPECT_EQ(s(dos_pack("..")), "..         ");
}

TEST(DosLabel, NamesTheExport) {
    EXPECT_EQ(dos_label("export"), "EXPORT");
    EXPECT_EQ(dos_label("my projects"), "MYPROJEC.TS");
    EXPECT_EQ(dos_label(""), "HOST");
}

TEST(DosTime, PacksLocalTimeAndClampsBefore1980) {
    std::tm tm{};
    tm.tm_year = 1999 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    dos_stamp s = dos_stamp_from_time(t);
    EXPECT_EQ(s.date, ((1999 - 1980) << 9) | (12 << 5) | 31);
    EXPECT_EQ(s.time, (23 << 11) | (59 << 5) | 29);
    EXPECT_EQ(time_from_dos_stamp(s.date, s.time), t);

    dos_stamp old = dos_stamp_from_time(86400 * 365);  // 1971
    EXPECT_EQ(old.date, (1 << 5) | 1);
    EXPECT_EQ(old.time, 0);
    dos_stamp neg = dos_stamp_from_time(-100000);
    EXPECT_EQ(neg.date, (1 << 5) | 1);
}

TEST(DosDiskinfo, ScalesIntoSixteenBitFields) {
    struct {
        std::uint64_t bsize, blocks, avail;
        std::uint16_t spc, free, total;
    } cases[] = {
        {0, 0, 0, 1, 0, 0},                       // no sizes at all: no division by zero
        {4096, 0, 0, 1, 0, 0},
        {4096, 1000, 500, 1, 4000, 8000},         // 4 MB: 512-byte clusters fit
        {4096, 1u << 20, 1u << 18, 64, 32768, 65535},  // 4 GiB: clamped below 2 GiB
        {512, 65535, 70000, 1, 65535, 65535},      // free above total is cut to total
        {1024, 65536, 10, 4, 5, 32768},
        {~0ull, ~0ull, ~0ull, 64, 65535, 65535},   // overflow saturates
    };
    for (const auto& c : cases) {
        dos_diskinfo d = dos_diskinfo_from(c.bsize, c.blocks, c.avail);
        EXPECT_EQ(d.bytes_per_sector, 512);
        EXPECT_EQ(d.sectors_per_cluster, c.spc) << c.bsize << "x" << c.blocks;
        EXPECT_EQ(d.free_clusters, c.free) << c.bsize << "x" << c.blocks;
        EXPECT_EQ(d.total_clusters, c.total) << c.bsize << "x" << c.blocks;
        EXPECT_LT(std::uint64_t(d.total_clusters) * d.sectors_per_cluster * d.bytes_per_sector, 1ull << 31);
    }
}

TEST(DosErrors, UnixErrorsMapToDosCodes) {
    struct {
        int err;
        std::uint16_t dos;
    } cases[] = {
        {ENOENT, 2},  {ENOTDIR, 3}, {EMFILE, 4},  {ENFILE, 4},   {EACCES, 5}, {EPERM, 5},
        {EROFS, 5},   {EISDIR, 5},  {EXDEV, 5},   {ELOOP, 5},    {ENOTEMPTY, 5}, {EBADF, 6},
        {EBUSY, 16},  {EAGAIN, 33}, {EEXIST, 80}, {ENOSPC, 39},  {EINVAL, 87}, {ENAMETOOLONG, 3},
        {EPROTO, 5},  // anything unknown is access denied, never 0
    };
    for (const auto& c : cases) EXPECT_EQ(dos_error_from_errno(c.err), c.dos) << c.err;
    EXPECT_NE(dos_error_from_errno(0), 0);
}
