// BRIDGE on real DOS kernels booted from the floppy images that HOSTBRIDGE_DOS_IMAGES lists: the
// kernel's own programs on the mapped drive D:, a sharing violation that the host reports, the
// end of a program that leaves FCBs open, and device names on D: against the kernel's own A:. Each test boots once and types its lines in one batch;
// a test whose kernel is not among the images is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

#include "vpc/machine.h"

namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

const char* const MSDOS4 = "MSDOS   SYS";
// In Enhanced DR-DOS's KERNEL.SYS banner; FreeDOS 2046's floppy holds "Enhanced DR-DOS" too.
const char* const EDRDOS = "DRDOS, Inc.";
const char* const FREEDOS = "KERNEL  SYS";

// The first listed image that holds the kernel file named (as a FAT directory entry has it);
// for FreeDOS's, not Enhanced DR-DOS's of the same name.
std::string image_with(const std::string& kernel_entry) {
    const char* env = std::getenv("HOSTBRIDGE_DOS_IMAGES");
    std::string list = env ? env : DOS_IMAGES, item;
    for (char c : list + ";") {
        if (c != ';' && c != '|') {
            item += c;
            continue;
        }
        std::string text = item.empty() ? "" : file_text(item);
        bool other = kernel_entry == FREEDOS && text.find(EDRDOS) != std::string::npos;
        if (!other && text.find(kernel_entry) != std::string::npos) return item;
        item.clear();
    }
    return "";
}

#define NEED_KERNEL(image, entry)                                                                            \
    std::string image = image_with(entry);                                                                   \
    if (image.empty()) GTEST_SKIP() << "no image with " << entry << " in HOSTBRIDGE_DOS_IMAGES"

// A temporary host directory for the file server.
struct share_dir {
    fs::path path = fs::temp_directory_path() / ("bridge-boot-" + std::to_string(::getpid()));
    share_dir() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~share_dir() { fs::remove_all(path); }
    void put(const std::string& name, const std::string& text) const {
        fs::create_directories((path / name).parent_path());
        std::ofstream(path / name, std::ios::binary) << text;
    }
    void program(const std::string& name) const { fs::copy_file(fs::path(PROGRAM_DIR) / name, path / name); }
};

// Boots `image` with `share` as the host side, types `lines` one at each key wait and returns
// the transcript (LF line ends).
std::string boot(const std::string& image, const share_dir& share, const std::vector<std::string>& lines,
                 const std::string& trace_host = "") {
    vpc::config c;
    c.boot_floppy = image;
    c.share = share.path.string();
    c.trace_host = trace_host;
    c.watch = vpc::watch_mode::record;
    c.timeout = 60;
    vpc::machine m(c);
    size_t next = 0;
    std::string failure;
    try {
        m.boot([&](std::string& line) {
            if (next == lines.size()) return false;
            line = lines[next++];
            return true;
        });
    } catch (const vpc::failure& e) {
        failure = e.what();
    }
    std::string out;
    for (char ch : m.output())
        if (ch != '\r') out += ch;
    EXPECT_EQ(failure, "") << out;
    for (const std::string& v : m.watched().violations) ADD_FAILURE() << v;
    return out;
}

