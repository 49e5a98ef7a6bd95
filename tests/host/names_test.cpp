// The rules whose own cases matter: DOS names and aliases, pattern matching, time and disk
// figures, and the errno table.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/code_pages.h"
#include "host/dos_fields.h"
#include "host/errors.h"
#include "host/names.h"

using namespace hostfs;

TEST(DosNames, ValidNamesAreKeptOthersAreNot) {
    struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"README.TXT", true},
        {"readme.txt", true},
        {"A", true},
        {"ABCDEFGH.XYZ", true},
        {"CONFIG.SYS", true},
        {"~$X!.#_", true},
        {"ABCDEFGHI", false},
        {"A.ABCD", false},
        {"A.B.C", false},
        {".bashrc", false},
        {"NAME.", false},
        {".", false},
        {"a b", false},
        {"a+b.c", false},
        {"x[1]", false},
        {"CON", false},
        {"con.txt", false},
        {"Lpt1.doc", false},
        {"NUL", false},
        {"CLOCK$", false},
        {"COM5", true},
        {"", false},
        {"M\x9aLLER.TXT", true},
        {"A\xe5", true},
        {"\xe5X", false},
        {"A\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dos_valid_83(c.name), c.valid) << c.name;
}

TEST(DosNames, HostNamesInTheCodePage) {
    struct {
        const char* host;
        const char* in437; // "" = an alias
        const char* in850;
    } cases[] = {
        {"readme.txt", "README.TXT", "README.TXT"},
        {"M\u00fcller.txt", "M\x9aLLER.TXT", "M\x9aLLER.TXT"},   // Müller.txt
        {"p\u00e2t\u00e9.txt", "PAT\x90.TXT", "P\xb6T\x90.TXT"}, // pâté: 437 has no capital Â
        {"na\u00efve", "NAIVE", "NA\xd8VE"},                     // naïve
        {"Stra\u00dfe",
         "STRA\xe1"
         "E",
         "STRA\xe1"
         "E"},                              // Straße: ß has no capital
        {"\u00d8rsted", "", "\x9dRSTED"},   // Ørsted: no Ø in 437
        {"\u03c3.txt", "", ""},             // σ: 437 has it, but at E5h, which may not come first
        {"a\u00a0b", "", ""},               // the no-break space (FFh) is a blank to DOS
        {"\u65e5\u672c.txt", "", ""},       // in neither code page
        {"caf\xe9", "", ""},                // not UTF-8
        {"caf\xc3", "", ""},                // cut short
        {"\xc0\xa0", "", ""},               // overlong
        {"M\u00fcllerstrasse.txt", "", ""}, // too long for 8.3
        {"con.txt", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dos_short_name(c.host, codepage::cp437), c.in437) << c.host;
        EXPECT_EQ(dos_short_name(c.host, codepage::cp850), c.in850) << c.host;
    }
}

TEST(CodePages, EveryByteStandsForOneCharacterAndBack) {
    for (codepage cp : {codepage::cp437, codepage::cp850}) {
        for (int b = 0x20; b < 0x100; ++b) {
            char32_t c = cp_to_unicode(cp, std::uint8_t(b));
            EXPECT_EQ(cp_from_unicode(cp, c), b) << int(cp) << " " << b;
            std::string text(1, char(b)), back;
            ASSERT_TRUE(cp_from_utf8(cp, cp_to_utf8(cp, text), back)) << int(cp) << " " << b;
            EXPECT_EQ(back, text);
            std::uint8_t up = cp_upper(cp, std::uint8_t(b));
            EXPECT_EQ(cp_upper(cp, up), up) << "a capital stays: " << int(cp) << " " << b;
        }
    }
    EXPECT_EQ(cp_to_unicode(codepage::cp437, 0x9A), U'\u00dc');
    EXPECT_EQ(cp_to_unicode(codepage::cp437, 0x9B), U'\u00a2');
    EXPECT_EQ(cp_to_unicode(codepage::cp850, 0x9B), U'\u00f8');
    EXPECT_EQ(cp_to_unicode(codepage::cp850, 0xD5), U'\u0131');
    EXPECT_EQ(cp_from_unicode(codepage::cp437, U'\u00d8'), 0);
}

