// The write watch of the virtual PC: it follows every call into a watched resident program and
// reports each write outside what the call may write, with the address, the writing code's CS:IP
// and the call's AX. BRIDGE started in the emulated build is watched from its installation on, so
// every emulated test runs under the watch; the native build runs on the host and is not watched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bridge_map.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;
using vpc::regs;

struct temp_dir {
    fs::path path;
    temp_dir() {
        char tmpl[] = "/tmp/robust-watch-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { fs::remove_all(path); }
};

std::string file_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A hand-made resident handler at 7000:0000: for INT 2Fh it writes a byte of its own image, then
// one at 0000:0600, and returns; at 7000:0020 the same first write, reached by a far call.
const uint16_t HANDLER_SEG = 0x7000;
void put_handler(vpc::machine& m) {
    const std::vector<uint8_t> code = {
        0x2E, 0xC6, 0x06, 0x00, 0x02, 0xAA, // 0000: mov byte [cs:0200h], 0AAh
        0xB8, 0x00, 0x00,                   // 0006: mov ax, 0
        0x8E, 0xD8,                         // 0009: mov ds, ax
        0xC6, 0x06, 0x00, 0x06, 0x55,       // 000B: mov byte [0600h], 55h
        0xCF,                               // 0010: iret
    };
    const std::vector<uint8_t> far_routine = {
        0x2E, 0xC6, 0x06, 0x00, 0x02, 0xBB, // 0020: mov byte [cs:0200h], 0BBh
        0xCB,                               // 0026: retf
    };
    m.write(HANDLER_SEG, 0, code.data(), code.size());
    m.write(HANDLER_SEG, 0x20, far_routine.data(), far_routine.size());
    m.code_changed(HANDLER_SEG, 0, 0x100);
    m.set_vector(0x2F, uint32_t(HANDLER_SEG) << 16);
    m.watch_resident(HANDLER_SEG, 0x300, uint32_t(HANDLER_SEG) << 16);
}

regs call_1108() {
    regs r{};
    r.ax = 0x1108;
    r.ss = 0x9000;
    r.sp = 0x1000;
    return r;
}

TEST(Watch, AWriteOutsideTheCallFailsTheRunSayingWhereWhoAndWhichCall) {
    vpc::machine m;
    put_handler(m);
    regs r = call_1108();
    try {
        m.interrupt(0x2F, r);
        FAIL() << "the write at 0000:0600 went unnoticed";
    } catch (const vpc::failure& e) {
        EXPECT_EQ(std::string(e.what()),
                  "a write outside what the program may write: 1 byte at 00600h by the code at 7000:000B, "
                  "serving INT 2Fh AX=1108h (caller's stack 9000:0FFA)");
    }
    EXPECT_EQ(m.rd8(HANDLER_SEG, 0x200), 0xAA) << "the write into its own image was let through";
    ASSERT_EQ(m.watched().violations.size(), 1u);
    EXPECT_EQ(m.watched().calls, 1u);
}

TEST(Watch, RecordOnlyKeepsEveryViolationAndRunsOn) {
    vpc::config cfg;
    cfg.watch = vpc::watch_mode::record;
    vpc::machine m(cfg);
    put_handler(m);
    for (int i = 0; i < 3; i++) {
        regs r = call_1108();
        m.interrupt(0x2F, r);
    }
    EXPECT_EQ(m.rd8(0, 0x600), 0x55);
    EXPECT_EQ(m.watched().calls, 3u);
    EXPECT_EQ(m.watched().writes, 6u);
    ASSERT_EQ(m.watched().violations.size(), 3u);
    // Code of the program that runs without a call into its entry writes outside any call.
    regs r{};
    m.far_call(HANDLER_SEG, 0x20, r);
    ASSERT_EQ(m.watched().violations.size(), 4u);
    EXPECT_NE(m.watched().violations.back().find("by the code at 7000:0020, outside any call it serves"),
              std::string::npos)
        << m.watched().violations.back();
}

TEST(Watch, OffWatchesNothing) {
    vpc::config cfg;
    cfg.watch = vpc::watch_mode::off;
    vpc::machine m(cfg);
    put_handler(m);
    regs r = call_1108();
    m.interrupt(0x2F, r);
    EXPECT_EQ(m.watched().writes, 0u);
    EXPECT_TRUE(m.watched().violations.empty());
}

// BRIDGE started by name is watched from its first instruction: its installation writes (its own
// memory, the INT 2Fh vector) are checked before any call reaches it.
TEST(Watch, TheInstallationIsWatched) {
    vpc::config cfg;
    cfg.watch = vpc::watch_mode::record;
    vpc::machine m(cfg);
    ASSERT_EQ(m.run_line("BRIDGE"), 0);
    EXPECT_EQ(m.watched().calls, 0u);
    EXPECT_GT(m.watched().writes, 100u);
    EXPECT_TRUE(m.watched().violations.empty()) << m.watched().violations[0];
    regs r{};
    r.ax = 0x5100;
    m.interrupt(0x2F, r);
    EXPECT_EQ(m.watched().calls, 1u);
}

// The real BRIDGE.COM, watched as if its image ended where its data begins: its writes to its
// own stack are reported, so the hook does see the binary's writes.
TEST(Watch, SeesTheWritesOfTheRealBinary) {
    vpc::config cfg;
    cfg.watch = vpc::watch_mode::record;
    vpc::machine m(cfg);
    ASSERT_EQ(m.exec(cfg.dos_dir + "/BRIDGE.COM", ""), 0); // not by name: not watched by itself
    EXPECT_EQ(m.watched().writes, 0u);
    uint32_t entry = m.vector(0x2F);
    m.watch_resident(uint16_t(entry >> 16), test_support::bridge_map(cfg.dos_dir).own_stack, entry);
    regs r{};
    r.ax = 0x5100;
    m.interrupt(0x2F, r);
    EXPECT_EQ(r.bx, 0x010C);
    EXPECT_EQ(m.watched().calls, 1u);
    ASSERT_FALSE(m.watched().violations.empty());
    EXPECT_NE(m.watched().violations[0].find(", serving INT 2Fh AX=5100h"), std::string::npos)
        << m.watched().violations[0];
}

// One session on a mapped drive through the shell and hostdisk: once with the watch off, once on.
// The guest must see no difference; the watch must have followed bridge's calls. The times of the
// two runs are the watch's cost.
struct session_result {
    std::string output, copied;
    vpc::watch_figures figures;
    double seconds;
};

session_result run_session(vpc::watch_mode mode) {
    temp_dir dir;
    std::string big(150 * 1024, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 + i / 7);
    std::ofstream(dir.path / "BIG.BIN", std::ios::binary) << big;
    vpc::config cfg;
    cfg.share = dir.path.string();
    cfg.watch = mode;
    vpc::machine m(cfg);
    auto start = std::chrono::steady_clock::now();
    for (const char* line : {"BRIDGE", "HOSTDISK d:", "D:", "MD SUB", "COPY BIG.BIN SUB\\COPY.BIN", "DIR SUB",
                             "TYPE SUB\\COPY.BIN", "REN SUB\\COPY.BIN COPY2.BIN", "HOSTDISK -l"})
        EXPECT_EQ(m.run_line(line), 0) << line << "\n" << m.output();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(file_of(dir.path / "SUB" / "COPY2.BIN"), big);
    return {m.output(), file_of(dir.path / "SUB" / "COPY2.BIN"), m.watched(), seconds};
}

TEST(Watch, ChangesNothingTheGuestSeesAndFollowsEveryCall) {
    session_result off = run_session(vpc::watch_mode::off);
    session_result on = run_session(vpc::watch_mode::fail);
    EXPECT_EQ(on.output, off.output);
    EXPECT_EQ(on.copied, off.copied);
    EXPECT_TRUE(on.figures.violations.empty());
    EXPECT_GT(on.figures.calls, 20u);
    // Every double word (far_copy's bulk moves) read into the copy's buffer at least.
    EXPECT_GT(on.figures.writes, 150u * 1024 / 4) << "the transfers into the copy's buffer";
    EXPECT_EQ(off.figures.calls, 0u);
    std::printf("[ watch ] %llu calls, %llu writes checked; session %.3f s watched, %.3f s unwatched\n",
                (unsigned long long)on.figures.calls, (unsigned long long)on.figures.writes, on.seconds,
                off.seconds);
    RecordProperty("watched_calls", std::to_string(on.figures.calls));
    RecordProperty("watched_writes", std::to_string(on.figures.writes));
}

} // namespace