// What the command typed at the prompt printed: from after its line to the next prompt.
std::string shown(const std::string& out, const std::string& prompt, const std::string& line,
                  size_t from = 0) {
    size_t at = out.find(prompt + line + "\n", from);
    if (at == std::string::npos) return "<" + line + " not typed>";
    at += prompt.size() + line.size() + 1;
    size_t end = out.find("\n" + prompt, at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs `body` with the image of each of FreeDOS and MS-DOS 4.00 that the images hold, and the
// kernel's entry; the test is skipped when they hold neither.
template <class F> void on_each_kernel(F body) {
    bool any = false;
    for (const char* kernel : {FREEDOS, MSDOS4}) {
        std::string image = image_with(kernel);
        if (image.empty()) continue;
        any = true;
        SCOPED_TRACE(image);
        body(image, kernel);
    }
    if (!any) GTEST_SKIP() << "no FreeDOS or MS-DOS 4.00 image";
}

// A copy of `image` in `dir` with HBDEV.SYS (tests/boot/programs/hbdev.asm) installed: a DEVICE=
// line after its CONFIG.SYS (Enhanced DR-DOS's DCONFIG.SYS), written with mtools.
std::string with_driver(const std::string& image, const fs::path& dir) {
    fs::create_directories(dir);
    fs::path copy = dir / "A.img", config = dir / "CONFIG.SYS";
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    auto mcopy = [&](const std::string& from, const std::string& to) {
        return std::system(("mcopy -o -n -i '" + copy.string() + "' '" + from + "' '" + to + "' 2>/dev/null")
                               .c_str()) == 0;
    };
    std::string name = "DCONFIG.SYS";
    if (!mcopy("::" + name, config.string())) {
        name = "CONFIG.SYS";
        std::ofstream(config, std::ios::binary).close(); // none there: a new one
        mcopy("::" + name, config.string());
    }
    std::string text = file_text(config);
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    std::ofstream(config, std::ios::binary) << text << "DEVICE=A:\\HBDEV.SYS\r\n";
    EXPECT_TRUE(mcopy(config.string(), "::" + name)) << "mtools";
    EXPECT_TRUE(mcopy((fs::path(PROGRAM_DIR) / "HBDEV.SYS").string(), "::HBDEV.SYS")) << "mtools";
    return copy.string();
}

// Runs `body` with each image listed, whichever kernel it holds; skipped when none is listed.
template <class F> void on_each_image(F body) {
    const char* env = std::getenv("HOSTBRIDGE_DOS_IMAGES");
    std::string list = env ? env : DOS_IMAGES, item;
    bool any = false;
    for (char c : list + ";") {
        if (c != ';' && c != '|') {
            item += c;
            continue;
        }
        if (!item.empty()) {
            any = true;
            SCOPED_TRACE(item);
            body(item);
        }
        item.clear();
    }
    if (!any) GTEST_SKIP() << "no DOS boot image in HOSTBRIDGE_DOS_IMAGES";
}

// The shell's prompt: what it printed on the line where `first` was typed, before it.
std::string prompt_of(const std::string& out, const std::string& first) {
    size_t at = out.find(first + "\n");
    if (at == std::string::npos) return "<no prompt>";
    size_t line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return out.substr(line, at - line);
}

// Every text of a drive letter before a directory of the test's, as one letter: the two drives'
// transcripts compare line by line.
std::string one_drive(std::string text) {
    for (const char* from : {"A:\\DT", "D:\\DT"})
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) text[at] = 'X';
    return text;
}

} // namespace

