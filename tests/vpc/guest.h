// Helpers of the virtual PC's tests: the guest programs and a machine over a scratch share.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace vpc_test {

inline std::string guest(const std::string& name) { return std::string(GUEST_DIR) + "/" + name + ".COM"; }

// An empty directory for the host file server, removed with the object.
struct scratch_dir {
    std::filesystem::path path;
    scratch_dir() {
        char tmpl[] = "/tmp/vpc-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~scratch_dir() { std::filesystem::remove_all(path); }
};

inline vpc::regs call_regs(uint16_t ax) {
    vpc::regs r{};
    r.ax = ax;
    r.flags = 0x0202;
    return r;
}

} // namespace vpc_test
