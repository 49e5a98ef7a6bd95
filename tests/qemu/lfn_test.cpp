// BRIDGE -L in Debian's QEMU: the DJGPP UNZIP of the FreeDOS floppy that carries one (UNZIP.EXE
// on its A:, ../shared/freedos13's tools floppy, named by HOSTBRIDGE_UMB_IMAGE) extracts an archive with long, nested, mixed-case
// and spaced member names onto D: over COM2; the host tree must be the archive's, names and
// bytes. Skipped without that floppy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/clients/transcripts.h"
#include "tests/qemu/pc.h"
#include "tests/support/builds.h"
#include "tests/support/command.h"

namespace {

using namespace qemu_tests;


// The members, a directory's with "/" after it, and the text of each file.
const char* const MEMBERS[][2] = {
    {"A long file name.txt", "the first long name\r\n"},
    {"SHORT.TXT", "short\r\n"},
    {"Sub Folder/", nullptr},
    {"Sub Folder/another_long_name.markdown", "# nested\r\n"},
    {"Sub Folder/Deeper Still/MiXeD CaSe.Data", "mixed\r\n"},
};

// The FreeDOS 2043 floppy that carries UNZIP and DOSLFN (../shared/freedos13's tools floppy, the
// one the upper memory test boots): HOSTBRIDGE_UMB_IMAGE.
std::string tools_image() {
    const char* env = std::getenv("HOSTBRIDGE_UMB_IMAGE");
    std::string image = env && *env ? env : UMB_IMAGE;
    return image.empty() || !fs::exists(image) ? "" : image;
}

TEST(QemuLongNamesEmulated, UnzipExtractsLongNamesOntoD) {
    std::string image = tools_image();
    if (image.empty()) GTEST_SKIP() << "no HOSTBRIDGE_UMB_IMAGE (the FreeDOS floppy with UNZIP and DOSLFN)";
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

// The oracle: LFN.COM (tests/clients) on the kernel's own A: with DOSLFN 0.41, then on D: with
// BRIDGE -L loaded after DOSLFN, in one boot; each serves its own drive. What A: shows is what D:
// must show, but for these lines, in order, each with its reason (an empty reason: the line
// before's). The listing of A: also holds the floppy's own files, left out; a path's drive
// letter is the drive's.
const char* const DIFFERENCES[][3] = {
    {"  flags=4006", "  flags=4002", "DOSLFN says FAT keeps names in Unicode (bit 2); the host's cross in the code page"},
    {"716C name too long: error 0002", "716C name too long: error 0003",
     "a name beyond 255 bytes: the host refuses the path (3), DOSLFN finds no file (2)"},
    {"A long file name.txt|ALONGF~1.TXT", "A long file name.txt|ALON~8J3.TXT",
     "aliases: DOSLFN numbers them, the host hashes the name; each drive's short calls take its own"},
    {"Another long one.markdown|ANOTHE~1.MAR", "Another long one.markdown|ANOT~F7U.MAR", ""},
    {"A:\\SUBFOL~1\\ANOTHE~1.MAR", "D:\\SUBF~NXF\\ANOT~UFY.MAR", ""},
    {"A:\\sub folder\\x y", "D:\\SUB FOLDER\\X Y",
     "7160h CL=0: the host upper-cases as DOS's own truename; DOSLFN keeps the case as typed"},
    {"71A6 handle: error 7100", "71A6 handle: ok", "DOSLFN 0.41 has no 71A6h (then the record is stale)"},
    {"  attributes=3A41", "  attributes=0020", ""},
    {"  links=0000", "  links=0001", ""},
    {"71A8 existing: error 0001", "71A8 existing: ok", "DOSLFN 0.41 refuses 71A8h (then the buffer is stale)"},
    {"A:\\sub folder\\x y", "RENA~RUH.TXT", ""},
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(QemuLongNamesEmulated, DoslfnsDriveBesideBridges) {
    std::string image = tools_image();
    if (image.empty()) GTEST_SKIP() << "no HOSTBRIDGE_UMB_IMAGE (the FreeDOS floppy with UNZIP and DOSLFN)";
    if (test_support::run_command("mdir -b -i " + test_support::shell_quote(image) + " ::/DOSLFN.COM").status != 0) {
        GTEST_SKIP() << image << " carries no DOSLFN.COM";
    }
    pc m(image);
    m.put_a("LFN.COM", fs::path(CLIENT_DIR) / "LFN.COM");
    m.autoexec({"A:\\DOSLFN", "B:BRIDGE -2 -L", "B:HOSTDISK D:", "A:\\LFN A", "A:\\LFN D"});
    hostbridge_serve serve(m.share(), "unix:" + m.temp("com2").string(), m.temp("trace"));
    boot_result r = m.boot({"-serial", "unix:" + m.temp("com2").string()}, 120);
    ASSERT_EQ(r.status, 3) << r.console;
    std::string on_a = shown(r.console, m.prompt(), "A:\\LFN A"), on_d = shown(r.console, m.prompt(), "A:\\LFN D");
    on_d = on_d.substr(0, on_d.find("D:\\>")); // LFN D leaves D: the current drive
    std::vector<std::string> expected;
    bool listing = false;
    size_t next = 0;
    for (std::string l : lines_of(on_a)) {
        if (l.rfind("714E D:\\*", 0) == 0) listing = true;
        if (l.rfind("714F", 0) == 0) listing = false;
        size_t bar = l.find('|');
        if (listing && bar != std::string::npos && l.find(" long ") == std::string::npos) continue;
        if (next < std::size(DIFFERENCES) && l == DIFFERENCES[next][0]) {
            l = DIFFERENCES[next++][1];
        } else if (l.rfind("A:\\", 0) == 0) {
            l[0] = 'D';
        }
        expected.push_back(l);
    }
    EXPECT_EQ(next, std::size(DIFFERENCES)) << on_a;
    EXPECT_EQ(expected, lines_of(on_d)) << on_a << "\n" << on_d;
}

// FreeCOM 0.86's COPY and DEL of long names on D:, then its DIR /LFN (which finds with AH=4Eh and
// asks 7160h for each entry's long name): made, removed and shown as the host has them. DIR's
// own argument goes to AH=4Eh, a short call: the directory is named by its alias there.
TEST(QemuLongNamesEmulated, FreecomDirCopyAndDelOfLongNames) {
    std::string image = tools_image();
    if (image.empty()) GTEST_SKIP() << "no HOSTBRIDGE_UMB_IMAGE (the FreeDOS floppy with UNZIP and DOSLFN)";
    if (test_support::run_command("mdir -b -i " + test_support::shell_quote(image) + " ::/DOSLFN.COM").status != 0) {
        GTEST_SKIP() << image << " is not the tools floppy (FreeCOM 0.86)";
    }
    pc m(image);
    std::ofstream(m.share() / "A long file name.txt") << "long\r\n";
    fs::create_directory(m.share() / "Sub Folder");
    m.autoexec({"B:BRIDGE -2 -L", "B:HOSTDISK D:", "D:", "COPY \"A long file name.txt\" \"Sub Folder\\Copied long name.txt\"",
                "DEL \"A long file name.txt\"", "DIR /LFN", "DIR /LFN SUBF~NXF", "A:"});
    hostbridge_serve serve(m.share(), "unix:" + m.temp("com2").string(), m.temp("trace"));
    boot_result r = m.boot({"-serial", "unix:" + m.temp("com2").string()}, 120);
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_EQ(client_transcripts::host_tree(m.share()), "Sub Folder/\nSub Folder/Copied long name.txt\n") << r.console;
    EXPECT_EQ(client_transcripts::host_file(m.share(), "Sub Folder/Copied long name.txt"), "long\r\n");
    // Each entry's short name (the host's alias, as in tests/clients), then its long name.
    std::string root = shown(r.console, "D:\\>", "DIR /LFN"), sub = shown(r.console, "D:\\>", "DIR /LFN SUBF~NXF");
    EXPECT_NE(root.find("SUBF~NXF             <DIR>"), std::string::npos) << root;
    EXPECT_NE(root.find(" Sub Folder"), std::string::npos) << root;
    EXPECT_EQ(root.find("A long file name.txt"), std::string::npos) << root;
    EXPECT_NE(sub.find(" Copied long name.txt"), std::string::npos) << sub;
}


} // namespace