// MS-DOS 4.00's utilities on D:. They are run from D:\DOS, copies made by COPY through BRIDGE, so
// the program files too are read through the redirector. Prompts that the utilities ask are
// answered by the line after them (COMP's "Compare more files").
TEST(BridgeBootEmulated, MsDos4UtilitiesWorkOnTheMappedDrive) {
    NEED_KERNEL(image, MSDOS4);
    share_dir share;
    share.put("SRC/A.TXT", "hello\r\n");
    share.put("SRC/SUB/B.TXT", "world\r\n");
    share.put("IN.TXT", "pear\r\napple\r\nfig x\r\n");
    share.put("RO.TXT", "kept\r\n");
    const std::vector<std::string> lines = {
        "B:BRIDGE", "B:HOSTDISK D:", "B:HOSTDISK +t", "B:HOSTDISK -t", "MD D:\\DOS", "COPY A:\\*.COM D:\\DOS",
        "COPY A:\\*.EXE D:\\DOS", "PATH D:\\DOS",
        // ATTRIB shows and sets the read-only bit: RO.TXT keeps it, IN.TXT loses it again.
        "ATTRIB D:\\IN.TXT", "ATTRIB +R D:\\RO.TXT", "ATTRIB +R D:\\IN.TXT", "ATTRIB -R D:\\IN.TXT",
        "ATTRIB D:\\RO.TXT", "MEM /PROGRAM",
        // XCOPY /S from D: to D: and from A: to D:, into directories that exist (else it asks).
        "MD D:\\DST", "XCOPY D:\\SRC D:\\DST /S", "MD A:\\T", "ECHO x> A:\\T\\X.TXT", "MD A:\\T\\S",
        "ECHO yy> A:\\T\\S\\Y.TXT", "MD D:\\FROMA", "XCOPY A:\\T D:\\FROMA /S",
        // FC and COMP between A: and D:, same and different.
        "COPY A:\\T\\X.TXT D:\\X.TXT", "FC A:\\T\\X.TXT D:\\X.TXT", "COMP A:\\T\\X.TXT D:\\X.TXT", "N",
        "FC A:\\T\\X.TXT D:\\IN.TXT", "COMP A:\\T\\X.TXT D:\\IN.TXT", "N",
        // SORT and FIND reading and writing D:, TREE of D:.
        "SORT < D:\\IN.TXT > D:\\OUT.TXT", "FIND \"x\" D:\\IN.TXT > D:\\FOUND.TXT", "FIND \"x\" D:\\IN.TXT",
        "TREE D:\\"};
    std::string out = boot(image, share, lines);
    const std::string p = "A>";

    // MEM names BRIDGE's memory blocks; the program block is what BRIDGE reports as kept.
    std::string mem = shown(out, p, "MEM /PROGRAM");
    unsigned long mem_bytes = 0;
    std::istringstream mem_lines(mem);
    for (std::string l; std::getline(mem_lines, l);) {
        std::istringstream words(l);
        std::string address, name, size, type;
        if (words >> address >> name >> size >> type && name == "BRIDGE" && type == "Program")
            mem_bytes = std::stoul(size, nullptr, 16);
    }
    ASSERT_NE(mem_bytes, 0u) << mem;
    std::string status = shown(out, p, "B:HOSTDISK +t");
    size_t rs = status.find("resident size=");
    ASSERT_NE(rs, std::string::npos) << status;
    unsigned long own = std::stoul(status.substr(rs + 14));
    std::printf("MEM /PROGRAM: BRIDGE's program block %lu bytes; BRIDGE's own resident size %lu bytes\n",
                mem_bytes, own);
    // MEM counts the block's paragraphs, one more than the end of BRIDGE's data.
    EXPECT_GE(mem_bytes, own);
    EXPECT_LE(mem_bytes, own + 32);

    EXPECT_TRUE(contains(shown(out, p, "XCOPY D:\\SRC D:\\DST /S"), "2 File(s) copied")) << out;
    EXPECT_EQ(file_text(share.path / "DST/A.TXT"), "hello\r\n");
    EXPECT_EQ(file_text(share.path / "DST/SUB/B.TXT"), "world\r\n");
    EXPECT_TRUE(contains(shown(out, p, "XCOPY A:\\T D:\\FROMA /S"), "2 File(s) copied")) << out;
    EXPECT_EQ(file_text(share.path / "FROMA/X.TXT"), "x\r\n");
    EXPECT_EQ(file_text(share.path / "FROMA/S/Y.TXT"), "yy\r\n");

    EXPECT_TRUE(contains(shown(out, p, "FC A:\\T\\X.TXT D:\\X.TXT"), "no differences encountered")) << out;
    EXPECT_TRUE(contains(shown(out, p, "COMP A:\\T\\X.TXT D:\\X.TXT"), "Files compare OK")) << out;
    std::string fc = shown(out, p, "FC A:\\T\\X.TXT D:\\IN.TXT");
    EXPECT_TRUE(contains(fc, "***** D:\\IN.TXT\npear\napple\nfig x\n")) << fc;
    EXPECT_TRUE(contains(shown(out, p, "COMP A:\\T\\X.TXT D:\\IN.TXT"), "Files are different sizes")) << out;

    EXPECT_EQ(file_text(share.path / "OUT.TXT"), "apple\r\nfig x\r\npear\r\n");
    EXPECT_TRUE(contains(file_text(share.path / "FOUND.TXT"), "---------- D:\\IN.TXT\r\nfig x\r\n"));
    EXPECT_TRUE(contains(shown(out, p, "FIND \"x\" D:\\IN.TXT"), "fig x")) << out;
    std::string tree = shown(out, p, "TREE D:\\");
    for (const char* dir : {"DOS", "SRC", "SUB", "DST", "FROMA"}) EXPECT_TRUE(contains(tree, dir)) << tree;

    EXPECT_TRUE(contains(shown(out, p, "ATTRIB D:\\IN.TXT"), "  A          D:\\IN.TXT")) << out;
    EXPECT_TRUE(contains(shown(out, p, "ATTRIB D:\\RO.TXT"), "  A    R     D:\\RO.TXT")) << out;
    auto writable = [&](const char* name) {
        return (fs::status(share.path / name).permissions() & fs::perms::owner_write) != fs::perms::none;
    };
    EXPECT_FALSE(writable("RO.TXT"));
    EXPECT_TRUE(writable("IN.TXT"));
    fs::permissions(share.path / "RO.TXT", fs::perms::owner_write, fs::perm_options::add);
}

