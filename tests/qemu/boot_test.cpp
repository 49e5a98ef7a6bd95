// The harness on the kernels alone, before any transport: a copy of each image of
// HOSTBRIDGE_DOS_IMAGES boots in QEMU, its AUTOEXEC.BAT (written by mtools) runs, QEXIT.COM
// ends QEMU with status 3, and what DOS wrote on its A: is read back with mcopy.
#include <gtest/gtest.h>

#include "tests/qemu/pc.h"
#include "tests/support/builds.h"

namespace {

using namespace qemu_tests;

class QemuBootEmulated : public ::testing::TestWithParam<test_support::build> {};

// BIGFILE.COM writes and checks its pattern on the kernel's own A:, the oracle for its runs on D:.
TEST_P(QemuBootEmulated, PatternFileOnTheKernelsOwnDrive) {
    SKIP_UNLESS_KERNEL(GetParam());
    pc m(GetParam().image_path());
    m.put_a("BIGFILE.COM", program("BIGFILE.COM"));
    m.autoexec({"A:\\BIGFILE W A:\\BIG.DAT > A:\\W.TXT", "A:\\BIGFILE R A:\\BIG.DAT > A:\\R.TXT"});
    boot_result r = m.boot({}, 60);
    ASSERT_EQ(r.status, 3) << r.console;
    EXPECT_TRUE(contains(r.console, m.prompt() + "A:\\BIGFILE W")) << r.console;
    EXPECT_TRUE(m.get_a("BIG.DAT") == pattern(BIG_SIZE));
    EXPECT_EQ(untimed(m.get_a("W.TXT")), WRITTEN);
    EXPECT_EQ(untimed(m.get_a("R.TXT")), READ);
}

INSTANTIATE_TEST_SUITE_P(Kernels, QemuBootEmulated, test_support::qemu_booted_builds(), test_support::build_name);

} // namespace
