// BRIDGE -L: LFN.COM (a NASM program) calls the long-name functions of INT 21h AH=71h on D:,
// with their errors, in the DOS model's four builds and on the booted kernels (BRIDGE and
// HOSTDISK from their B:); its transcript and the host directory it leaves are checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/file_server.h"
#include "protocol/window.h"
#include "tests/clients/transcripts.h"
#include "tests/support/builds.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;

// What every kernel answers alike (but a rename onto C:, a drive the booted PCs lack): what the
// host made and found, and the DOS errors of each long-name function. The short names are the host's for these long names (its aliases).
const char LFN_TRANSCRIPT[] = R"(71A0 D:\: ok
  flags=4002
  name max=00FF
  path max=0104
716C create: ok
  action=0002
  write: ok
716C open: ok
  action=0001
716C create new, exists: error 0050
716C replace: ok
  action=0003
716C open or create: ok
  action=0001
716C open or create, new: ok
  action=0002
716C open missing: error 0002
716C missing directory: error 0003
716C name too long: error 0003
714E D:\*: ok
A long file name.txt|ALON~8J3.TXT
Another long one.markdown|ANOT~F7U.MAR
LFN.COM|
Mixed Case Name.Text|MIXE~HEQ.TEX
714F: error 0012
71A1: ok
714E no match: error 0002
7139 mkdir: ok
7139 mkdir again: error 0005
716C create in it: ok
  action=0002
713B chdir: ok
7147 D:: ok
Sub Folder
7160: ok
D:\SUBF~NXF\ANOT~UFY.MAR
7160 long of the short: ok
D:\Sub Folder\another_long_name.markdown
7160: ok
D:\SUB FOLDER\X Y
7160: error 0002
713B chdir back: ok
713A rmdir, not empty: error 0005
7156 rename: ok
7156 rename to a wildcard: error 0003
7156 rename to C:: error 0011
7143 get attributes: ok
  attributes=0020
7143 set read-only: ok
  attributes=0021
7143 set write time: ok
7143 get write time: ok
  time=6000
  date=5A21
7143 size: ok
  size=0000
7143 missing: error 0002
7143 BL=09h: error 0001
71A6 handle: ok
  attributes=0020
  size=0000
  links=0001
71A8 existing: ok
RENA~RUH.TXT
7141 delete: ok
7141 delete again: error 0002
7141 delete a pattern: ok
713A rmdir: ok
)";

// The calls passed on, as the DOS model answers a function it lacks: AX=7100h and the carry.
const char MODEL_PASSED_ON[] = "71A6 console: error 7100\n71A1 other handle: error 7100\n71AA: error 7100\n";

class LongNames : public ::testing::TestWithParam<test_support::build> {
protected:
    fs::path share;
    std::unique_ptr<vpc::machine> m;

    void SetUp() override {
        SKIP_UNLESS_KERNEL(GetParam());
        char tmpl[] = "/tmp/dos-lfn-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        share = tmpl;
        vpc::config cfg;
        cfg.share = share.string();
        GetParam().configure(cfg);
        m = std::make_unique<vpc::machine>(cfg);
        std::string from = GetParam().booted() ? "B:" : "";
        ASSERT_EQ(m->run_line(from + "BRIDGE -L"), 0) << m->output();
        ASSERT_EQ(m->run_line(from + "HOSTDISK D:"), 0) << m->output();
    }
    void TearDown() override {
        if (m) {
            EXPECT_TRUE(m->watched().violations.empty());
        }
        m.reset();
        std::error_code ec;
        if (!share.empty()) fs::remove_all(share, ec);
    }
};

TEST_P(LongNames, EachFunctionAndItsErrors) {
    std::ofstream(share / "Mixed Case Name.Text") << "x";
    std::string out;
    int rc = test_support::run_from_share(*m, share, fs::path(CLIENT_DIR) / "LFN.COM", "", out);
    EXPECT_EQ(rc, 0);
    std::string served = out.substr(0, out.find("71A6 console"));
    std::string expected = LFN_TRANSCRIPT;
    if (GetParam().booted()) {
        // The booted PC has no C: (no hard disk): the target's path is not found, as DOS says.
        std::string c = "7156 rename to C:: error 0011";
        expected.replace(expected.find(c), c.size(), "7156 rename to C:: error 0003");
    }
    EXPECT_EQ(served, expected);
    if (!GetParam().booted()) {
        EXPECT_EQ(out.substr(served.size()), MODEL_PASSED_ON);
    }
    // Made under the long name exactly as the program spelt it; the rest it removed again.
    EXPECT_EQ(client_transcripts::host_tree(share), "Another long one.markdown\nMixed Case Name.Text\n");
}

INSTANTIATE_TEST_SUITE_P(Builds, LongNames, test_support::all_builds_and_kernels(), test_support::build_name);

// A host that knows no long names (it answers every SRV_LONG form as an unknown request, error 1)
// makes BRIDGE -L refuse to install, with nothing left behind: no vector changed, and BRIDGE
// without -L installs after it as ever.
class LongNamesRefused : public ::testing::TestWithParam<test_support::build> {};

TEST_P(LongNamesRefused, ByAHostWithoutThem) {
    char tmpl[] = "/tmp/dos-lfn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path share = tmpl;
    vpc::config cfg;
    cfg.share = share.string();
    GetParam().configure(cfg);
    vpc::machine m(cfg);
    hostfs::options opts;
    opts.root = share.string();
    hostfs::server server(opts);
    int long_requests = 0;
    m.on_doorbell([&](uint8_t* w, size_t size) {
        srv_req* rq = reinterpret_cast<srv_req*>(w + sizeof(srv_ctl)); // the header after the control area
        if (!(rq->rq_code & SRV_LONG)) {
            server.doorbell(w, size);
            return;
        }
        long_requests++;
        *rq = srv_req{};
        rq->rq_kind = 1;
        rq->rq_len = SRV_HDRLEN;
        rq->rq_code = 1; // failed
        rq->rq_p1 = 1;   // error 1: not a request of this host
        w[0] = 0;
        w[1] = 1;
    });
    uint32_t int21 = m.vector(0x21), int2f = m.vector(0x2F);
    m.run_line("BRIDGE -L");
    EXPECT_NE(m.output().find("Host has no long names\nInstallation failed\n"), std::string::npos) << m.output();
    EXPECT_EQ(long_requests, 1);
    EXPECT_EQ(m.vector(0x21), int21);
    EXPECT_EQ(m.vector(0x2F), int2f);
    ASSERT_EQ(m.run_line("BRIDGE"), 0) << m.output();
    EXPECT_NE(m.output().find("Redirector Installed"), std::string::npos) << m.output();
    std::error_code ec;
    fs::remove_all(share, ec);
}

INSTANTIATE_TEST_SUITE_P(Builds, LongNamesRefused, test_support::all_builds(), test_support::build_name);

} // namespace