// A program's end releases the FCB files that it left open, and only those: a child of a
// program that holds an FCB file ends, then the parent reads its file. On FreeDOS the process id
// is the current PSP (the kernel leaves the sharing PSP at 0), on MS-DOS 4.00 the sharing PSP.
TEST(BridgeBootEmulated, AProgramsEndReleasesItsOwnFcbFiles) {
    on_each_kernel([](const std::string& image, const char*) {
        share_dir share;
        share.program("FCBKEEP.COM");
        share.put("PARENT.DAT", "abc");
        share.put("CHILD.DAT", "def");
        std::string out =
            boot(image, share, {"B:BRIDGE", "B:HOSTDISK D:", "B:HOSTDISK +t", "D:\\FCBKEEP", "REM"});
        size_t child = out.find("open child FCB=0000");
        ASSERT_NE(child, std::string::npos) << out;
        size_t died = out.find("###PID ", child);
        ASSERT_NE(died, std::string::npos) << out;
        EXPECT_NE(out.substr(died, 12), "###PID 0000 ") << "a process id of its own";
        size_t read = out.find("read parent FCB after the child=0000\nbyte=0061", died);
        EXPECT_NE(read, std::string::npos) << out;
        std::string at_child_end = out.substr(died, read - died);
        EXPECT_TRUE(contains(at_child_end, "###Eulogy close \\CHILD.DAT")) << at_child_end;
        EXPECT_FALSE(contains(at_child_end, "PARENT.DAT")) << at_child_end;
        EXPECT_TRUE(contains(out.substr(read), "###Eulogy close \\PARENT.DAT")) << out.substr(read);
        EXPECT_FALSE(contains(out, "bad fcb")) << out;
        EXPECT_FALSE(contains(out, "no FCBs left")) << out;
    });
}

// A sharing violation that the host reports for an open on D:, with no INT 24h handler of the
// program's own: one prompt, never the kernel's and bridge's both. MS-DOS 4.00's command processor
// shows bridge's report (its code gets bridge's text through INT 2Fh AX=0502h); FreeCOM words the
// prompt itself from the INT 24h registers, which name drive D: and a sharing violation. Answered Fail, the open fails: with 05h on MS-DOS
// 4.00, as it does on its own drive under SHARE, with the redirector's 20h on FreeDOS. A delete
// or a rename of the file held open is refused by the host with 05h, and no prompt.
TEST(BridgeBootEmulated, ASharingViolationGetsOnePrompt) {
    on_each_kernel([](const std::string& image, const char* kernel) {
        share_dir share;
        share.program("SHARED.COM");
        std::string out = boot(image, share, {"B:BRIDGE", "B:HOSTDISK D:", "D:\\SHARED", "F", "REM"});
        size_t prompts = 0;
        for (size_t at = out.find("ail?"); at != std::string::npos; at = out.find("ail?", at + 1)) prompts++;
        EXPECT_EQ(prompts, 1u) << out;
        bool msdos = kernel == MSDOS4;
        EXPECT_EQ(contains(out, "Sharing Violation: D:\\HELD.TXT\nAbort, Retry, Fail?"), msdos) << out;
        // FreeCOM words it from the INT 24h registers: the drive in AL, the code in DI.
        if (contains(out, "FreeCom")) {
            EXPECT_TRUE(contains(out, "Error reading from drive D: DOS area: sharing violation")) << out;
        }
        EXPECT_TRUE(contains(out, "open deny all: ok")) << out;
        EXPECT_TRUE(contains(out, msdos ? "open deny none: error 0005" : "open deny none: error 0020"))
            << out;
        EXPECT_TRUE(contains(out, "delete held: error 0005")) << out;
        EXPECT_TRUE(contains(out, "rename held: error 0005")) << out;
        EXPECT_TRUE(contains(out, "delete closed: ok")) << out;
        EXPECT_FALSE(fs::exists(share.path / "HELD.TXT"));
    });
}

