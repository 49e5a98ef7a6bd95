// The builds and kernels the whole-system suites run on: BRIDGE and HOSTDISK as the real .COM
// files on the emulated CPU or as their native build, under the DOS 3.30 kernel model or the
// MS-DOS 5.0 one (vpc --dos 5.0), whose kernel data, drive table and file table have the DOS
// 4.0+ layouts the programs must find; or a real DOS kernel booted from a floppy image (the
// emulated build only, BRIDGE.COM and HOSTDISK.COM from the project's floppy in B:). BRIDGE's
// host channel is the shared window, or the serial line of a PC with a UART (BRIDGE -2), or the
// window in a PCI ivshmem device's memory (BRIDGE -M).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vpc/machine.h"

namespace test_support {

// The booted kernels' slots: slot n boots the n-th image that the environment variable
// HOSTBRIDGE_DOS_IMAGES lists (;-separated floppy images); a slot beyond them is skipped.
inline constexpr int KERNEL_SLOTS = 5;

inline std::vector<std::string> dos_images() {
    const char* env = std::getenv("HOSTBRIDGE_DOS_IMAGES");
    std::vector<std::string> out;
    std::string item;
    for (char c : std::string(env ? env : "") + ";") {
        if (c == ';') {
            if (!item.empty()) out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return out;
}

struct build {
    bool native;
    vpc::dos_version dos;
    int image = -1;  // a booted kernel: its slot (0 = the first image); -1: the DOS model
    uint8_t com = 0; // 1 to 4: BRIDGE's host channel is the serial line on that COM port
    uint32_t ivshmem = 0; // bytes: the window is in a PCI ivshmem device's memory (BRIDGE -M)
    bool net = false; // BRIDGE -P through the virtual PC's packet driver
    bool dos5() const { return dos == vpc::dos_version::v500; }
    bool booted() const { return image >= 0; }
    // The image the slot boots; "" when HOSTBRIDGE_DOS_IMAGES lists fewer.
    std::string image_path() const {
        std::vector<std::string> images = dos_images();
        return booted() && size_t(image) < images.size() ? images[size_t(image)] : "";
    }
    // The command line's options for it (the DOS model's builds).
    std::string options() const {
        return std::string(native ? " --native" : "") + (dos5() ? " --dos 5.0" : "");
    }
    // BRIDGE's command tail for it: " -2" over COM2, " -M" with the PCI window, else none.
    std::string bridge_tail() const {
        std::string tail;
        if (com) tail.append(" -").append(1, char('0' + com));
        if (ivshmem) tail.append(" -M");
        if (net) tail.append(" -P");
        return tail;
    }
    // The machine's configuration for it: a booted kernel has the write watch fail the run at
    // BRIDGE's first write out of bounds (the DOS model's machines have it so by default).
    void configure(vpc::config& cfg) const {
        cfg.native = native;
        cfg.dos = dos;
        cfg.serial_com = com;
        cfg.ivshmem = ivshmem;
        cfg.net = net;
        if (booted()) {
            cfg.boot_floppy = image_path();
            cfg.watch = vpc::watch_mode::fail;
            cfg.timeout = 120;
        }
    }
};
inline void PrintTo(const build& b, std::ostream* os) {
    *os << (b.native ? "native" : "emulated") << (b.dos5() ? " dos5" : "");
    if (b.booted()) *os << " kernel" << b.image + 1;
    if (b.com) *os << " COM" << int(b.com);
    if (b.ivshmem) *os << " ivshmem";
    if (b.net) *os << " -P";
}

// Test name suffixes: "emulated" and "native" on DOS 3.30, as ever; "_dos5" added on 5.0;
// "emulated_kernel1" for the first booted image (the sanitizer build leaves out names with
// "emulated").
inline std::string build_name(const ::testing::TestParamInfo<build>& i) {
    std::string name = i.param.native ? "native" : "emulated";
    if (i.param.booted()) name += "_kernel" + std::to_string(i.param.image + 1);
    if (i.param.dos5()) name += "_dos5";
    if (i.param.com) name.append("_com").append(1, char('0' + i.param.com));
    if (i.param.ivshmem) name.append("_ivshmem");
    if (i.param.net) name += "_net";
    return name;
}

inline auto all_builds() {
    using vpc::dos_version;
    return ::testing::Values(build{false, dos_version::v330}, build{true, dos_version::v330},
                             build{false, dos_version::v500}, build{true, dos_version::v500});
}

// Both builds of BRIDGE on the DOS 3.30 model, their host channel the serial line on COM2.
inline auto serial_builds() {
    using vpc::dos_version;
    return ::testing::Values(build{false, dos_version::v330, -1, 2}, build{true, dos_version::v330, -1, 2});
}

// Both builds of BRIDGE on the DOS 3.30 model, the window in a 16 KiB ivshmem device's memory.
inline auto ivshmem_builds() {
    using vpc::dos_version;
    return ::testing::Values(build{false, dos_version::v330, -1, 0, 0x4000},
                             build{true, dos_version::v330, -1, 0, 0x4000});
}

// Both builds of BRIDGE on the DOS 3.30 model, their host channel the packet driver (BRIDGE -P).
inline auto net_builds() {
    using vpc::dos_version;
    build e{false, dos_version::v330}, n{true, dos_version::v330};
    e.net = n.net = true;
    return ::testing::Values(e, n);
}

inline std::vector<build> kernel_slots() {
    std::vector<build> out;
    for (int i = 0; i < KERNEL_SLOTS; i++) out.push_back(build{false, vpc::dos_version::v330, i});
    return out;
}
inline auto booted_builds() { return ::testing::ValuesIn(kernel_slots()); }
// The kernels that tests/qemu boots in QEMU: the first three slots (FreeDOS 2040, MS-DOS 4.00,
// FreeDOS 2043, as run-tests orders them). A kernel there costs some 40 s of CPU, 2046 boots in
// QEMU as 2043 does, and the harness scripts AUTOEXEC.BAT, which Enhanced DR-DOS does not run
// (its start-up files are DCONFIG.SYS and DAUTO.BAT).
inline constexpr int QEMU_KERNEL_SLOTS = 3;
inline auto qemu_booted_builds() {
    std::vector<build> out = kernel_slots();
    out.resize(QEMU_KERNEL_SLOTS);
    return ::testing::ValuesIn(out);
}
// The booted kernels with BRIDGE -2 over the PC's COM2.
inline auto booted_serial_builds() {
    std::vector<build> out = kernel_slots();
    for (build& b : out) b.com = 2;
    return ::testing::ValuesIn(out);
}
// The first booted kernel with BRIDGE -M and a 16 KiB ivshmem device.
inline auto booted_ivshmem_builds() { return ::testing::Values(build{false, vpc::dos_version::v330, 0, 0, 0x4000}); }
// The DOS model's four builds and the booted kernels.
inline auto all_builds_and_kernels() {
    std::vector<build> out = {build{false, vpc::dos_version::v330}, build{true, vpc::dos_version::v330},
                              build{false, vpc::dos_version::v500}, build{true, vpc::dos_version::v500}};
    for (const build& b : kernel_slots()) out.push_back(b);
    return ::testing::ValuesIn(out);
}

// The kernel and the shell a booted floppy starts, told by what they print as they start: FreeDOS
// with FreeCOM 0.82 (kernel 2040's floppy) or FreeCOM 0.86 (2043, 2046), MS-DOS 4.00 with its
// COMMAND.COM, Enhanced DR-DOS with its own COMMAND.COM.
enum class shell_kind { freecom082, freecom086, msdos, drdos };
inline shell_kind shell_of(const std::string& boot_output) {
    if (boot_output.find("FreeCom version 0.8") != std::string::npos)
        return boot_output.find("FreeCom version 0.82") != std::string::npos ? shell_kind::freecom082
                                                                              : shell_kind::freecom086;
    if (boot_output.find("DR-DOS kernel") != std::string::npos) return shell_kind::drdos;
    return shell_kind::msdos;
}
inline bool is_freedos(const std::string& boot_output) {
    return boot_output.find("FreeDOS kernel") != std::string::npos;
}
// The FreeDOS kernel's build ("(build 2046 ..." in its banner); 0 for another kernel.
inline int freedos_build(const std::string& boot_output) {
    size_t at = boot_output.find("FreeDOS kernel");
    if (at == std::string::npos) return 0;
    at = boot_output.find("(build ", at);
    return at == std::string::npos ? 0 : std::atoi(boot_output.c_str() + at + 7);
}
inline bool is_drdos(const std::string& boot_output) { return shell_of(boot_output) == shell_kind::drdos; }

// BRIDGE's FCB calls on Enhanced DR-DOS's D: go wrong, where its A: serves them: the kernel puts
// an FCB's name into its first name buffer with the FCB's blanks ("D:\FCB     .DAT" for 1116h and
// 1117h; its DEL's first try, 1113h, the same), which BRIDGE sends to the host as it is. So an FCB
// create (16h) of FCB.DAT makes a host file named "FCB     .DAT" (dated 2068 at its close), and
// an FCB open (0Fh) of an existing FCB.TXT fails with AL = FFh. The tests that use FCBs skip
// there with this reason.
inline constexpr const char* DRDOS_FCB_FAULT =
    "BRIDGE's FCB calls fail on Enhanced DR-DOS's D: (FCB create names the host file \"FCB     .DAT\", "
    "FCB open gives FFh)";

// In a test's SetUp or body: skips a booted slot that HOSTBRIDGE_DOS_IMAGES does not fill.
#define SKIP_UNLESS_KERNEL(b)                                                                                \
    if ((b).booted() && (b).image_path().empty())                                                            \
    GTEST_SKIP() << "no DOS boot image for kernel slot " << (b).image + 1                                    \
                 << ": HOSTBRIDGE_DOS_IMAGES (;-separated floppy images) lists fewer"

// What a line typed at a booted kernel's prompt printed: without the echo of the line itself,
// the CRs that MS-DOS's line input adds, and the shell's blank line and prompt after it.
inline std::string shell_answer(const std::string& line, const std::string& out) {
    std::string s;
    for (char c : out)
        if (c != '\r') s += c;
    if (s.compare(0, line.size() + 1, line + "\n") == 0) s.erase(0, line.size() + 1);
    size_t last = s.rfind('\n');
    s.erase(last == std::string::npos ? 0 : last + 1); // the prompt
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\n\n") == 0)
        s.pop_back();
    else if (s == "\n")
        s.clear();
    return s;
}

// Runs a program file of the host on a booted kernel as a person would: copied to the root of
// the share (which D: maps), started from there with the command tail (" -x": its leading
// blank included), and taken away again. Returns the program's return code; its output in out.
inline int run_from_share(vpc::machine& m, const std::filesystem::path& share,
                          const std::filesystem::path& program, const std::string& tail, std::string& out) {
    std::filesystem::path copy = share / program.filename();
    bool own = !std::filesystem::exists(copy);
    if (own) std::filesystem::copy_file(program, copy);
    std::string line = "D:\\" + program.filename().string() + tail;
    size_t mark = m.output().size();
    int rc = m.run_line(line);
    out = shell_answer(line, m.output().substr(mark));
    if (own) std::filesystem::remove(copy);
    return rc;
}

} // namespace test_support
