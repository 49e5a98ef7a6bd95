// Real DOS kernels booted from the floppy images that HOSTBRIDGE_DOS_IMAGES lists: the BIOS is
// good enough for the kernel and its shell (commands typed at the prompt run, and the prompt
// comes back), its disks read and write (A: the image, B: the project's floppy), the image files
// stay as they were, and BRIDGE, started from B:, is found and watched.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "vpc/machine.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> dos_images() {
    const char* env = std::getenv("HOSTBRIDGE_DOS_IMAGES");
    std::string list = env ? env : DOS_IMAGES;
    std::vector<std::string> out;
    std::string item;
    for (char c : list + ";") {
        if (c == ';' || c == '|') {
            if (!item.empty()) out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return out;
}

std::string file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct boot_run {
    std::string out;
    int status = -1;
    std::string failure;
    uint64_t instructions = 0;
    vpc::watch_figures watched;
};

// Boots `image` and types `lines`, one at each key wait.
boot_run boot(const std::string& image, const std::vector<std::string>& lines,
              const std::string& share = ".") {
    vpc::config c;
    c.boot_floppy = image;
    c.share = share;
    c.watch = vpc::watch_mode::record;
    c.timeout = 60;
    boot_run r;
    vpc::machine m(c);
    size_t next = 0;
    auto start = std::chrono::steady_clock::now();
    try {
        r.status = m.boot([&](std::string& line) {
            if (next == lines.size()) return false;
            line = lines[next++];
            return true;
        });
    } catch (const vpc::failure& e) {
        r.failure = e.what();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The transcript has CR LF as LF; MS-DOS's line input echoes the Enter as a CR of its own
    // before the CR LF, which the screen shows the same.
    for (char ch : m.output())
        if (ch != '\r') r.out += ch;
    r.instructions = m.instructions();
    r.watched = m.watched();
    std::printf("%s: %zu lines, %.1f million instructions, %.2f s\n", fs::path(image).filename().c_str(),
                lines.size(), double(r.instructions) / 1e6, seconds);
    return r;
}

// The prompt: what the shell printed on the line where the first command was typed, before it.
std::string prompt_before(const std::string& out, const std::string& first) {
    size_t at = out.find(first);
    if (at == std::string::npos) return "";
    size_t line = out.rfind('\n', at);
    return out.substr(line == std::string::npos ? 0 : line + 1,
                      at - (line == std::string::npos ? 0 : line + 1));
}

#define NEED_IMAGES(list)                                                                                    \
    std::vector<std::string> list = dos_images();                                                            \
    if (list.empty())                                                                                        \
    GTEST_SKIP() << "no DOS boot image: set HOSTBRIDGE_DOS_IMAGES (;-separated floppy images)"

} // namespace

TEST(BootEmulated, CommandsRunAtTheKernelsPromptAndItComesBack) {
    NEED_IMAGES(images);
    std::string readme = file_text(FLOPPY_README);
    ASSERT_FALSE(readme.empty());
    const std::vector<std::string> lines = {"VER", "DIR A:\\", "DIR B:\\", "TYPE B:\\README.TXT", "B:BRIDGE"};
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        boot_run r = boot(image, lines);
        ASSERT_EQ(r.failure, "");
        EXPECT_EQ(r.status, 0);
        std::string prompt = prompt_before(r.out, "VER\n");
        ASSERT_FALSE(prompt.empty()) << r.out;
        // Each line was typed at the prompt, ran, and the prompt came back after the last.
        size_t at = 0;
        for (const std::string& l : lines) {
            size_t typed = r.out.find(prompt + l + "\n", at);
            ASSERT_NE(typed, std::string::npos) << l << " in\n" << r.out;
            at = typed + prompt.size() + l.size();
        }
        EXPECT_EQ(r.out.substr(r.out.size() - prompt.size()), prompt);
        std::string version = r.out.substr(r.out.find(prompt + "VER\n"), 200);
        // FreeCOM and MS-DOS print a version; Enhanced DR-DOS's VER its name and copyright.
        EXPECT_TRUE(version.find("ersion") != std::string::npos || version.find("DR-DOS") != std::string::npos)
            << version;
        EXPECT_NE(r.out.find("COMMAND  COM"), std::string::npos) << "DIR A:\\ lists the shell";
        EXPECT_NE(r.out.find("BRIDGE   COM"), std::string::npos) << "DIR B:\\ lists the project's floppy";
        EXPECT_NE(r.out.find("HOSTDISK COM"), std::string::npos);
        // TYPE of README.TXT prints the build's text (DOS line ends are LF in the transcript).
        size_t typed = r.out.find(prompt + "TYPE B:\\README.TXT\n");
        ASSERT_NE(typed, std::string::npos);
        std::string shown = r.out.substr(typed + prompt.size() + 19, readme.size());
        EXPECT_EQ(shown, readme);
        EXPECT_LT(r.instructions, 200'000'000u);
    }
}