// DEVNAMES's transcript without its calls for names in the directory NOPE, which does not exist:
// each such call's line and the indented lines of its results.
std::string without_missing_directory(const std::string& table) {
    std::istringstream lines(table);
    std::string kept;
    bool skip = false;
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("  ", 0) != 0) skip = l.rfind("NOPE\\", 0) == 0;
        if (!skip) kept += l + "\n";
    }
    return kept;
}

// A character device's name in a directory of D: is the device, as on the kernel's own drive.
// DEVNAMES runs its table of device names and calls (tests/boot/programs/devnames.asm) in A:\DT
// and in D:\DT, and in the two roots, and both drives print the same; so do the batch idiom IF
// EXIST DIR\NUL (the directory exists) and its denial for a directory that does not, output
// redirected to DIR\CON, a COPY to DIR\NUL, a wildcard rename that matches nothing and a rename
// of a file to its own name. The table's names include HBDEV$, a driver installed in a copy of
// the image (tests/boot/programs/hbdev.asm). No file of a device's name reaches the host.
TEST(BridgeBootEmulated, DeviceNamesOnTheMappedDriveAnswerAsOnTheKernelsOwnDrive) {
    on_each_image([](const std::string& listed) {
        share_dir share;
        share.program("DEVNAMES.COM");
        std::string image = with_driver(listed, share.path.string() + "-image");
        const std::vector<std::string> checks = {
            "D:\\DEVNAMES @:\\DT",           "D:\\DEVNAMES @:",
            "IF EXIST @:\\DT\\NUL ECHO yes", "IF EXIST @:\\DT\\NOPE\\NUL ECHO yes",
            "ECHO x> @:\\DT\\CON",           "COPY A:\\COMMAND.COM @:\\DT\\NUL",
            "ECHO y> @:\\DT\\F.TXT",         "REN @:\\DT\\NOPE*.TXT *.BAK",
            "REN @:\\DT\\F.TXT F.TXT",       "DEL @:\\DT\\F.TXT"};
        std::vector<std::string> lines = {"B:BRIDGE", "B:HOSTDISK D:"};
        for (char drive : {'A', 'D'})
            for (std::string line : checks) {
                line[line.find('@')] = drive;
                lines.push_back(line);
            }
        std::string out = boot(image, share, lines);
        const std::string prompt = prompt_of(out, "B:BRIDGE");
        for (std::string line : checks) {
            std::string on_a = line, on_d = line;
            on_a[on_a.find('@')] = 'A';
            on_d[on_d.find('@')] = 'D';
            std::string own = one_drive(shown(out, prompt, on_a)),
                        mapped = one_drive(shown(out, prompt, on_d));
            EXPECT_FALSE(contains(own, "not typed")) << out;
            // FreeDOS 2043 opens a device's name on a network drive itself, without asking the
            // redirector, in a directory that does not exist too (its own drive gives 03h there):
            // the kernel's doing, so those lines are not compared on it.
            if (contains(out, "(build 2043")) {
                own = without_missing_directory(own);
                mapped = without_missing_directory(mapped);
            }
            EXPECT_EQ(mapped, own) << on_d;
        }
        // The table's lines that show the device opened, found and written on the mapped drive.
        std::string table = shown(out, prompt, "D:\\DEVNAMES D:\\DT");
        EXPECT_TRUE(contains(table, "NUL open: ok\n  4400h: ok\n  device information=80C4\n  write: ok\n"))
            << table;
        EXPECT_TRUE(contains(table, "CLOCK$ find first: ok\n  attribute=0040\nCLOCK$\n")) << table;
        EXPECT_TRUE(contains(table, "HBDEV$.X open: ok\n  4400h: ok\n  device information=80C0\n")) << table;
        EXPECT_TRUE(contains(shown(out, prompt, "IF EXIST D:\\DT\\NUL ECHO yes"), "yes")) << out;
        ASSERT_TRUE(fs::is_directory(share.path / "DT")) << out;
        for (const auto& e : fs::directory_iterator(share.path / "DT"))
            ADD_FAILURE() << "on the host: " << e.path();
        for (const auto& e : fs::directory_iterator(share.path))
            if (e.path().filename() != "DT" && e.path().filename() != "DEVNAMES.COM")
                ADD_FAILURE() << "on the host: " << e.path();
        fs::remove_all(share.path.string() + "-image");
    });
}

