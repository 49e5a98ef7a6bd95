// The build's programs, BRIDGE and HOSTDISK/ANNEX, run in the virtual PC in both builds: the
// emulated .COM files and the native modules.
#include <regex>

#include "tests/vpc/guest.h"

using namespace vpc_test;

class Programs : public testing::TestWithParam<bool> {
protected:
    scratch_dir share;
    vpc::config config() {
        vpc::config cfg;
        cfg.share = share.path;
        cfg.native = GetParam();
        cfg.env = {"VPC_TEST_PREFIX=/sub"};
        return cfg;
    }
};

TEST_P(Programs, BridgeInstallsOnceAndHostdiskMapsADrive) {
    vpc::machine m(config());
    EXPECT_EQ(m.run_line("BRIDGE"), 0);
    EXPECT_EQ(m.output(), "Redirector Installed: Version 1.12\n");
    // The resident redirector now answers the network installation check.
    vpc::regs r = call_regs(0xB800);
    m.interrupt(0x2F, r);
    EXPECT_NE(r.ax & 0xFF, 0);
    EXPECT_EQ(m.run_line("bridge"), 0);
    EXPECT_NE(m.output().find("The Redirector is already installed\nInstallation failed\n"),
              std::string::npos);

    EXPECT_EQ(m.run_line("HOSTDISK d:$VPC_TEST_PREFIX"), 0);
    uint16_t d = m.dos().cds(3);
    EXPECT_EQ(m.rd16(vpc::DOS_SEG, uint16_t(d + vpc::CDS_FLAGS)), 0xC000);
    EXPECT_EQ(m.dos().machine_name(), "Guest_Node");
    EXPECT_NE(m.output().find("'/sub'"), std::string::npos) << m.output();
    EXPECT_EQ(m.run_line("HOSTDISK z:"), 1); // beyond LASTDRIVE=E
    EXPECT_EQ(m.status(), 1);
}

TEST_P(Programs, AnnexIsStartedUnderItsOwnName) {
    vpc::machine m(config());
    m.run_line("BRIDGE");
    size_t start = m.output().size();
    EXPECT_EQ(m.run_line("ANNEX help"), 0);
    EXPECT_EQ(m.output().substr(start, 32), "usage: annex d:[-][path-prefix]\n");
    start = m.output().size();
    EXPECT_EQ(m.run_line("HOSTDISK help"), 0);
    EXPECT_EQ(m.output().substr(start, 35), "usage: hostdisk d:[-][path-prefix]\n");
}

INSTANTIATE_TEST_SUITE_P(Builds, Programs, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "native" : "emulated";
                         });

TEST(Programs, BothBuildsPrintTheSame) {
    std::string out[2];
    for (int native = 0; native < 2; native++) {
        scratch_dir share;
        vpc::config cfg;
        cfg.share = share.path;
        cfg.native = native;
        vpc::machine m(cfg);
        for (const char* line :
             {"BRIDGE -t", "HOSTDISK d:\\usr e:", "HOSTDISK -l", "HOSTDISK d:-", "ANNEX -v"})
            m.run_line(line);
        // Process ids are PSP segments, which follow the resident size of each build.
        out[native] = std::regex_replace(m.output(), std::regex("PID [0-9A-F]{4}"), "PID xxxx");
    }
    EXPECT_EQ(out[0], out[1]);
}
