// Devices and handle control in the DOS model: the device names in an open, CON and CLOCK$,
// IOCTL 44h, dup 45h and force dup 46h, against a recording redirector that must hear of no
// device.
#include "tests/vpc/dos_model.h"

using namespace dos_test;

namespace {

struct device_case {
    const char* what;
    std::string text;
    uint16_t info; // 4400h's DX
};

void PrintTo(const device_case& c, std::ostream* os) { *os << c.what; }

class DeviceNames : public Model, public ::testing::WithParamInterface<device_case> {};

TEST_P(DeviceNames, OpenTheDeviceAndNeverReachTheRedirector) {
    const device_case& c = GetParam();
    set_cwd('D', "D:\\SUB");
    for (uint16_t ax : {uint16_t(0x3D02), uint16_t(0x3C00), uint16_t(0x5B00)}) {
        regs r = dos(ax, c.text);
        ASSERT_FALSE(carry(r)) << std::hex << ax;
        uint16_t h = r.ax, entry = entry_of(h);
        EXPECT_EQ(dos(0x4400, "", with(h)).dx, c.info);
        EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry + SF_REFS)), 1);
        EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry + SF_OWNER)), SHELL_PSP);
        EXPECT_FALSE(carry(dos(0x3E00, "", with(h))));
        EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(entry + SF_REFS)), 0); // the entry is free again
    }
    EXPECT_TRUE(rec.calls.empty()) << rec.calls[0].name1;
}

INSTANTIATE_TEST_SUITE_P(
    Names, DeviceNames,
    ::testing::Values(device_case{"Nul", "NUL", 0x80C4},
                      device_case{"LowerCaseWithExtension", "nul.txt", 0x80C4},
                      device_case{"InADirectoryOfANetworkDrive", "D:\\NO\\SUCH\\DIR\\NUL", 0x80C4},
                      device_case{"RelativeOnTheNetworkDrive", "D:NUL.DAT", 0x80C4},
                      device_case{"ConWithColon", "CON:", 0x80D3},
                      device_case{"ConOnTheLocalDisk", "C:\\CON", 0x80D3},
                      device_case{"Aux", "d:/x/aux.log", 0x80C0}, device_case{"Prn", "PRN", 0xA8C0},
                      device_case{"Clock", "D:\\CLOCK$", 0x80C8}),
    [](const ::testing::TestParamInfo<device_case>& i) { return std::string(i.param.what); });

TEST_F(Model, NamesThatOnlyLookLikeDevicesGoToTheRedirector) {
    for (const char* name : {"D:\\NULL", "D:\\NUL\\X.TXT", "D:\\CONFIG.SYS", "D:\\XCON"}) {
        dos(0x3D00, name);
        ASSERT_FALSE(rec.calls.empty()) << name;
        EXPECT_EQ(rec.calls.back().r.ax, 0x1116) << name;
        rec.calls.clear();
    }
}

TEST_F(Model, ConReadsTheKeyboardAndWritesTheScreenNulTakesEverything) {
    uint16_t con = open("CON"), nul = open("NUL");
    m->write(SHELL_PSP, DATA, "shown", 5);
    size_t mark = m->output().size();
    EXPECT_EQ(dos(0x4000, "", with(con, 5, DATA)).ax, 5);
    EXPECT_EQ(dos(0x4000, "", with(nul, 5, DATA)).ax, 5);
    EXPECT_EQ(m->output().substr(mark), "shown");
    m->queue_keys("ab\x08"
                  "c\r");
    regs r = dos(0x3F00, "", with(con, 100, DATA));
    EXPECT_EQ(r.ax, 4);
    EXPECT_EQ(m->read_asciiz(SHELL_PSP, DATA, 4).substr(0, 4), "ac\r\n");
    EXPECT_EQ(dos(0x3F00, "", with(nul, 100, DATA)).ax, 0); // at its end at once
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Model, ClockGivesAndTakesDaysMinutesHoursHundredthsSeconds) {
    uint16_t h = open("CLOCK$");
    regs r = dos(0x3F00, "", with(h, 6, DATA));
    EXPECT_EQ(r.ax, 6);
    // 1 June 1994 at midnight: 5265 days after 1 January 1980.
    EXPECT_EQ(m->rd16(SHELL_PSP, DATA), 5265);
    EXPECT_EQ(m->rd8(SHELL_PSP, DATA + 3), 0);
    // 2 January 1980, 13:14:16.
    const uint8_t set[6] = {1, 0, 14, 13, 0, 16};
    m->write(SHELL_PSP, DATA, set, 6);
    EXPECT_EQ(dos(0x4000, "", with(h, 6, DATA)).ax, 6);
    r = dos(0x2A00);
    EXPECT_EQ(r.cx, 1980);
    EXPECT_EQ(r.dx, 0x0102);
    EXPECT_EQ(dos(0x2C00).cx, 0x0D0E);
}