// Which files a delete takes by their attributes, on each kernel as on its own drive: DELATTR
// (tests/boot/programs/delattr.asm) in A:\DT and in D:\DT prints the same: the handle delete
// takes hidden and system files; a plain FCB's delete takes normal files only on MS-DOS 4.00
// and Enhanced DR-DOS, all on FreeDOS; an extended FCB's the files its attribute names, also
// with a wildcard. The shell's DEL of a hidden file then says the same on both drives.
TEST(BridgeBootEmulated, ADeleteOnTheMappedDriveTakesTheFilesTheKernelsOwnDriveTakes) {
    on_each_image([](const std::string& image) {
        share_dir share;
        share.program("DELATTR.COM");
        const std::vector<std::string> checks = {"D:\\DELATTR @:\\DT", "DEL @:\\DT\\H.TXT",
                                                 "IF EXIST @:\\DT\\H.TXT ECHO hidden file there"};
        // VER first: FreeDOS 2043 and 2046 take its first key for their "Press F8" pause.
        std::vector<std::string> lines = {"VER", "B:BRIDGE", "B:HOSTDISK D:"};
        for (char drive : {'A', 'D'})
            for (std::string line : checks) {
                line[line.find('@')] = drive;
                lines.push_back(line);
            }
        std::string out = boot(image, share, lines);
        const std::string prompt = prompt_of(out, "B:BRIDGE");
        for (std::string line : checks) {
            std::string on_a = line, on_d = line;
            on_a[on_a.find('@')] = 'A';
            on_d[on_d.find('@')] = 'D';
            std::string own = one_drive(shown(out, prompt, on_a)), mapped = one_drive(shown(out, prompt, on_d));
            EXPECT_FALSE(contains(own, "not typed")) << out;
            EXPECT_EQ(mapped, own) << on_d;
        }
        std::string table = shown(out, prompt, "D:\\DELATTR D:\\DT") + "\n"; // its last line too
        EXPECT_TRUE(contains(table, "41h hidden: ok\n  left: N.TXT S.TXT\n")) << table;
        EXPECT_TRUE(contains(table, "13h extended 02h hidden, AL=0000\n  left: N.TXT S.TXT\n")) << table;
        EXPECT_TRUE(contains(table, "13h extended 06h ????????.TXT, AL=0000\n  left:\n")) << table;
    });
}

// A failed open on D: leaves no file table entry taken: after TYPE of a missing file with its
// output redirected (the shell's create, then the failing open), OPENS (tests/boot/programs/
// opens.asm) holds as many files open at once in D:\DT as in A:\DT. On Enhanced DR-DOS the
// entry stayed marked busy, one fewer open.
TEST(BridgeBootEmulated, AFailedOpenOnTheMappedDriveLeavesNoFileTableEntryTaken) {
    on_each_image([](const std::string& image) {
        share_dir share;
        share.program("OPENS.COM");
        const std::vector<std::string> checks = {"MD @:\\DT", "TYPE @:\\DT\\NOSUCH.TXT > @:\\DT\\ERR.TXT",
                                                 "TYPE @:\\DT\\NOSUCH.TXT > @:\\DT\\ERR.TXT", "D:\\OPENS @:\\DT"};
        std::vector<std::string> lines = {"VER", "B:BRIDGE", "B:HOSTDISK D:"};
        for (char drive : {'A', 'D'})
            for (std::string line : checks) {
                while (line.find('@') != std::string::npos) line[line.find('@')] = drive;
                lines.push_back(line);
            }
        std::string out = boot(image, share, lines);
        const std::string prompt = prompt_of(out, "B:BRIDGE");
        std::string own = shown(out, prompt, "D:\\OPENS A:\\DT"), mapped = shown(out, prompt, "D:\\OPENS D:\\DT");
        EXPECT_TRUE(contains(own, "open at once=")) << out;
        EXPECT_EQ(mapped, own) << out;
    });
}