TEST(CodePages, UpperCaseAsDosHasIt) {
    struct {
        std::uint8_t b, in437, in850;
    } cases[] = {
        {'a', 'A', 'A'},    {'Z', 'Z', 'Z'},    {0x81, 0x9A, 0x9A}, {0x82, 0x90, 0x90}, {0x83, 'A', 0xB6},
        {0x84, 0x8E, 0x8E}, {0x85, 'A', 0xB7},  {0x87, 0x80, 0x80}, {0x8B, 'I', 0xD8},  {0x91, 0x92, 0x92},
        {0x94, 0x99, 0x99}, {0x98, 'Y', 'Y'},   {0x9B, 0x9B, 0x9D}, {0xA0, 'A', 0xB5},  {0xA4, 0xA5, 0xA5},
        {0xC6, 0xC6, 0xC7}, {0xD0, 0xD0, 0xD1}, {0xD5, 0xD5, 'I'},  {0xE0, 0xE0, 0xE0}, {0xE1, 0xE1, 0xE1},
        {0xE4, 0xE4, 0xE5}, {0xE7, 0xE7, 0xE8}, {0xEC, 0xEC, 0xED}, {0x9A, 0x9A, 0x9A}, {'~', '~', '~'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cp_upper(codepage::cp437, c.b), c.in437) << int(c.b);
        EXPECT_EQ(cp_upper(codepage::cp850, c.b), c.in850) << int(c.b);
    }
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
    hosts.push_back("short.txt"); // differs from SHORT.TXT only in case
    hosts.push_back("Short.Txt");
    hosts.push_back("m\u00fcller.txt");
    hosts.push_back("M\u00dcLLER.TXT"); // the same DOS name, MÜLLER.TXT
    auto names = dos_assign_names(hosts, codepage::cp437);

    std::set<std::string> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(dos_valid_83(names[i])) << hosts[i] << " -> " << names[i];
        EXPECT_EQ(names[i], dos_upper(names[i], codepage::cp437)) << "shown in upper case";
        EXPECT_TRUE(seen.insert(names[i]).second) << "duplicate DOS name " << names[i];
    }
    // The byte-wise smallest of the variants keeps its name; the others are aliased.
    EXPECT_EQ(names[3000], "SHORT.TXT");
    EXPECT_EQ(names[3001], dos_alias("short.txt", 0));
    EXPECT_EQ(names[3002], dos_alias("Short.Txt", 0));
    EXPECT_EQ(names[3003], dos_alias("m\u00fcller.txt", 0));
    EXPECT_EQ(names[3004], "M\x9aLLER.TXT");

    // With 3,000 aliases in 46,656 values some hashes collide; removing a name that collided
    // with nobody changes no other alias.
    std::map<std::string, int> wanted; // how many names want each alias first
    std::size_t probed = 0;
    for (std::size_t i = 0; i < 3000; ++i) {
        if (names[i] != dos_alias(hosts[i], 0)) ++probed;
        ++wanted[dos_alias(hosts[i], 0)];
    }
    EXPECT_GT(probed, 0u) << "no collision: the probing went untested";
    std::size_t unrelated = 0; // a name that got the alias no other name wanted
    while (names[unrelated] != dos_alias(hosts[unrelated], 0) || wanted[names[unrelated]] != 1) ++unrelated;
    std::vector<std::string> fewer = hosts;
    fewer.erase(fewer.begin() + long(unrelated));
    auto after = dos_assign_names(fewer, codepage::cp437);
    std::size_t changed = 0;
    for (std::size_t i = 0, j = 0; i < hosts.size(); ++i) {
        if (i == unrelated) continue;
        if (after[j++] != names[i]) ++changed;
    }
    EXPECT_EQ(changed, 0u);
}

TEST(DosNames, RealNameWinsOverAnAliasThatSpellsIt) {
    std::string alias = dos_alias("longfilename.txt", 0);
    auto names = dos_assign_names({"longfilename.txt", alias}, codepage::cp437);
    EXPECT_EQ(names[1], alias);
    EXPECT_NE(names[0], alias);
    EXPECT_EQ(names[0], dos_alias("longfilename.txt", 1));
}

