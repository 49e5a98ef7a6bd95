// Programs on drives that HOSTDISK mapped, as a user runs them: by name from the command line,
// from any drive, .COM before .EXE, and from a program with INT 21h AX=4B00h. The program
// files come through DOS's handle functions, bridge and the host file server.
#include "tests/support/redirector.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace files_test {
namespace {

namespace fs = std::filesystem;

std::string guest_file(const std::string& name) {
    std::ifstream in(std::string(GUEST_DIR) + "/" + name + ".COM", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Programs : public redirector_test {
protected:
    std::vector<vpc::regs> int61; // what EXEC.COM shows: AX of 4Dh, then of a second 4Dh

    void SetUp() override {
        make_share();
        fs::create_directories(host("d/TOOLS"));
        fs::create_directories(host("e"));
        install();
        ASSERT_EQ(m->run_line("HOSTDISK d:\\d e:\\e"), 0) << m->output();
        put_file("d/TOOLS/ENVPATH.COM", guest_file("ENVPATH"));
        put_file("d/TOOLS/SHOW.EXE", guest_file("EXE"));
        put_file("d/PROG.COM", guest_file("HELLO"));
        put_file("d/PROG.EXE", guest_file("EXE"));
        put_file("e/EXEC.COM", guest_file("EXEC"));
        put_file("e/HELLO.COM", guest_file("HELLO"));
        m->set_vector(0x61, m->add_service(vpc::machine::stub_kind::IRET,
                                           [this](vpc::regs& r) { int61.push_back(r); }));
    }
    std::string run(const std::string& line, int status) {
        size_t at = mark();
        EXPECT_EQ(m->run_line(line), status) << line << "\n" << output_since(at);
        return output_since(at);
    }
};

TEST_P(Programs, RunByNameFromAnyDrive) {
    struct line_case {
        const char* line;
        int status;
        const char* output;
    };
    const line_case lines[] = {
        // Found without its extension, anywhere, with the full path after its environment.
        {"D:\\TOOLS\\ENVPATH a b", 0, "D:\\TOOLS\\ENVPATH.COM| a b"},
        {"d:\\tools\\show.exe", 42, "EXE here\n"},
        {"D:", 0, ""},
        {"PROG 7", 7, "Hello! world\nT\n"}, // .COM before .EXE
        {"PROG.EXE", 42, "EXE here\n"},
        {"TOOLS\\ENVPATH", 0, "D:\\TOOLS\\ENVPATH.COM|"},
        {"E:HELLO 5", 5, "Hello! world\nT\n"},
        {"NOSUCH", 1, "Bad command or file name\n"},
        {"TOOLS\\SHOW.TXT", 1, "Bad command or file name\n"},
    };
    for (const line_case& l : lines) EXPECT_EQ(run(l.line, l.status), l.output) << l.line;
}

TEST_P(Programs, ProgramRunsAnotherAndReadsItsReturnCode) {
    // EXEC.COM on E: runs D:\PROG.COM with the rest of its tail, from E: as the default drive.
    ASSERT_EQ(m->run_line("E:"), 0);
    EXPECT_EQ(run("EXEC D:\\PROG.COM 9", 9), "Hello! world\nT\n");
    ASSERT_EQ(int61.size(), 2u);
    EXPECT_EQ(int61[0].ax, 0x0009); // 4Dh: ended normally with 9
    EXPECT_EQ(int61[1].ax, 0x0000); // DOS gives the code once
    // The child's environment is a copy of the parent's, with its own path after it.
    EXPECT_EQ(run("EXEC D:\\TOOLS\\ENVPATH.COM x y", 0), "D:\\TOOLS\\ENVPATH.COM| x y");
    EXPECT_EQ(run("EXEC D:\\TOOLS\\SHOW.EXE", 42), "EXE here\n");
    // A child that is not there: 4Bh's error 2.
    EXPECT_EQ(run("EXEC D:\\NOSUCH.COM", 0xE2), "");
    // Everything the children had is free again: the next program loads where EXEC did.
    uint16_t free_seg = m->dos().free_seg();
    run("EXEC E:\\HELLO.COM 1", 1);
    EXPECT_EQ(m->dos().free_seg(), free_seg);
}

TEST_P(Programs, OverlayIsPlacedAndRelocatedWithoutAProcess) {
    const uint16_t seg = 0x7000, factor = 0x1234;
    m->write_asciiz(TEST_SEG, 0x000, "D:\\TOOLS\\SHOW.EXE");
    m->wr16(TEST_SEG, 0x100, seg);
    m->wr16(TEST_SEG, 0x102, factor);
    vpc::regs r{};
    r.ax = 0x4B03;
    r.ds = r.es = TEST_SEG;
    r.dx = 0x000;
    r.bx = 0x100;
    r.flags = 0x0202;
    m->interrupt(0x21, r);
    ASSERT_FALSE(carry(r)) << r.ax;
    // EXE.COM's load module starts 20h bytes into the file; its one relocation is the word at 1Ch.
    EXPECT_EQ(m->rd16(seg, 0), 0x1111);
    EXPECT_EQ(m->rd16(seg, 0x1C), factor);
    EXPECT_EQ(m->read_asciiz(seg, 0x1E, 8), "EXE here");
    EXPECT_EQ(m->dos().cur_psp(), vpc::SHELL_PSP);
}

FILES_BOTH_BUILDS(Programs);

} // namespace
} // namespace files_test
