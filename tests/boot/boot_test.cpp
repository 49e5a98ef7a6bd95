// Booting boot sectors written here byte by byte: where INT 19h puts the CPU, the lines typed at
// each key wait, the end of the run, and the bounds on a guest that never waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vpc/bios/pc_bios.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace fs = std::filesystem;

namespace {

// Prints DL (the boot drive) + '0', then echoes every key it reads, polling AH=01h first.
const std::vector<uint8_t> ECHO_KEYS = {
    0x88, 0xD0, // mov al, dl
    0x04, 0x30, // add al, '0'
    0xB4, 0x0E, // mov ah, 0Eh
    0xCD, 0x10, // int 10h
    0xB4, 0x01, // poll: mov ah, 01h
    0xCD, 0x16, // int 16h
    0x74, 0xFA, // jz poll
    0xB4, 0x00, // mov ah, 00h
    0xCD, 0x16, // int 16h
    0xB4, 0x0E, // mov ah, 0Eh
    0xCD, 0x10, // int 10h
    0xEB, 0xF0, // jmp poll
};
const std::vector<uint8_t> HANG = {0xEB, 0xFE}; // jmp $

// FreeDOS 2043's "Press F8" pause: polls AH=01h and reads the tick count from memory between the
// polls, until 36 ticks (2 s) have passed or a key came; then prints "T" (time-out) or "K", and
// echoes every key it reads with AH=00h.
const std::vector<uint8_t> PAUSE = {
    0xFB,                   // sti
    0xB8, 0x40, 0x00,       // mov ax, 40h
    0x8E, 0xC0,             // mov es, ax
    0x26, 0x8B, 0x1E, 0x6C, 0x00, // mov bx, [es:6Ch]
    0xB4, 0x01,             // poll: mov ah, 01h
    0xCD, 0x16,             // int 16h
    0x75, 0x18,             // jnz key
    0x26, 0xA1, 0x6C, 0x00, // mov ax, [es:6Ch]
    0x29, 0xD8,             // sub ax, bx
    0x83, 0xF8, 0x24,       // cmp ax, 36
    0x72, 0xEF,             // jb poll
    0xB8, 0x54, 0x0E,       // mov ax, 0E54h ('T')
    0xCD, 0x10,             // echo: int 10h
    0xB4, 0x00,             // mov ah, 00h
    0xCD, 0x16,             // int 16h
    0xB4, 0x0E,             // mov ah, 0Eh
    0xEB, 0xF6,             // jmp echo
    0xB8, 0x4B, 0x0E,       // key: mov ax, 0E4Bh ('K')
    0xEB, 0xF1,             // jmp echo
};

// Writes 'W' at 0000:0500 and prints what FFFF:0510 holds (the same byte while A20 is off), then
// turns A20 on through the keyboard controller (command D1h, output port DFh) and prints "!".
const std::vector<uint8_t> A20_ON = {
    0x31, 0xC0,                   // xor ax, ax
    0x8E, 0xD8,                   // mov ds, ax
    0xC6, 0x06, 0x00, 0x05, 0x57, // mov byte [0500h], 'W'
    0xB8, 0xFF, 0xFF,             // mov ax, 0FFFFh
    0x8E, 0xC0,                   // mov es, ax
    0x26, 0xA0, 0x10, 0x05,       // mov al, [es:0510h]
    0xB4, 0x0E,                   // mov ah, 0Eh
    0xCD, 0x10,                   // int 10h
    0xB0, 0xD1,                   // mov al, 0D1h
    0xE6, 0x64,                   // out 64h, al
    0xB0, 0xDF,                   // mov al, 0DFh
    0xE6, 0x60,                   // out 60h, al
    0xB8, 0x21, 0x0E,             // mov ax, 0E21h
    0xCD, 0x10,                   // int 10h
    0xEB, 0xFE,                   // jmp $
};

// A disk image of `bytes` whose first sector holds `code` (and 55AAh at its end when `signed`).
fs::path boot_image(const std::string& name, const std::vector<uint8_t>& code, uint64_t bytes,
                    bool sign = true) {
    fs::path p = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".img");
    std::vector<char> data(bytes);
    std::copy(code.begin(), code.end(), data.begin());
    if (sign) {
        data[510] = char(0x55);
        data[511] = char(0xAA);
    }
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return p;
}

vpc::config boot_config(const fs::path& floppy, const fs::path& hdd = {}) {
    vpc::config c;
    c.boot_floppy = floppy.string();
    c.boot_hdd = hdd.string();
    c.floppy_b = "none";
    return c;
}

// Runs the machine over `lines`; the output printed.
std::string boot(vpc::machine& m, std::vector<std::string> lines, int* status = nullptr) {
    size_t next = 0;
    int rc = m.boot([&](std::string& line) {
        if (next == lines.size()) return false;
        line = lines[next++];
        return true;
    });
    if (status) *status = rc;
    return m.output();
}

} // namespace