TEST(DosPattern, EightDotThreeMatching) {
    struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "README.TXT", true},
        {"*.*", "MAKEFILE", true},
        {"*.*", ".", true},
        {"*.*", "..", true},
        {"*", "MAKEFILE", true},
        {"*", "README.TXT", false},
        {"*.", "MAKEFILE", true},
        {"*.", "README.TXT", false},
        {"*.TXT", "readme.txt", true},
        {"*.TXT", "README.DOC", false},
        {"????????.TXT", "A.TXT", true},
        {"????????.???", "A", true},
        {"?.C", "AB.C", false},
        {"??.C", "A.C", true},
        {"A*.C", "ABC.C", true},
        {"A*.C", "BAC.C", false},
        {"README.TXT", "readme.txt", true},
        {"README.TXT", "README.TX", false},
        {"R?ADME.T?T", "README.TXT", true},
        {"*.T*", "A.TXT", true},
        {"*.T*", "A", false},
        {"*.*", "LONG~K3F.TXT", true},
        {"", "A", false},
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

    dos_stamp old = dos_stamp_from_time(86400 * 365); // 1971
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
        {0, 0, 0, 1, 0, 0}, // no sizes at all: no division by zero
        {4096, 0, 0, 1, 0, 0},
        {4096, 1000, 500, 1, 4000, 8000},             // 4 MB: 512-byte clusters fit
        {4096, 1u << 20, 1u << 18, 64, 32768, 65535}, // 4 GiB: clamped below 2 GiB
        {512, 65535, 70000, 1, 65535, 65535},         // free above total is cut to total
        {1024, 65536, 10, 4, 5, 32768},
        {~0ull, ~0ull, ~0ull, 64, 65535, 65535}, // overflow saturates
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
    } cases[] =
        {
            {ENOENT, 2},    {ENOTDIR, 3}, {EMFILE, 4},       {ENFILE, 4},  {EACCES, 5},
            {EPERM, 5},     {EROFS, 5},   {EISDIR, 5},       {EXDEV, 5},   {ELOOP, 5},
            {ENOTEMPTY, 5}, {EBADF, 6},   {EBUSY, 16},       {EAGAIN, 33}, {EEXIST, 80},
            {ENOSPC, 39},   {EINVAL, 87}, {ENAMETOOLONG, 3}, {EPROTO, 5}, // anything unknown is access denied, never 0
        };
    for (const auto& c : cases) EXPECT_EQ(dos_error_from_errno(c.err), c.dos) << c.err;
    EXPECT_NE(dos_error_from_errno(0), 0);
}

TEST(DosLongNames, WhatDosCanHoldAndTheHostNamesShownSo) {
    struct {
        const char* name;
        bool valid, as_pattern;
    } cases[] = {
        {"Annual Report 2026.final.doc", true, true},
        {" blanks ", true, true},
        {"M\x81ller", true, true},
        {"a*b", false, true},
        {"a?b", false, true},
        {"a:b", false, false},
        {"a\"b", false, false},
        {"a<b>", false, false},
        {"a|b", false, false},
        {"a/b", false, false},
        {"a\\b", false, false},
        {"a\x1f", false, false},
        {"a\x7f", false, false},
        {".", false, false},
        {"..", false, false},
        {"...", true, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dos_long_valid(c.name), c.valid) << c.name;
        EXPECT_EQ(dos_long_valid(c.name, true), c.as_pattern) << c.name;
    }
    EXPECT_TRUE(dos_long_valid(std::string(255, 'x')));
    EXPECT_FALSE(dos_long_valid(std::string(256, 'x')));
    EXPECT_EQ(dos_long_name("M\u00fcller Stra\u00dfe.txt", codepage::cp437), "M\x81ller Stra\xe1"
                                                                             "e.txt");
    EXPECT_EQ(dos_long_name("\u00d8rsted", codepage::cp437), "");
    EXPECT_EQ(dos_long_name("\u00d8rsted", codepage::cp850), "\x9drsted");
    EXPECT_EQ(dos_long_name("a:b", codepage::cp437), "");
    EXPECT_EQ(dos_long_name("bad\xff utf8", codepage::cp437), "");
}

TEST(DosLongNames, PatternMatching) {
    struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "anything at all.tar.gz", true},
        {"*.*", "MAKEFILE", true},
        {"*.*", "a.b.c", true},
        {"*.gz", "anything at all.tar.gz", true},
        {"*.tar", "anything at all.tar.gz", false},
        {"*tar*", "anything at all.tar.gz", true},
        {"ANY*GZ", "anything at all.tar.gz", true},
        {"readme.*", "README", true},
        {"readme.*", "readme.md", true},
        {"readme.?", "readme", true},
        {"readme.", "readme", true},
        {"readme", "readme.md", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"????????.???", "A.TXT", true},
        {"????????.???", "LONGER NAME.TXT", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"m\x81*", "M\x9aLLER", true}, // case in the code page
        {"**a**", "xxaxx", true},
        {"*a*b*c*d*e*f*g*", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabcdefg",
         true},
        {"*a*b*c*d*e*f*g*h", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabcdefg",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dos_long_match(c.pattern, c.name, codepage::cp437), c.match) << c.pattern << " " << c.name;
}
