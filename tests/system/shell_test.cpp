// The command interpreter's built-in commands on drives that HOSTDISK mapped, as a user types
// them: every file operation goes through DOS's INT 21h functions to the redirector and on to
// the host.
#include "tests/support/redirector.h"

#include <filesystem>
#include <random>
#include <regex>
#include <sys/stat.h>

namespace files_test {
namespace {

namespace fs = std::filesystem;

class Shell : public redirector_test {
protected:
    void SetUp() override {
        make_share();
        fs::create_directories(host("d"));
        fs::create_directories(host("e"));
        install();
        ASSERT_EQ(m->run_line("HOSTDISK d:\\d e:\\e"), 0) << m->output();
        ASSERT_EQ(m->run_line("D:"), 0);
    }
    // Runs one command line; its output.
    std::string run(const std::string& line, int status = 0) {
        size_t at = mark();
        EXPECT_EQ(m->run_line(line), status) << line << "\n" << output_since(at);
        return output_since(at);
    }
};

TEST_P(Shell, CopyAMegabyteThereAndBackByteForByte) {
    std::string data(1 << 20, '\0');
    std::mt19937 rng(42);
    for (char& c : data) c = (char)rng();
    put_file("d/BIG.BIN", data);
    EXPECT_NE(run("COPY D:\\BIG.BIN E:\\BIG.BIN").find("1 File(s) copied"), std::string::npos);
    EXPECT_NE(run("COPY E:\\BIG.BIN D:\\BACK.BIN").find("1 File(s) copied"), std::string::npos);
    EXPECT_TRUE(file("e/BIG.BIN") == data);
    EXPECT_TRUE(file("d/BACK.BIN") == data);
}

TEST_P(Shell, DirAndType) {
    put_file("d/HELLO.TXT", "hello there\r\n");
    put_file("d/SUB/INNER.DAT", std::string(70000, 'x'));
    std::string dir = run("DIR");
    EXPECT_TRUE(std::regex_search(dir, std::regex("\\nHELLO +TXT +13 "))) << dir;
    EXPECT_TRUE(std::regex_search(dir, std::regex("\\nSUB +<DIR> "))) << dir;
    std::string sub = run("DIR SUB");
    EXPECT_TRUE(std::regex_search(sub, std::regex("\\nINNER +DAT +70000 "))) << sub;
    EXPECT_EQ(run("TYPE HELLO.TXT"), "hello there\n");
    EXPECT_NE(run("TYPE NOPE.TXT", 1).find("File not found"), std::string::npos);
}

TEST_P(Shell, DirectoriesMadeEnteredAndRemoved) {
    run("MD NEW");
    EXPECT_TRUE(fs::is_directory(host("d/NEW")));
    run("CD NEW");
    EXPECT_EQ(run("CD"), "D:\\NEW\n");
    put_file("d/NEW/HERE.TXT", "here");
    EXPECT_EQ(run("TYPE HERE.TXT"), "here");
    run("CD ..");
    EXPECT_EQ(run("CD"), "D:\\\n");
    EXPECT_FALSE(run("RD NEW", 1).empty()) << "not empty";
    run("DEL NEW\\HERE.TXT");
    run("RD NEW");
    EXPECT_FALSE(fs::exists(host("d/NEW")));
    EXPECT_NE(run("CD NOWHERE", 1).find("Invalid directory"), std::string::npos);
}

TEST_P(Shell, RenameAndDeleteWithWildcards) {
    for (const char* n : {"ONE.TXT", "TWO.TXT", "THREE.TXT", "KEEP.DOC"}) put_file(std::string("d/") + n, n);
    run("REN *.TXT *.BAK");
    for (const char* n : {"ONE.BAK", "TWO.BAK", "THREE.BAK", "KEEP.DOC"})
        EXPECT_TRUE(fs::exists(host(std::string("d/") + n))) << n;
    EXPECT_EQ(file("d/THREE.BAK"), "THREE.TXT");
    EXPECT_FALSE(fs::exists(host("d/ONE.TXT")));
    run("DEL T*.BAK");
    EXPECT_FALSE(fs::exists(host("d/TWO.BAK")));
    EXPECT_FALSE(fs::exists(host("d/THREE.BAK")));
    EXPECT_TRUE(fs::exists(host("d/ONE.BAK")));
    m->queue_keys("Y");
    EXPECT_NE(run("DEL *.*").find("Are you sure (Y/N)?"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(host("d")));
}

TEST_P(Shell, AReadOnlyFileRefusesWrites) {
    put_file("d/A.TXT", "new contents");
    put_file("d/KEEP.TXT", "keep me");
    run("ATTRIB +R KEEP.TXT");
    struct stat st {};
    ASSERT_EQ(stat(host("d/KEEP.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
    EXPECT_NE(run("ATTRIB KEEP.TXT").find("R"), std::string::npos);
    EXPECT_NE(run("COPY A.TXT KEEP.TXT", 1).find("Access denied"), std::string::npos);
    EXPECT_NE(run("DEL KEEP.TXT", 1).find("Access denied"), std::string::npos);
    EXPECT_EQ(file("d/KEEP.TXT"), "keep me");
    run("ATTRIB -R KEEP.TXT");
    run("COPY A.TXT KEEP.TXT");
    EXPECT_EQ(file("d/KEEP.TXT"), "new contents");
}

FILES_BOTH_BUILDS(Shell);

} // namespace
} // namespace files_test