TEST(BootEmulated, TheGuestWritesItsCopyOfAnImageNotTheFile) {
    NEED_IMAGES(images);
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        std::string before = file_text(image);
        boot_run r =
            boot(image, {"ECHO written on the floppy>A:\\NEW.TXT", "TYPE A:\\NEW.TXT", "DIR A:\\NEW.TXT"});
        ASSERT_EQ(r.failure, "");
        size_t echoed = r.out.find("TYPE A:\\NEW.TXT\n");
        ASSERT_NE(echoed, std::string::npos) << r.out;
        EXPECT_EQ(r.out.compare(echoed + 16, 20, "written on the floppy", 20), 0) << r.out.substr(echoed);
        EXPECT_NE(r.out.find("NEW      TXT"), std::string::npos) << r.out;
        EXPECT_TRUE(file_text(image) == before) << "the image file changed";
    }
}

TEST(BootEmulated, BridgeStartedFromBIsFoundAndWatched) {
    NEED_IMAGES(images);
    fs::path share = fs::temp_directory_path() / ("boot-share-" + std::to_string(::getpid()));
    fs::create_directories(share);
    std::ofstream(share / "HOST.TXT") << "from the host\r\n";
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        boot_run r = boot(image, {"B:BRIDGE", "B:HOSTDISK D:", "TYPE D:\\HOST.TXT"}, share.string());
        ASSERT_EQ(r.failure, "");
        if (r.out.find("Redirector Installed") == std::string::npos) {
            // This kernel's version is one BRIDGE refuses: then it must not stay watched.
            EXPECT_EQ(r.watched.calls, 0u);
            continue;
        }
        EXPECT_GT(r.watched.writes, 0u) << "BRIDGE's writes were checked while it installed";
        EXPECT_GT(r.watched.calls, 0u) << "its INT 2Fh entry was found";
        for (const std::string& v : r.watched.violations)
            ADD_FAILURE() << v; // what BRIDGE wrote out of bounds
    }
    fs::remove_all(share);
}

// run_line on a booted PC types each line at the kernel's prompt, as a person at its shell, and
// answers with the return code of the program the line ran. A question that the shell asks in
// the middle of a line (FreeCOM's COPY onto an existing file; MS-DOS 4.00's COPY replaces it
// without asking) is no prompt: the next line must not be typed into it as its answer.
TEST(BootEmulated, RunLineTypesLinesAtThePromptAndGivesTheReturnCode) {
    NEED_IMAGES(images);
    fs::path share = fs::temp_directory_path() / ("boot-lines-" + std::to_string(::getpid()));
    fs::create_directories(share);
    std::string big(1536 * 1024, '\0'); // long enough for the copy to poll the keyboard
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i % 251 == 0 ? i / 251 : 0);
    std::ofstream(share / "BIG.BIN", std::ios::binary) << big;
    std::ofstream(share / "HELLO.TXT") << "hello there\r\n";
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        fs::remove(share / "COPY.BIN");
        vpc::config c;
        c.boot_floppy = image;
        c.share = share.string();
        c.timeout = 60;
        auto lines = [&](bool answer_yes) {
            auto m = std::make_unique<vpc::machine>(c);
            EXPECT_EQ(m->run_line("B:HOSTDISK D:"), 1) << "no BRIDGE yet\n" << m->output();
            EXPECT_EQ(m->run_line("B:BRIDGE"), 0) << m->output();
            EXPECT_EQ(m->run_line("B:HOSTDISK D:"), 0) << m->output();
            if (answer_yes) m->queue_keys("Y");
            EXPECT_EQ(m->run_line("COPY D:\\BIG.BIN D:\\COPY.BIN"), 0);
            return m;
        };
        std::unique_ptr<vpc::machine> m = lines(false);
        EXPECT_TRUE(file_text(share / "COPY.BIN") == big);
        bool asked = false;
        try {
            m->run_line("COPY D:\\BIG.BIN D:\\COPY.BIN");
        } catch (const vpc::failure& e) {
            asked = true;
            std::string why = e.what();
            EXPECT_EQ(why.find(vpc::NO_KEY_MESSAGE), 0u) << why;
            EXPECT_NE(why.find("Overwrite 'D:\\COPY.BIN'"), std::string::npos) << why;
        }
        if (asked) m = lines(true); // the answer queued before the line
        size_t mark = m->output().size();
        EXPECT_EQ(m->run_line("TYPE D:\\HELLO.TXT"), 0);
        std::string out = m->output().substr(mark);
        EXPECT_EQ(out.find("TYPE D:\\HELLO.TXT"), 0u) << out;
        EXPECT_NE(out.find("\nhello there\n"), std::string::npos) << out;
        EXPECT_FALSE(m->key_available());
        EXPECT_TRUE(file_text(share / "COPY.BIN") == big);
    }
    fs::remove_all(share);
}
