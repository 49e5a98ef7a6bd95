// The guest call trace (vpc --trace-guest): guest programs and the build's programs traced, in
// both builds, and the channel list.
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/vpc/guest.h"

using namespace vpc_test;

namespace {

// The trace of the command lines, with the channels `list` names.
std::string traced(const std::string& list, const std::vector<std::string>& lines, bool native = false) {
    scratch_dir share;
    std::string file = (share.path / "trace.txt").string();
    {
        vpc::config cfg;
        cfg.share = share.path;
        cfg.native = native;
        std::string why;
        EXPECT_TRUE(vpc::parse_trace_guest(list + "=" + file, cfg, why)) << why;
        vpc::machine m(cfg);
        for (const std::string& l : lines) m.run_line(l);
    }
    std::stringstream t;
    t << std::ifstream(file).rdbuf();
    return t.str();
}

void expect_line(const std::string& trace, const std::string& pattern) {
    EXPECT_TRUE(std::regex_search(trace, std::regex("(^|\n)" + pattern + "\n"))) << pattern << "\nin:\n"
                                                                                 << trace;
}

} // namespace

TEST(Trace, GuestCallsWithTheirCallerAndResult) {
    std::string t = traced("int21,int10,port", {guest("HELLO") + " 3", guest("DOORBELL")});
    // The caller is the INT instruction: HELLO's first is at 105h, DOORBELL's OUT at 15Eh.
    expect_line(t, "int21 AX=0900 BX=0000 CX=00FF DX=0151 at [0-9A-F]{4}:0105 depth 0 -> CF=0 AX=0924");
    expect_line(t, "int10 AX=0E54 BX=0000 CX=0008 DX=0157 \"T\" at [0-9A-F]{4}:0120 depth 0 -> CF=0");
    expect_line(t, "port out FCE0 03 at [0-9A-F]{4}:015E depth 0");
    // A call that ends the program never returns.
    expect_line(t, "int21 AX=4C03 BX=0003 CX=0000 DX=0157 at [0-9A-F]{4}:014F depth 0");
    EXPECT_EQ(t.find("int2f"), std::string::npos) << "a channel not asked for";
}

class TraceBuilds : public testing::TestWithParam<bool> {};

TEST_P(TraceBuilds, CallsIntoTheRedirectorNestInsideDosCalls) {
    std::string t = traced("int21,int2f", {"BRIDGE", "HOSTDISK d:", "TYPE D:\\NOSUCH.TXT"}, GetParam());
    // DOS's open goes to the redirector with the name in its first file-name buffer; both
    // return the error through the carry flag.
    expect_line(
        t,
        "int21 AX=3D00 BX=0000 CX=0000 DX=[0-9A-F]{4} DS:DX=\"D:\\\\NOSUCH.TXT\" at host depth 0 \\.\\.\\.");
    expect_line(
        t, "int2f AX=1116 BX=0000 CX=0000 DX=0000 name=\"D:\\\\NOSUCH.TXT\" at host depth 1 -> CF=1 AX=0002");
    expect_line(t, "int21 AX=3D00 depth 0 \\.\\.\\. -> CF=1 AX=0002");
    if (!GetParam()) {
        // HOSTDISK's call reaches bridge's own handler: traced at its INT instruction, without a
        // result (CX is whatever HOSTDISK left in it).
        expect_line(t, "int2f AX=5100 BX=0000 CX=[0-9A-F]{4} DX=0000 at [0-9A-F]{4}:[0-9A-F]{4} depth 0");
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, TraceBuilds, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "native" : "emulated";
                         });

TEST(Trace, ChannelList) {
    struct {
        const char* list;
        bool ok;
        unsigned channels;
        const char* file;
    } cases[] = {
        {"int21", true, vpc::TRACE_INT21, ""},
        {"int2f,port=t.txt", true, vpc::TRACE_INT2F | vpc::TRACE_PORT, "t.txt"},
        {"all", true, vpc::TRACE_INT10 | vpc::TRACE_INT21 | vpc::TRACE_INT2F | vpc::TRACE_PORT, ""},
        {"int21,int13", false, 0, ""},
        {"int21,", false, 0, ""},
        {"=t.txt", false, 0, ""},
        {"int21=", false, 0, ""},
    };
    for (const auto& c : cases) {
        vpc::config cfg;
        std::string why;
        EXPECT_EQ(vpc::parse_trace_guest(c.list, cfg, why), c.ok) << c.list;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.list;
            continue;
        }
        EXPECT_EQ(cfg.trace_guest, c.channels) << c.list;
        EXPECT_EQ(cfg.trace_guest_file, c.file) << c.list;
    }
}
