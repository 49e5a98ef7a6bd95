// The builds and kernels the whole-system suites run on: BRIDGE and HOSTDISK as the real .COM
// files on the emulated CPU or as their native build, under the DOS 3.30 kernel model or the
// MS-DOS 5.0 one (vpc --dos 5.0), whose kernel data, drive table and file table have the DOS
// 4.0+ layouts the programs must find.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "vpc/machine.h"

namespace test_support {

struct build {
    bool native;
    vpc::dos_version dos;
    bool dos5() const { return dos == vpc::dos_version::v500; }
    // The command line's options for it.
    std::string options() const {
        return std::string(native ? " --native" : "") + (dos5() ? " --dos 5.0" : "");
    }
};
inline void PrintTo(const build& b, std::ostream* os) {
    *os << (b.native ? "native" : "emulated") << (b.dos5() ? " dos5" : "");
}

// Test name suffixes: "emulated" and "native" on DOS 3.30, as ever; "_dos5" added on 5.0.
inline std::string build_name(const ::testing::TestParamInfo<build>& i) {
    return std::string(i.param.native ? "native" : "emulated") + (i.param.dos5() ? "_dos5" : "");
}

inline auto all_builds() {
    using vpc::dos_version;
    return ::testing::Values(build{false, dos_version::v330}, build{true, dos_version::v330},
                             build{false, dos_version::v500}, build{true, dos_version::v500});
}

} // namespace test_support
