// BRIDGE on real DOS kernels booted from the floppy images that HOSTBRIDGE_DOS_IMAGES lists: the
// kernel's own programs on the mapped drive D:, a sharing violation that the host reports, and the
// end of a program that leaves FCBs open. Each test boots once and types its lines in one batch;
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

// The first listed image that holds the kernel file named (as a FAT directory entry has it).
std::string image_with(const std::string& kernel_entry) {
    const char* env = std::getenv("HOSTBRIDGE_DOS_IMAGES");
    std::string list = env ? env : DOS_IMAGES, item;
    for (char c : list + ";") {
        if (c != ';' && c != '|') {
            item += c;
            continue;
        }
        if (!item.empty() && file_text(item).find(kernel_entry) != std::string::npos) return item;
        item.clear();
    }
    return "";
}
[[maybe_unused]] const char* const MSDOS4 = "MSDOS   SYS";
const char* const FREEDOS = "KERNEL  SYS";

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
[[maybe_unused]] std::string shown(const std::string& out, const std::string& prompt, const std::string& line,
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

} // namespace

// A program's end releases the FCB files that it left open, and only those: a child of a
// program that holds an FCB file ends, then the parent reads its file. On FreeDOS the process id
// is the current PSP (the kernel leaves the sharing PSP at 0), on MS-DOS 4.00 the sharing PSP.
TEST(BridgeBootEmulated, AProgramsEndReleasesItsOwnFcbFiles) {
    for (const char* kernel : {FREEDOS, MSDOS4}) {
        std::string image = image_with(kernel);
        if (image.empty()) continue;
        SCOPED_TRACE(image);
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
    }
    if (image_with(FREEDOS).empty() && image_with(MSDOS4).empty())
        GTEST_SKIP() << "no FreeDOS or MS-DOS 4.00 image";
}
