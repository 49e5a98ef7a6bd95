// A DOS machine with a network drive, as a DOS program sees it: the virtual PC with BRIDGE
// installed (the real BRIDGE.COM on the emulated CPU, or the native build) and D: mapped by
// HOSTDISK to a fresh temporary directory, which the host file server exports. Every request
// the redirector posts passes a hook first, which may answer it, damage it or drop it. The
// tests call INT 21h from the command interpreter's context, with their buffers in its segment.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/file_server.h"
#include "protocol/window.h"
#include "tests/support/builds.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace integrity {

namespace fs = std::filesystem;
using vpc::regs;

// The command interpreter's segment and the places in it the tests give DOS.
inline constexpr uint16_t SEG = vpc::SHELL_PSP;
inline constexpr uint16_t PATH1 = 0x0100, PATH2 = 0x0200, FIND_DTA = 0x0300, FCB_AT = 0x0400, DATA = 0x1000;
inline constexpr uint16_t FCB_SPACING = 0x30; // FCBs side by side from FCB_AT, up to DATA
inline constexpr size_t DATA_MAX = 0xD000;

// The request header in the window, as the host reads and writes it.
inline srv_req* header(uint8_t* window) { return reinterpret_cast<srv_req*>(window + SRV_REQ_OFFSET); }

// Bytes that tell their own offset apart: a seeded sequence.
std::string pattern(size_t n, uint32_t seed);

// A call's outcome, for messages: carry and AX.
inline ::testing::AssertionResult ok(const regs& r) {
    if (r.flags & 1) return ::testing::AssertionFailure() << "failed with error " << r.ax;
    return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult failed(const regs& r, uint16_t code) {
    if (!(r.flags & 1))
        return ::testing::AssertionFailure() << "succeeded with AX = " << r.ax << ", not error " << code;
    if (r.ax != code) return ::testing::AssertionFailure() << "error " << r.ax << ", not " << code;
    return ::testing::AssertionSuccess();
}

class drive_test : public ::testing::Test {
protected:
    bool native_build = false;                        // the native build of BRIDGE and HOSTDISK
    vpc::dos_version kernel = vpc::dos_version::v330; // the kernel model's personality
    fs::path base;                                    // a fresh temporary directory
    fs::path share;                                   // base/share, the export
    std::unique_ptr<vpc::machine> m;
    std::unique_ptr<hostfs::server> server;
    // Sees each request before the server does; true when it dealt with the request itself
    // (answered it, or left it unanswered). `serve` hands the window to the server.
    std::function<bool(uint8_t* window)> hook;
    uint64_t requests = 0; // requests the redirector posted, all boots

    void SetUp() override;
    void TearDown() override;
    // Starts the machine, BRIDGE and HOSTDISK D:. `read_only`: the server refuses every change.
    void boot(bool read_only = false, vpc::config cfg = {}, const std::string& hostdisk = " d:");
    void serve(uint8_t* window) { server->doorbell(window, vpc::WINDOW_SIZE); }

    // ---- the host's side ----
    fs::path host(const std::string& rel) const { return share / rel; }
    void put(const std::string& rel, const std::string& bytes);
    std::string slurp(const std::string& rel) const;
    // Everything below `dir`: each path with its contents, or "<dir>" or "-> target" for a link.
    static std::map<std::string, std::string> snapshot(const fs::path& dir);

    // ---- DOS's side: INT 21h ----
    regs dos(uint16_t ax, regs in = {});
    // With DS:DX at `path` (and ES:DI at `path2` when given).
    regs dos_path(uint16_t ax, const std::string& path, regs in = {}, const std::string& path2 = "");
    regs open(const std::string& path, uint16_t mode) { return dos_path(uint16_t(0x3D00 | mode), path); }
    regs create(const std::string& path, uint16_t attr = 0) {
        regs in{};
        in.cx = attr;
        return dos_path(0x3C00, path, in);
    }
    regs close(uint16_t handle);
    // Reads into DATA; the bytes read are in `got`.
    regs read(uint16_t handle, uint16_t count, std::string* got = nullptr);
    regs write(uint16_t handle, const std::string& bytes);
    // INT 21h AH=42h; the new position in `posn`.
    regs seek(uint16_t handle, uint8_t origin, int32_t offset, uint32_t* posn = nullptr);
    uint32_t where(uint16_t handle); // the handle's position (42h from the current one)
    void set_dta(uint16_t off);      // INT 21h AH=1Ah: SEG:off

    // ---- find first and next ----
    struct entry {
        std::string name; // NAME.EXT
        uint8_t attr;
        uint32_t size;
    };
    // Every entry that matches, through find first and next with the DTA at FIND_DTA; the error
    // that ended the search (18 when it ran out, as it should) is returned.
    uint16_t list(const std::string& pattern, uint8_t attr, std::vector<entry>& out);

    // ---- FCBs: number `slot` of those side by side from FCB_AT ----
    static uint16_t fcb(int slot) { return uint16_t(FCB_AT + slot * FCB_SPACING); }
    // A fresh FCB for "NAME.EXT" on drive D:.
    void fcb_name(int slot, const std::string& name);
    // INT 21h with DS:DX at the FCB; AL.
    uint8_t fcb_call(uint8_t ah, int slot);
    std::string guest(uint16_t off, size_t n); // bytes of the interpreter's segment
    void set_guest(uint16_t off, const std::string& bytes);
};

// The same tests with each build.
class both_builds : public drive_test, public ::testing::WithParamInterface<test_support::build> {
protected:
    both_builds() {
        native_build = GetParam().native;
        kernel = GetParam().dos;
    }
};

#define INTEGRITY_BOTH_BUILDS(suite)                                                                         \
    INSTANTIATE_TEST_SUITE_P(Builds, suite, test_support::all_builds(), test_support::build_name)

} // namespace integrity
