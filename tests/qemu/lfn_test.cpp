// BRIDGE -L in Debian's QEMU: the DJGPP UNZIP of a kernel floppy that carries one (UNZIP.EXE on
// its A:, ../shared/freedos13's tools floppy) extracts an archive with long, nested, mixed-case
// and spaced member names onto D: over COM2; the host tree must be the archive's, names and
// bytes. Images of HOSTBRIDGE_DOS_IMAGES without UNZIP.EXE are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/clients/transcripts.h"
#include "tests/qemu/pc.h"
#include "tests/support/builds.h"
#include "tests/support/command.h"

namespace {

using namespace qemu_tests;
using test_support::build;

// The members, a directory's with "/" after it, and the text of each file.
const char* const MEMBERS[][2] = {
    {"A long file name.txt", "the first long name\r\n"},
    {"SHORT.TXT", "short\r\n"},
    {"Sub Folder/", nullptr},
    {"Sub Folder/another_long_name.markdown", "# nested\r\n"},
    {"Sub Folder/Deeper Still/MiXeD CaSe.Data", "mixed\r\n"},
};

class QemuLongNamesEmulated : public ::testing::TestWithParam<build> {};

TEST_P(QemuLongNamesEmulated, UnzipExtractsLongNamesOntoD) {
    SKIP_UNLESS_KERNEL(GetParam());
    std::string image = GetParam().image_path();
    if (test_support::run_command("mdir -b -i " + test_support::shell_quote(image) + " ::/UNZIP.EXE").status != 0) {
        GTEST_SKIP() << image << " carries no UNZIP.EXE";
    }
    pc m(image);
    // The archive, made on the host with Python's zipfile (stored members).
    fs::path zip = m.temp("x.zip");
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
    for (const auto& member : MEMBERS) {
        std::string text = member[1] ? member[1] : "";
        std::string literal;
        for (char c : text) literal += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
        if (member[1])
            script += "z.writestr('" + std::string(member[0]) + "', '" + literal + "')\n";
        else
            script += "z.writestr(zipfile.ZipInfo('" + std::string(member[0]) + "'), '')\n";
    }
    script += "z.close()\n";
    std::string py = m.temp("mkzip.py").string();
    std::ofstream(py) << script;
    ASSERT_EQ(test_support::run_command("python3 " + py + " " + zip.string()).status, 0);
    fs::copy_file(zip, m.share() / "X.ZIP");
    m.autoexec({"B:BRIDGE -2 -L", "B:HOSTDISK D:", "D:", "CD \\", "A:\\UNZIP -qq X.ZIP", "A:"});
    hostbridge_serve serve(m.share(), "unix:" + m.temp("com2").string(), m.temp("trace"));
    boot_result r = m.boot({"-serial", "unix:" + m.temp("com2").string()}, 120);
    ASSERT_EQ(r.status, 3) << r.console;
    fs::remove(m.share() / "X.ZIP");
    std::vector<std::string> names = {"Sub Folder/Deeper Still/"};
    for (const auto& member : MEMBERS) {
        names.push_back(member[0]);
        if (member[1]) {
            EXPECT_EQ(client_transcripts::host_file(m.share(), member[0]), member[1]) << member[0];
        }
    }
    std::sort(names.begin(), names.end());
    std::string tree;
    for (const std::string& n : names) tree += n + "\n";
    EXPECT_EQ(client_transcripts::host_tree(m.share()), tree) << r.console;
}

INSTANTIATE_TEST_SUITE_P(Kernels, QemuLongNamesEmulated, test_support::booted_builds(), test_support::build_name);

} // namespace