TEST(Boot, TypesEachLineAtAKeyWaitAndEndsWhenTheyAreUsedUp) {
    fs::path img = boot_image("boot-echo", ECHO_KEYS, 1440 * 1024);
    int status = -1;
    {
        vpc::config c = boot_config(img);
        c.keys.assign(1, 'k'); // not = "k": g++ 12 -O3 warns falsely (-Wrestrict)
        vpc::machine m(c);
        // --keys first, at the first wait; then each line with Enter, which this guest echoes
        // as a bare CR (back to the line's start on the screen).
        EXPECT_EQ(boot(m, {"dir", "", "ver"}, &status), "0kdir\r\rver\r");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(m.screen(), "verir\n");
    }
    fs::remove(img);
}

// A pause that polls the keyboard and watches the tick count in memory runs out in virtual time:
// the BIOS lets the timer tick while the guest does nothing but poll, and its INT 08h counts the
// ticks there. With the timer masked at the interrupt controller the count stands still, and
// the polls become a wait after a minute of virtual time: the run ends, as at any wait.
TEST(Boot, APauseThatWatchesTheTickCountRunsOutInVirtualTime) {
    fs::path img = boot_image("boot-pause", PAUSE, 1440 * 1024);
    {
        vpc::machine m(boot_config(img));
        EXPECT_EQ(boot(m, {"x"}), "Tx\r");
        EXPECT_GE(m.instructions(), 36 * vpc::TICK_INSNS);
        EXPECT_LT(m.instructions(), 80 * vpc::TICK_INSNS);
    }
    {
        std::vector<uint8_t> masked = {0xB0, 0xFF, 0xE6, 0x21}; // mov al, 0FFh; out 21h, al
        masked.insert(masked.end(), PAUSE.begin(), PAUSE.end());
        vpc::machine m(boot_config(boot_image("boot-pause", masked, 1440 * 1024)));
        int status = -1;
        EXPECT_EQ(boot(m, {}, &status), "");
        EXPECT_EQ(status, 0);
        EXPECT_GE(m.instructions(), vpc::bios::key_wait::LONGEST_PAUSE * vpc::TICK_INSNS);
    }
    fs::remove(img);
}

// The PC has the first megabyte only, A20 off: FFFF:0010 wraps to 0000:0000, and a guest that
// turns A20 on (a memory manager such as JEMMEX) stops the run with what the PC lacks.
TEST(Boot, HighMemoryWrapsAroundAndTurningA20OnStopsTheRun) {
    fs::path img = boot_image("boot-a20", A20_ON, 1440 * 1024);
    vpc::machine m(boot_config(img));
    try {
        boot(m, {});
        ADD_FAILURE() << "the run did not stop";
    } catch (const vpc::failure& e) {
        EXPECT_NE(std::string(e.what()).find("turns on the A20 gate (keyboard controller command D1h)"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("no protected or V86 mode"), std::string::npos) << e.what();
    }
    EXPECT_EQ(m.output(), "W");
    fs::remove(img);
}

TEST(Boot, FromTheHardDiskWithoutAFloppyAndOnlyWithItsSignature) {
    fs::path hdd = boot_image("boot-hdd", ECHO_KEYS, 16 * 63 * 512 * 2);
    fs::path unsigned_hdd = boot_image("boot-unsigned", ECHO_KEYS, 16 * 63 * 512 * 2, false);
    {
        vpc::machine m(boot_config({}, hdd));
        EXPECT_EQ(boot(m, {}), std::string(1, char('0' + 0x80))); // DL = 80h
    }
    {
        vpc::machine m(boot_config({}, unsigned_hdd));
        EXPECT_THROW(boot(m, {}), vpc::failure);
    }
    fs::remove(hdd);
    fs::remove(unsigned_hdd);
}

TEST(Boot, AGuestThatNeverWaitsEndsAtItsBudgetOrItsTimeOut) {
    fs::path img = boot_image("boot-hang", HANG, 360 * 1024);
    {
        vpc::config c = boot_config(img);
        c.budget = 5'000'000;
        vpc::machine m(c);
        try {
            boot(m, {});
            ADD_FAILURE() << "the run did not end";
        } catch (const vpc::failure& e) {
            EXPECT_NE(std::string(e.what()).find("budget"), std::string::npos) << e.what();
            EXPECT_GE(m.instructions(), 5'000'000u);
        }
    }
    {
        vpc::config c = boot_config(img);
        c.timeout = 0.2;
        vpc::machine m(c);
        auto start = std::chrono::steady_clock::now();
        try {
            boot(m, {});
            ADD_FAILURE() << "the run did not end";
        } catch (const vpc::failure& e) {
            EXPECT_NE(std::string(e.what()).find("time-out"), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    fs::remove(img);
}