// A host that does not answer, on Enhanced DR-DOS: the kernel raises a critical error for the
// redirector's "not ready" itself but names no drive ("drive `"), so BRIDGE raises it, for D:.
// Retry asks the host again, Fail gives the program the kernel's "fail on INT 24h".
TEST(BridgeBootEmulated, ANotReadyHostGivesTheMappedDrivesPromptOnEnhancedDrDos) {
    NEED_KERNEL(image, EDRDOS);
    share_dir share;
    vpc::config c;
    c.boot_floppy = image;
    c.share = share.path.string();
    c.timeout = 60;
    vpc::machine m(c);
    m.on_doorbell([](uint8_t*, size_t) {}); // the host never answers
    // BRIDGE's "Fileserver timeout..." waits for a key, then the prompt for its answer.
    const std::vector<std::string> lines = {"B:BRIDGE", "B:HOSTDISK D:", "DIR D:\\", " ", "R", " ", "F",
                                            "REM"};
    size_t next = 0;
    try {
        m.boot([&](std::string& line) {
            if (next == lines.size()) return false;
            line = lines[next++];
            return true;
        });
    } catch (const vpc::failure& e) {
        ADD_FAILURE() << e.what();
    }
    std::string out;
    for (char ch : m.output())
        if (ch != '\r') out += ch;
    std::string prompt = "Not ready error reading drive D\nAbort, Retry, Fail ?";
    size_t first = out.find(prompt);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(prompt, first + 1), std::string::npos) << "Retry asked the host again:\n" << out;
    EXPECT_FALSE(contains(out, "drive `")) << out;
}

// What the kernel answers to INT 21h AX=4409h for the boot drive A: and for D: (REMOTE.COM): the
// attribute word, from its line "X: attributes=XXXX".
unsigned drive_attributes(const std::string& out, char drive) {
    std::string key = std::string(1, drive) + ": attributes=";
    size_t at = out.find(key);
    return at == std::string::npos ? 0xFFFFFFFFu : unsigned(std::stoul(out.substr(at + key.size(), 4), nullptr, 16));
}

// The program blocks that MCBS.COM lists under the name given.
size_t blocks_named(const std::string& listing, const std::string& name) {
    size_t n = 0;
    std::istringstream lines(listing);
    for (std::string l; std::getline(lines, l);)
        if (l.size() > name.size() && l.compare(l.size() - name.size() - 1, name.size() + 1, " " + name) == 0) n++;
    return n;
}

