// The DOS kernel model's two personalities, DOS 3.30 and MS-DOS 5.0 (config::dos): the version
// answers, the swappable data area that INT 21h AX=5D06h gives and the fields a redirector finds
// in it, the entry sizes of the drive and file tables, and the extended open 6Ch of DOS 4.0+.
// The offsets here are the interrupt list's (DOS 3.10-3.30 and DOS 4.0-6.0 swappable data area
// formats, checked against MS-DOS 4.00 and FreeDOS), written apart from the model's own table.
#include "tests/vpc/dos_model.h"

using namespace dos_test;

namespace {

struct kernel {
    const char* name;
    vpc::dos_version version;
    uint16_t version_ax;         // INT 21h AH=30h: AL major, AH minor
    uint16_t sda, always;        // AX=5D06h: SI (in the kernel data segment) and DX
    uint16_t cds_size, sft_size; // drive table and file table entries
    // Fields of the swappable data area, from its start: the caller's AX, the PSP of the call,
    // the search attribute, the caller's registers, the current file table entry, the offsets
    // of the two file-name buffers.
    uint16_t call_ax, share_psp, srch_attr, user_regs, cur_sft, name1_ptr, name2_ptr;
};
void PrintTo(const kernel& k, std::ostream* os) { *os << k.name; }

const kernel DOS33 = {
    "DOS33", vpc::dos_version::v330, 0x1E03, 0x2CE, 0x18, 81, 0x35, 0x18, 0x1A, 0x23A, 0x250, 0x268, 0x27C,
    0x27E};
const kernel DOS50 = {
    "DOS50", vpc::dos_version::v500, 0x0005, 0x320, 0x1A, 88, 0x3B, 0x1A, 0x1C, 0x24D, 0x264, 0x27E, 0x292,
    0x294};
// DOS 4.0-6.0's extended open fields: action, attribute, mode.
constexpr uint16_t EXT_ACTION = 0x2DD, EXT_ATTR = 0x2DF, EXT_MODE = 0x2E1;
constexpr uint16_t SDA_DTA = 0x0C, SDA_PSP = 0x10; // SDA_PSP: the current PSP, kept apart on DOS 5.0
constexpr uint16_t LOL_SFT = 0x04, LOL_CDS = 0x16;

vpc::config config_of(vpc::dos_version v) {
    vpc::config cfg;
    cfg.dos = v;
    return cfg;
}

class Personality : public Model, public ::testing::WithParamInterface<kernel> {
protected:
    Personality() : Model(config_of(GetParam().version)) {}
    const kernel& k = GetParam();
    uint16_t sda16(uint16_t field) { return m->rd16(DOS_SEG, uint16_t(k.sda + field)); }
    uint32_t sda32(uint16_t field) { return m->rd32(DOS_SEG, uint16_t(k.sda + field)); }
    // A far pointer of the list of lists (INT 21h AH=52h).
    uint32_t lol_ptr(uint16_t field) {
        regs r = dos(0x5200);
        return m->rd32(r.es, uint16_t(r.bx + field));
    }
    uint16_t far16(uint32_t far, uint16_t plus) { return m->rd16(uint16_t(far >> 16), uint16_t(far + plus)); }
    std::string far_text(uint32_t far, uint16_t plus, size_t max) {
        return m->read_asciiz(uint16_t(far >> 16), uint16_t(far + plus), max);
    }
};

TEST_P(Personality, VersionAndSwappableDataArea) {
    regs r = dos(0x3000);
    EXPECT_EQ(r.ax, k.version_ax);
    EXPECT_EQ(r.bx, 0xFF00) << "Microsoft's OEM number, no serial";
    EXPECT_EQ(r.cx, 0);

    r = dos(0x3306, "", with(0x1234, 0, 0x5678));
    if (k.version == vpc::dos_version::v330) {
        EXPECT_EQ(r.ax & 0xFF, 0xFF) << "DOS 3.3 has no true version call";
        EXPECT_EQ(r.bx, 0x1234);
    } else {
        EXPECT_EQ(r.bx, 0x0005) << "BL major, BH minor";
        EXPECT_EQ(r.dx, 0) << "revision 0, neither in ROM nor in the HMA";
    }

    r = dos(0x5D06);
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.ds, DOS_SEG);
    EXPECT_EQ(r.si, k.sda);
    EXPECT_EQ(r.dx, k.always);
    EXPECT_GT(r.cx, k.name2_ptr);
    EXPECT_LE(uint32_t(r.si) + r.cx, vpc::DOS_SEG_SIZE);
    if (k.version == vpc::dos_version::v500) {
        dos(0x5000, "", with(0x1234));
        EXPECT_EQ(sda16(SDA_PSP), 0x1234) << "the current PSP";
        EXPECT_EQ(sda16(k.share_psp), 0x1234);
        EXPECT_EQ(dos(0x5100).bx, 0x1234);
        dos(0x5000, "", with(SHELL_PSP));
    }
    // What SHARE reads to tell the formats apart: 0 DOS 3.x, 1 DOS 4.0-6.0.
    EXPECT_EQ(m->rd8(DOS_SEG, 4), k.version == vpc::dos_version::v330 ? 0 : 1);
}