TEST_F(Model, IoctlAnswersForFilesDevicesAndDrives) {
    file_size = 10;
    uint16_t file = open("D:\\A.TXT"), con = open("CON");
    uint16_t entry = entry_of(file);
    struct ioctl_case {
        uint16_t ax, bx, dx;
        int error; // 0: success with `out` in `reg`
        char reg;
        uint16_t out;
    };
    const ioctl_case cases[] = {
        {0x4400, file, 0, 0, 'd', 0xC000}, // what the redirector made of sf_devinfo
        {0x440A, file, 0, 0, 'd', 0xC000}, // bit 15: remote
        {0x4401, file, 0, 1, 0, 0},        // no device
        {0x4401, con, 0x0100, 1, 0, 0},    // DH must be 0
        {0x4406, file, 0, 0, 'a', 0x44FF}, // position 0 of 10 bytes: not at the end
        {0x4407, file, 0, 0, 'a', 0x44FF}, {0x4408, 3, 0, 0, 'a', 1}, // C: is fixed
        {0x4408, 4, 0, 1, 0, 0},                                      // no such question for a network drive
        {0x4408, 17, 0, 15, 0, 0},         {0x4409, 4, 0, 0, 'd', 0x1000}, // D: remote
        {0x4409, 0, 0, 0, 'd', 0x0000},                                    // the default drive, C:, local
        {0x4409, 1, 0, 15, 0, 0},                                          // A: is not in use
        {0x440B, 0, 0, 0, 0, 0},           {0x4400, 19, 0, 6, 0, 0},       {0x440C, file, 0, 1, 0, 0},
    };
    for (const ioctl_case& k : cases) {
        regs r = dos(k.ax, "", with(k.bx, 0, k.dx));
        std::string what = "AX=" + std::to_string(k.ax) + " BX=" + std::to_string(k.bx);
        if (k.error) {
            EXPECT_TRUE(failed_with(r, uint16_t(k.error))) << what;
            continue;
        }
        EXPECT_FALSE(carry(r)) << what;
        if (k.reg) {
            EXPECT_EQ(k.reg == 'a' ? r.ax : r.dx, k.out) << what;
        }
    }
    // At the end of the file, input status says so.
    m->wr32(DOS_SEG, uint16_t(entry + SF_POSN), 10);
    EXPECT_EQ(dos(0x4406, "", with(file)).ax & 0xFF, 0x00);
    // A device's low byte can be set (raw mode, bit 5); the device bit stays.
    EXPECT_FALSE(carry(dos(0x4401, "", with(con, 0, 0x0023))));
    EXPECT_EQ(dos(0x4400, "", with(con)).dx, 0x80A3);
    // None of it but the open went to the redirector.
    EXPECT_EQ(rec.functions(), std::vector<uint8_t>{0x16});
}

TEST_F(Model, ForceDuplicateClosesTheTargetFirstAndSharesTheEntry) {
    uint16_t a = open("D:\\A.TXT"), b = open("D:\\B.TXT");
    uint16_t ea = entry_of(a), eb = entry_of(b);
    regs r = dos(0x4600, "", with(a, b));
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(rec.calls.back().r.ax, 0x1106); // B.TXT closed through the redirector
    EXPECT_EQ(rec.calls.back().r.di, eb);
    EXPECT_EQ(entry_of(b), ea);
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(ea + SF_REFS)), 2);
    // Handle 1 (CON) made a copy of A.TXT: output goes to the file.
    EXPECT_FALSE(carry(dos(0x4600, "", with(a, 1))));
    EXPECT_EQ(entry_of(1), ea);
    EXPECT_TRUE(failed_with(dos(0x4600, "", with(a, 20)), 6));
    EXPECT_TRUE(failed_with(dos(0x4600, "", with(15, 7)), 6));
    // Dup of a device counts a reference, and a close gives it back.
    uint16_t nul = open("NUL");
    uint16_t en = entry_of(nul);
    uint16_t copy = dos(0x4500, "", with(nul)).ax;
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(en + SF_REFS)), 2);
    dos(0x3E00, "", with(copy));
    EXPECT_EQ(m->rd16(DOS_SEG, uint16_t(en + SF_REFS)), 1);
}

} // namespace