// On each kernel: D: is a network drive to INT 21h AX=4409h (bit 12, which the kernel's own A:
// has not); BRIDGE -U refuses while a file of D: is open (the standard input of BRIDGE itself)
// and changes nothing, and while D: is the current drive; a resident program that closed its FCB
// on D: keeps nothing open; BRIDGE -U
// removes BRIDGE, after which DIR D: gets the kernel's word for a drive letter of no drive (E:'s)
// and the memory chain holds no block of BRIDGE's; BRIDGE then installs and serves again; BRIDGE
// -U refuses while a resident program holds an FCB of D: open, and while a program that hooked
// INT 2Fh after BRIDGE is resident.
TEST(BridgeBootEmulated, BridgeIsRemovedAndInstallsAgain) {
    on_each_kernel([](const std::string& image, const char* kernel) {
        bool msdos = kernel == MSDOS4;
        share_dir share;
        share.put("A.TXT", "kept\r\n");
        share.put("KEPT.DAT", "abc");
        for (const char* name : {"REMOTE.COM", "HOOK2F.COM", "MCBS.COM", "FCBTSR.COM"}) share.program(name);
        std::vector<std::string> lines = {"DIR E:\\",       "B:BRIDGE",      "B:HOSTDISK D:", "COPY D:\\MCBS.COM A:\\",
                                          "D:\\REMOTE",     "A:\\MCBS",      "B:BRIDGE -U < D:\\A.TXT",
                                          "TYPE D:\\A.TXT", "D:",            "B:BRIDGE -U",   "A:",
                                          "D:\\FCBTSR C",   "B:BRIDGE -U",   "DIR D:\\",
                                          "A:\\MCBS",       "B:BRIDGE",      "B:HOSTDISK D:", "TYPE D:\\A.TXT",
                                          "D:\\FCBTSR",     "B:BRIDGE -U",   "D:\\HOOK2F",    "B:BRIDGE -U",
                                          "TYPE D:\\A.TXT"};
        // MS-DOS 4.00's own MEM, before and after.
        if (msdos) {
            lines.insert(lines.begin() + 5, "MEM /PROGRAM");
            lines.insert(lines.begin() + 15, "MEM /PROGRAM");
        }
        std::string out = boot(image, share, lines);
        const std::string p = msdos ? "A>" : "A:\\>";
        // Each line's output in turn: a line typed twice is found after the first.
        size_t from = 0;
        auto next = [&](const std::string& line, const std::string& prompt = "") {
            const std::string& at_prompt = prompt.empty() ? p : prompt;
            std::string text = shown(out, at_prompt, line, from);
            size_t at = out.find(at_prompt + line + "\n", from);
            if (at != std::string::npos) from = at + 1;
            return text;
        };
        std::string no_drive = next("DIR E:\\");
        next("B:BRIDGE");
        next("B:HOSTDISK D:");
        next("COPY D:\\MCBS.COM A:\\");
        std::string remote = next("D:\\REMOTE");
        EXPECT_EQ(drive_attributes(remote, 'A') & 0x1000, 0u) << remote;
        EXPECT_EQ(drive_attributes(remote, 'D') & 0x1000, 0x1000u) << remote;
        std::string mem_before = msdos ? next("MEM /PROGRAM") : "";
        EXPECT_EQ(blocks_named(next("A:\\MCBS"), "BRIDGE"), 1u) << out;

        EXPECT_TRUE(contains(next("B:BRIDGE -U < D:\\A.TXT"), "Can't remove the Redirector: A.TXT is open\n"))
            << out;
        EXPECT_TRUE(contains(next("TYPE D:\\A.TXT"), "kept")) << out;
        next("D:");
        const std::string on_d = msdos ? "D>" : "D:\\>";
        EXPECT_TRUE(contains(next("B:BRIDGE -U", on_d), "Can't remove the Redirector: D: is the current drive\n"))
            << out;
        next("A:", on_d);
        EXPECT_TRUE(contains(next("D:\\FCBTSR C"), "close FCB=0000")) << out;
        EXPECT_TRUE(contains(next("B:BRIDGE -U"), "Redirector Removed\n")) << out;
        std::string gone = next("DIR D:\\");
        for (char& c : no_drive)
            if (c == 'E') c = 'D';
        EXPECT_EQ(gone, no_drive);
        std::string mem_after = msdos ? next("MEM /PROGRAM") : "";
        EXPECT_EQ(blocks_named(next("A:\\MCBS"), "BRIDGE"), 0u) << out;
        if (msdos) {
            EXPECT_TRUE(contains(mem_before, "BRIDGE")) << mem_before;
            EXPECT_FALSE(contains(mem_after, "BRIDGE")) << mem_after;
        }

        EXPECT_TRUE(contains(next("B:BRIDGE"), "Redirector Installed")) << out;
        next("B:HOSTDISK D:");
        EXPECT_TRUE(contains(next("TYPE D:\\A.TXT"), "kept")) << out;
        EXPECT_TRUE(contains(next("D:\\FCBTSR"), "read FCB=0000")) << out;
        EXPECT_TRUE(contains(next("B:BRIDGE -U"), "Can't remove the Redirector: KEPT.DAT is open\n")) << out;
        next("D:\\HOOK2F");
        EXPECT_TRUE(contains(next("B:BRIDGE -U"), "Can't remove the Redirector: INT 2Fh was hooked after it\n"))
            << out;
        EXPECT_TRUE(contains(next("TYPE D:\\A.TXT"), "kept")) << out;
    });
}