TEST_P(Personality, DriveAndFileTablesHaveTheEntrySizes) {
    uint32_t cds = lol_ptr(LOL_CDS);
    for (char drive : {'A', 'C', 'D', 'E'})
        EXPECT_EQ(far_text(cds, uint16_t((drive - 'A') * k.cds_size), 67), std::string(1, drive) + ":\\");
    EXPECT_EQ(far16(cds, uint16_t(2 * k.cds_size + 0x43)), vpc::CDS_INUSE | vpc::CDS_LOCAL) << "C:";
    EXPECT_EQ(far16(cds, uint16_t(3 * k.cds_size + 0x43)), vpc::CDS_NET | vpc::CDS_INUSE) << "D:";

    uint32_t sft = lol_ptr(LOL_SFT);
    EXPECT_EQ(far16(sft, 4), 40);
    EXPECT_EQ(far_text(sft, uint16_t(6 + k.sft_size + 0x20), 11), "CON        ");
    // An open's entry: the one its handle indexes, counted in entries of the kernel's size.
    uint16_t h = open("D:\\FILE.TXT");
    ASSERT_EQ(rec.calls.size(), 1u);
    uint8_t index = m->rd8(SHELL_PSP, uint16_t(vpc::PSP_JFT + h));
    EXPECT_EQ(rec.calls[0].r.di, uint16_t(uint16_t(sft) + 6 + index * k.sft_size));
    EXPECT_EQ(rec.calls[0].r.es, uint16_t(sft >> 16));
}

// What a redirector reads of a call, through the swappable data area's offsets.
TEST_P(Personality, RedirectorFindsTheCallInTheSwappableDataArea) {
    struct seen {
        uint16_t call_ax, user_ax, psp;
        uint8_t srch_attr;
        uint32_t dta, cur_sft, esdi;
        std::string name1, name2;
    };
    std::vector<seen> log;
    answer = [&](const net_call& c, regs&) {
        uint32_t regs_at = sda32(k.user_regs);
        log.push_back({sda16(k.call_ax), m->rd16(uint16_t(regs_at >> 16), uint16_t(regs_at)),
                       sda16(k.share_psp), m->rd8(DOS_SEG, uint16_t(k.sda + k.srch_attr)), sda32(SDA_DTA),
                       sda32(k.cur_sft), uint32_t(c.r.es) << 16 | c.r.di,
                       m->read_asciiz(DOS_SEG, sda16(k.name1_ptr)),
                       m->read_asciiz(DOS_SEG, sda16(k.name2_ptr))});
        return c.fn() == 0x1B ? error(18) : reply{};
    };
    dos(0x4E00, "D:*.TXT", with(0, 0x16));
    dos(0x5600, "D:\\OLD.TXT", {}, "D:NEW.TXT");
    dos(0x3D02, "D:\\SUB\\A.TXT");
    ASSERT_EQ(log.size(), 3u);

    EXPECT_EQ(log[0].call_ax, 0x4E00);
    EXPECT_EQ(log[0].user_ax, 0x4E00) << "the caller's registers, AX first";
    EXPECT_EQ(log[0].psp, SHELL_PSP);
    EXPECT_EQ(log[0].srch_attr, 0x16);
    EXPECT_EQ(log[0].dta >> 16, DOS_SEG) << "DOS's own find area";
    EXPECT_EQ(log[0].name1, "D:\\????????.TXT");
    EXPECT_EQ(log[1].call_ax, 0x5600);
    EXPECT_EQ(log[1].name1, "D:\\OLD.TXT");
    EXPECT_EQ(log[1].name2, "D:\\NEW.TXT");
    EXPECT_EQ(log[2].name1, "D:\\SUB\\A.TXT");
    EXPECT_EQ(log[2].cur_sft, log[2].esdi) << "the current entry is the one being opened";
}

