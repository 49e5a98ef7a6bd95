// DOS functions beyond open, read and write on a drive HOSTDISK mapped, in both builds of bridge:
// device names that must never reach the host, FCB delete and rename with wildcards, a temporary
// file, commit, force duplicate, IOCTL and the redirection list, each checked in the host
// directory.
#include "tests/support/redirector.h"

#include <filesystem>
#include <set>

namespace files_test {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t TEXT = 0x1000, TEXT2 = 0x1100, FCB = 0x1200, DATA = 0x2000;

class DosFunctions : public redirector_test {
protected:
    void SetUp() override {
        make_share();
        fs::create_directories(host("d/SUB"));
        install();
        ASSERT_EQ(m->run_line("HOSTDISK d:\\d"), 0) << m->output();
    }
    // INT 21h with DS = ES = the tests' segment, DS:DX at `text` when one is given.
    vpc::regs dos(uint16_t ax, const std::string& text = "", vpc::regs in = {}) {
        vpc::regs r = in;
        r.ax = ax;
        r.ds = r.es = TEST_SEG;
        r.flags = 0x0202;
        if (!text.empty()) {
            m->write_asciiz(TEST_SEG, TEXT, text);
            r.dx = TEXT;
        }
        m->interrupt(0x21, r);
        return r;
    }
    static vpc::regs with(uint16_t bx, uint16_t cx = 0, uint16_t dx = 0, uint16_t si = 0, uint16_t di = 0) {
        vpc::regs r{};
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        r.si = si;
        r.di = di;
        return r;
    }
    uint16_t write(uint16_t handle, const std::string& data) {
        m->write(TEST_SEG, DATA, data.data(), data.size());
        return dos(0x4000, "", with(handle, uint16_t(data.size()), DATA)).ax;
    }
    std::set<std::string> names(const std::string& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(host(dir))) out.insert(e.path().filename().string());
        return out;
    }
    // A normal FCB on D: with the 11-byte name, and the new one at 11h for a rename.
    void put_fcb(const char* name, const char* new_name = "           ") {
        for (uint16_t i = 0; i < 37; i++) m->wr8(TEST_SEG, uint16_t(FCB + i), 0);
        m->wr8(TEST_SEG, FCB, 4);
        m->write(TEST_SEG, FCB + 1, name, 11);
        m->write(TEST_SEG, FCB + 0x11, new_name, 11);
    }
};

TEST_P(DosFunctions, DeviceNamesOnTheDriveNeverReachTheHost) {
    clear_log();
    for (const char* name : {"D:\\NUL", "D:\\SUB\\NUL.TXT", "D:\\NOSUCH\\CON", "d:clock$"}) {
        vpc::regs r = dos(0x3C00, name);
        ASSERT_FALSE(carry(r)) << name;
        EXPECT_EQ(write(r.ax, "x"), 1) << name;
        EXPECT_FALSE(carry(dos(0x3E00, "", with(r.ax))));
    }
    EXPECT_TRUE(codes().empty());
    EXPECT_EQ(names("d"), (std::set<std::string>{"SUB"}));
    EXPECT_TRUE(names("d/SUB").empty());
}

TEST_P(DosFunctions, FcbRenameAndDeleteWithWildcards) {
    for (const char* n : {"A1.TXT", "A2.TXT", "B.TXT", "KEEP.DOC"}) put_file(std::string("d/") + n, n);
    put_fcb("A?      TXT", "C?      TXT");
    EXPECT_EQ(dos(0x1700, "", with(0, 0, FCB)).ax & 0xFF, 0);
    EXPECT_EQ(names("d"), (std::set<std::string>{"C1.TXT", "C2.TXT", "B.TXT", "KEEP.DOC", "SUB"}));
    EXPECT_EQ(file("d/C2.TXT"), "A2.TXT");
    put_fcb("????????TXT");
    EXPECT_EQ(dos(0x1300, "", with(0, 0, FCB)).ax & 0xFF, 0);
    EXPECT_EQ(names("d"), (std::set<std::string>{"KEEP.DOC", "SUB"}));
    // Nothing left to match: AL = FFh, and 59h gives "file not found", as the kernels' own
    // drives do (MS-DOS 4.00's DELETE.ASM), not the host search's "no more files".
    EXPECT_EQ(dos(0x1300, "", with(0, 0, FCB)).ax & 0xFF, 0xFF);
    EXPECT_EQ(dos(0x5900).ax, 2);
}

TEST_P(DosFunctions, TempFileCommitAndForceDuplicate) {
    vpc::regs r = dos(0x5A00, "D:\\SUB\\", with(0, 0));
    ASSERT_FALSE(carry(r));
    uint16_t temp = r.ax;
    std::string name = m->read_asciiz(TEST_SEG, TEXT);
    ASSERT_EQ(name.substr(0, 7), "D:\\SUB\\");
    ASSERT_TRUE(fs::exists(host("d/SUB/" + name.substr(7)))) << name;
    EXPECT_EQ(write(temp, "temporary"), 9);
    EXPECT_FALSE(carry(dos(0x6800, "", with(temp))));
    EXPECT_EQ(file("d/SUB/" + name.substr(7)), "temporary");
    // A second temporary file in the same directory gets a name of its own.
    r = dos(0x5A00, "D:\\SUB", with(0, 0));
    ASSERT_FALSE(carry(r));
    uint16_t other = r.ax;
    EXPECT_EQ(names("d/SUB").size(), 2u);
    // Force duplicate: `other` closed, then the same file as `temp`; both write to it.
    EXPECT_FALSE(carry(dos(0x4600, "", with(temp, other))));
    EXPECT_EQ(write(other, " and more"), 9);
    EXPECT_FALSE(carry(dos(0x3E00, "", with(other))));
    EXPECT_EQ(write(temp, "!"), 1);
    EXPECT_FALSE(carry(dos(0x3E00, "", with(temp))));
    EXPECT_EQ(file("d/SUB/" + name.substr(7)), "temporary and more!");
}

TEST_P(DosFunctions, IoctlAndTheRedirectionListKnowTheDriveAsRemote) {
    put_file("d/F.TXT", "12345");
    vpc::regs r = dos(0x3D00, "D:\\F.TXT");
    ASSERT_FALSE(carry(r));
    uint16_t h = r.ax;
    EXPECT_TRUE(dos(0x440A, "", with(h)).dx & 0x8000);
    EXPECT_EQ(dos(0x4406, "", with(h)).ax & 0xFF, 0xFF);
    dos(0x4202, "", with(h));
    EXPECT_EQ(dos(0x4406, "", with(h)).ax & 0xFF, 0x00); // at the end
    dos(0x3E00, "", with(h));
    EXPECT_EQ(dos(0x4409, "", with(4)).dx, 0x1000);
    r = dos(0x5F02, "", with(0, 0, 0, TEXT, TEXT2));
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(m->read_asciiz(TEST_SEG, TEXT), "D:");
    EXPECT_EQ(r.bx & 0xFF, 4);
    EXPECT_TRUE(carry(dos(0x5F02, "", with(1, 0, 0, TEXT, TEXT2))));
    // Disk reset goes to bridge, which flushes nothing and says nothing.
    size_t at = mark();
    dos(0x0D00);
    EXPECT_EQ(output_since(at), "");
}

FILES_BOTH_BUILDS(DosFunctions);

} // namespace
} // namespace files_test
