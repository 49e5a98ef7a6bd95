// Name packing, wildcard application and the translation of DOS names into host paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "tests/support/fake_pc.h"

namespace {

std::string packed(const char* name) {
    char out[12] = {};
    std::memset(out, '#', 11);
    pack_name(out, name);
    return std::string(out, 11);
}

std::string unpacked(const char* packed11) {
    char out[14];
    std::memset(out, '#', sizeof out);
    unpack_name(out, packed11);
    return out;
}

TEST(PackName, Table) {
    struct {
        const char* name;
        const char* packed;
    } cases[] = {
        {".", ".          "},
        {"..", "..         "},
        {"A", "A          "},
        {"ABC.D", "ABC     D  "},
        {"README.TXT", "README  TXT"},
        {"readme.txt", "readme  txt"},     // no upper-casing
        {".PROFILE", "        PRO"},       // a leading dot leaves the base blank
        {"ABCDEFGHIJ.TXT", "ABCDEFGHIJ."}, // a long base runs on into the extension
        {"A.B.C", "A       B.C"},
        {"X:FOO.BAR", "FOO     BAR"}, // a drive is skipped
        {"*.*", "*       *  "},       // no wildcard expansion
        {"", "           "},
    };
    for (const auto& c : cases) EXPECT_EQ(packed(c.name), c.packed) << c.name;
}

TEST(UnpackName, Table) {
    EXPECT_EQ(unpacked("README     "), "README");
    EXPECT_EQ(unpacked("REPORT  TXT"), "REPORT.TXT");
    EXPECT_EQ(unpacked(".          "), ".");
    EXPECT_EQ(unpacked("..         "), "..");
    EXPECT_EQ(unpacked("ABCDEFGHIJK"), "ABCDEFGH.IJK");
    EXPECT_EQ(unpacked("A       B  "), "A.B");
}

TEST(WildApply, OnlyQuestionMarksKeepTheName) {
    struct {
        const char* pattern;
        const char* name;
        const char* result;
    } cases[] = {
        {"????????.BAK", "REPORT.TXT", "REPORT.BAK"},
        {"*.BAK", "REPORT.TXT", "*.BAK"},
        {"A?C", "XYZ.DOC", "AYC"}, // the pattern's blank extension replaces DOC
        {"????????.???", "X.Y", "X.Y"},
        {"N???????.???", "OLDNAME.TXT", "NLDNAME.TXT"},
    };
    for (const auto& c : cases) {
        char name[14];
        std::strcpy(name, c.name);
        wild_apply(c.pattern, name);
        EXPECT_STREQ(name, c.result) << c.pattern << " on " << c.name;
    }
}

TEST(PathBase, LastComponent) {
    char a[] = "X:\\DIR\\SUB\\FILE.TXT";
    char b[] = "X:FILE";
    char c[] = "/home/dos\\A/B";
    char d[] = "\\";
    EXPECT_STREQ(path_base(a), "FILE.TXT");
    EXPECT_STREQ(path_base(b), "FILE");
    EXPECT_STREQ(path_base(c), "B");
    EXPECT_STREQ(path_base(d), "");
    EXPECT_TRUE(has_wildcard("\\DIR\\*.TXT"));
    EXPECT_TRUE(has_wildcard("\\DIR\\A?.TXT"));
    EXPECT_FALSE(has_wildcard("\\DIR\\A.TXT"));
}

// The translation reads DOS's file names from the kernel data of the fake PC.
class HostPath : public ::testing::Test {
protected:
    fake_pc pc;
    static constexpr uint16_t DOS_SEG = 0x0060;
    static constexpr uint16_t DOS_NAME1 = 0x54A, DOS_NAME2 = 0x54C; // where the names' offsets lie
    void SetUp() override {
        dos_seg = DOS_SEG;
        dos_layout_use(&LAYOUT3, 0);
        prefix_reset();
        set_name(DOS_NAME1, 0x550, "");
        set_name(DOS_NAME2, 0x5D0, "");
    }
    void TearDown() override { prefix_reset(); }
    void set_name(uint16_t field, uint16_t at, const std::string& text) {
        uint8_t* seg = pc.mem.data() + DOS_SEG * 16;
        seg[field] = (uint8_t)at;
        seg[field + 1] = (uint8_t)(at >> 8);
        std::memset(seg + at, 0, 128);
        std::memcpy(seg + at, text.data(), text.size());
    }
    void map(const std::string& text) { ASSERT_EQ(prefix_set(far_near(text.c_str())), 1) << text; }
    // host_path of a copy of the text in a path buffer; "<null>" when refused.
    std::string host(const std::string& text, std::string* buffer = nullptr) {
        char buf[PATH_BUF] = {};
        std::strncpy(buf, text.c_str(), PATH_BUF - 1);
        char* p = host_path(buf);
        if (buffer) *buffer = buf;
        return p ? std::string(p) : "<null>";
    }
};

TEST_F(HostPath, PrefixGoesInAfterTheDrive) {
    std::string buf;
    EXPECT_EQ(host("X:\\SRC\\MAIN.C", &buf), "\\SRC\\MAIN.C");
    EXPECT_EQ(buf, "X:\\SRC\\MAIN.C");
    map("x:/home/dos");
    EXPECT_EQ(host("X:\\SRC\\MAIN.C", &buf), "/home/dos\\SRC\\MAIN.C");
    EXPECT_EQ(buf, "X:/home/dos\\SRC\\MAIN.C");
    EXPECT_EQ(host("x:\\A"), "/home/dos\\A"); // the drive letter in either case
    EXPECT_EQ(host("Y:\\SRC"), "\\SRC");      // another drive has no prefix
    EXPECT_EQ(host("\\\\SERVER\\SHARE\\F"), "\\SHARE\\F");
    EXPECT_EQ(host("\\\\SERVER"), "");
    EXPECT_EQ(host("NODRIVE"), "NODRIVE");
    EXPECT_EQ(host(""), "");
}

TEST_F(HostPath, APathThatWouldBeCutIsRefused) {
    std::string prefix70 = "/" + std::string(69, 'p');
    map("x:" + prefix70);
    std::string rest10 = std::string("\\").append(9, 'r'); // 70 + 10: exactly the 80 that fit
    std::string buf;
    EXPECT_EQ(host("X:" + rest10, &buf), prefix70 + rest10);
    EXPECT_EQ(buf, "X:" + prefix70 + rest10);
    // One more character would have to be cut, and a cut path names another file.
    EXPECT_EQ(host("X:" + rest10 + "s", &buf), "<null>");
    EXPECT_EQ(buf, "X:" + rest10 + "s") << "a refused buffer is left as it was";
}

TEST_F(HostPath, GetNameTakesDosNamesOfUpTo80Characters) {
    map("x:/pre");
    set_name(DOS_NAME1, 0x550, "X:\\FIRST.TXT");
    set_name(DOS_NAME2, 0x5D0, "X:\\SECOND.TXT");
    EXPECT_STREQ(get_name1(), "/pre\\FIRST.TXT");
    EXPECT_STREQ(path_buf1, "X:/pre\\FIRST.TXT");
    EXPECT_STREQ(get_name2(), "/pre\\SECOND.TXT");
    EXPECT_STREQ(path_buf2, "X:/pre\\SECOND.TXT");

    std::string long80 = "Y:\\" + std::string(77, 'N');
    set_name(DOS_NAME1, 0x550, long80);
    ASSERT_NE(get_name1(), nullptr);
    EXPECT_EQ(std::string(get_name1()), long80.substr(2));
    set_name(DOS_NAME1, 0x550, long80 + "X");
    EXPECT_EQ(get_name1(), nullptr);
}

} // namespace
