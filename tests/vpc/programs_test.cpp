// The build's programs, BRIDGE and HOSTDISK/ANNEX, run in the virtual PC in both builds: the
// emulated .COM files and the native modules.
#include <array>
#include <fstream>
#include <regex>

#include "tests/vpc/guest.h"
#include "vpc/dos_memory.h"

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

// The blocks of the memory arena in use: segment, owner and size of each.
std::vector<std::array<uint16_t, 3>> blocks_in_use(vpc::machine& m) {
    std::vector<std::array<uint16_t, 3>> in_use;
    for (uint16_t mcb = vpc::FIRST_MCB;;) {
        uint16_t owner = m.rd16(mcb, vpc::MCB_OWNER), paras = m.rd16(mcb, vpc::MCB_SIZE);
        if (owner) in_use.push_back({mcb, owner, paras});
        if (m.rd8(mcb, vpc::MCB_SIG) != vpc::MCB_MORE) return in_use;
        mcb = uint16_t(mcb + paras + 1);
    }
}

// BRIDGE -U on both kernels of the model: the drive it served is no drive again, the memory
// blocks in use are those from before BRIDGE, the INT 2Fh vector is DOS's, and BRIDGE installs
// and serves again afterwards.
TEST_P(Programs, BridgeIsRemovedAndInstallsAgain) {
    std::ofstream(share.path / "A.TXT") << "kept\r\n";
    for (vpc::dos_version v : {vpc::dos_version::v330, vpc::dos_version::v500}) {
        vpc::config cfg = config();
        cfg.dos = v;
        cfg.watch = vpc::watch_mode::record; // the removal's writes, and the copy installed after it
        vpc::machine m(cfg);
        uint32_t vector = m.vector(0x2F);
        auto before = blocks_in_use(m);
        m.run_line("BRIDGE");
        m.run_line("HOSTDISK d:");
        EXPECT_EQ(m.run_line("TYPE D:\\A.TXT"), 0);
        size_t start = m.output().size();
        EXPECT_EQ(m.run_line("BRIDGE -U"), 0);
        EXPECT_EQ(m.output().substr(start), "Redirector Removed\n");
        EXPECT_EQ(m.vector(0x2F), vector);
        EXPECT_EQ(m.rd16(vpc::DOS_SEG, uint16_t(m.dos().cds(3) + vpc::CDS_FLAGS)), 0);
        EXPECT_EQ(blocks_in_use(m), before);
        start = m.output().size();
        m.run_line("DIR D:\\");
        EXPECT_EQ(m.output().substr(start), "Invalid drive specification\n");
        start = m.output().size();
        EXPECT_EQ(m.run_line("BRIDGE -U"), 1);
        EXPECT_EQ(m.output().substr(start), "The Redirector has not been installed\n");

        m.run_line("BRIDGE");
        m.run_line("HOSTDISK d:");
        start = m.output().size();
        m.run_line("TYPE D:\\A.TXT");
        EXPECT_EQ(m.output().substr(start), "kept\n") << m.output();
        for (const std::string& w : m.watched().violations) ADD_FAILURE() << w;
    }
}

// BRIDGE -L's INT 21h entry lies in the resident copy as well: -U refuses and changes nothing, and
// the drive goes on serving.
TEST_P(Programs, BridgeWithLongNamesIsNotRemoved) {
    std::ofstream(share.path / "A.TXT") << "kept\r\n";
    vpc::machine m(config());
    m.run_line("BRIDGE -L");
    m.run_line("HOSTDISK d:");
    uint32_t int2f = m.vector(0x2F), int21 = m.vector(0x21);
    size_t start = m.output().size();
    EXPECT_EQ(m.run_line("BRIDGE -U"), 1);
    EXPECT_EQ(m.output().substr(start), "Can't remove the Redirector: it serves long names (-L)\n");
    EXPECT_EQ(m.vector(0x2F), int2f);
    EXPECT_EQ(m.vector(0x21), int21);
    start = m.output().size();
    m.run_line("TYPE D:\\A.TXT");
    EXPECT_EQ(m.output().substr(start), "kept\n");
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