INSTANTIATE_TEST_SUITE_P(Kernels, Personality, ::testing::Values(DOS33, DOS50),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the extended open 6Ch ----

struct xopen_case {
    const char* what;
    uint16_t bx, cx, dx; // mode, attribute, action
    uint16_t result;     // the redirector's CX
    uint16_t error;      // the redirector's error, 0: none
};
void PrintTo(const xopen_case& c, std::ostream* os) { *os << c.what; }

class Dos50 : public Model {
protected:
    Dos50() : Model(config_of(vpc::dos_version::v500)) {}
    uint16_t sda16(uint16_t field) { return m->rd16(DOS_SEG, uint16_t(DOS50.sda + field)); }
    regs xopen(const std::string& name, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t ax = 0x6C00) {
        m->write_asciiz(SHELL_PSP, TEXT1, name);
        return dos(ax, "", with(bx, cx, dx, TEXT1));
    }
};

class ExtendedOpenOnNetwork : public Dos50, public ::testing::WithParamInterface<xopen_case> {};

// On a network drive one call, 112Eh: ES:DI the fresh entry, the attribute pushed, the qualified
// name, action, attribute and mode in the extended open fields; the redirector's CX reaches the
// program.
TEST_P(ExtendedOpenOnNetwork, IsOneRedirectorCall) {
    const xopen_case& c = GetParam();
    uint16_t action = 0, attr = 0, mode = 0;
    answer = [&](const net_call& call, regs& r) {
        if (call.fn() != 0x2E) return reply{};
        action = sda16(EXT_ACTION);
        attr = sda16(EXT_ATTR);
        mode = sda16(EXT_MODE);
        if (c.error) return error(c.error);
        rec.sft_w16(call, SF_DEVINFO, 0xC000);
        r.cx = c.result;
        return reply{};
    };
    regs r = xopen("d:sub\\new.txt", c.bx, c.cx, c.dx);
    ASSERT_EQ(rec.calls.size(), 1u);
    const net_call& call = rec.calls[0];
    EXPECT_EQ(call.fn(), 0x2E);
    EXPECT_EQ(call.name1, "D:\\SUB\\NEW.TXT");
    EXPECT_EQ(call.pushed, c.cx & 0xFF) << "the attribute word, high byte 0";
    EXPECT_EQ(call.cur_sft, uint32_t(call.r.es) << 16 | call.r.di);
    EXPECT_EQ(word(call.sft, SF_MODE), c.bx & 0xFF);
    EXPECT_EQ(action, c.dx);
    EXPECT_EQ(attr, c.cx);
    EXPECT_EQ(mode, c.bx);
    if (c.error) {
        EXPECT_TRUE(failed_with(r, c.error));
        EXPECT_EQ(rec.sft_r16(call, SF_REFS), 0) << "the entry stays free";
        return;
    }
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, c.result);
    EXPECT_EQ(entry_of(r.ax), call.r.di);
    EXPECT_EQ(rec.sft_r16(call, SF_REFS), 1);
    dos(0x3E00, "", with(r.ax));
    EXPECT_EQ(rec.functions(), (std::vector<uint8_t>{0x2E, 0x06})) << "the handle is a redirector's file";
}

INSTANTIATE_TEST_SUITE_P(Actions, ExtendedOpenOnNetwork,
                         ::testing::Values(xopen_case{"OpenExisting", 0x0042, 0x0000, 0x01, 1, 0},
                                           xopen_case{"CreateOrReplace", 0x2002, 0x0021, 0x12, 3, 0},
                                           xopen_case{"CreateNew", 0x0001, 0x0020, 0x10, 2, 0},
                                           xopen_case{"RedirectorRefuses", 0x0002, 0x0000, 0x10, 0, 80}),
                         [](const auto& info) { return std::string(info.param.what); });

// Bad arguments fail before any redirector call; devices and the local disk take the open or
// create that the action comes down to.
TEST_F(Dos50, ExtendedOpenChecksItsArgumentsAndServesDevicesAndTheLocalDisk) {
    struct bad {
        uint16_t ax, bx, dx, error;
    };
    for (bad b :
         {bad{0x6C00, 0x0002, 0x0003, 1}, bad{0x6C00, 0x0002, 0x0020, 1}, bad{0x6C00, 0x0002, 0x0000, 1},
          bad{0x6C00, 0x0002, 0x0101, 1}, bad{0x6C01, 0x0002, 0x0001, 1}, bad{0x6C00, 0x0003, 0x0001, 12}})
        EXPECT_TRUE(failed_with(xopen("D:\\A.TXT", b.bx, 0, b.dx, b.ax), b.error))
            << std::hex << b.ax << " " << b.bx << " " << b.dx;
    EXPECT_TRUE(failed_with(xopen("C:\\A.TXT", 0x0002, 0, 0x01), 2)) << "the local disk is empty";
    EXPECT_TRUE(failed_with(xopen("C:\\SUB\\A.TXT", 0x0002, 0, 0x01), 3));
    EXPECT_TRUE(failed_with(xopen("C:\\A.TXT", 0x0002, 0, 0x11), 5)) << "and takes no files";
    EXPECT_TRUE(failed_with(xopen("C:\\A.TXT", 0x0002, 0, 0x10), 5));
    regs r = xopen("D:\\DEV\\NUL", 0x0002, 0, 0x11);
    ASSERT_FALSE(carry(r));
    EXPECT_EQ(r.cx, 1) << "a device is opened";
    EXPECT_EQ(dos(0x4000, "", with(r.ax, 5, TEXT2)).ax, 5);
    EXPECT_TRUE(rec.calls.empty());
}

// DOS 3.3 has no extended open: its dispatcher answers AL = 0 and nothing reaches the redirector.
TEST_F(Model, ExtendedOpenIsNoDos33Function) {
    m->write_asciiz(SHELL_PSP, TEXT1, "D:\\A.TXT");
    regs r = dos(0x6C00, "", with(0x0002, 0, 0x11, TEXT1));
    EXPECT_EQ(r.ax, 0x6C00 & 0xFF00);
    EXPECT_TRUE(rec.calls.empty());
}

} // namespace
