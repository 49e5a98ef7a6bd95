// The disk service, INT 13h, on small images made here: CHS and LBA addressing, the errors and
// the carry a BIOS gives, drive parameters, and that images change only when asked to.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "vpc/bios/disk.h"

using namespace vpc::bios;
using vpc::regs;
namespace fs = std::filesystem;

namespace {

// An image of `sectors` sectors; those of the first 2048, the 8 from `mark` on and the last 8
// (the rest stay zero, and sparse) hold their own number as a word, then its low byte.
fs::path make_image(const std::string& name, uint32_t sectors, uint32_t mark = 0) {
    fs::path p = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".img");
    std::ofstream f(p, std::ios::binary);
    std::vector<char> s(SECTOR);
    auto fill = [&](uint32_t from, uint32_t to) {
        f.seekp(std::streamoff(from) * SECTOR);
        for (uint32_t i = from; i < std::min(to, sectors); i++) {
            std::fill(s.begin(), s.end(), char(i));
            s[0] = char(i);
            s[1] = char(i >> 8);
            f.write(s.data(), SECTOR);
        }
    };
    fill(0, 2048);
    if (mark) fill(mark, mark + 8);
    fill(sectors > 8 ? sectors - 8 : 0, sectors);
    return p;
}

std::vector<char> file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct Int13 : ::testing::Test {
    static constexpr uint32_t HARD_SECTORS = 257 * 16 * 63; // 257 cylinders: CL carries cylinder bits
    fs::path floppy = make_image("int13-floppy", 720);      // 360K: 40 cylinders, 2 heads, 9 sectors
    fs::path hard = make_image("int13-hard", HARD_SECTORS, 256 * 1008);
    drives d;
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x100000);
    void SetUp() override {
        d.floppy[0] = std::make_unique<disk_image>(floppy.string(), true, false);
        d.hard = std::make_unique<disk_image>(hard.string(), false, false);
        d.parameter_table = 0xF0004100;
    }
    void TearDown() override {
        d = drives{};
        fs::remove(floppy);
        fs::remove(hard);
    }
    // INT 13h with AH, AL, CX, DH and DL; the buffer at 2000:0000.
    bool call(regs& r, uint8_t ah, uint8_t al, uint16_t cx, uint8_t dh, uint8_t dl, uint16_t bx = 0) {
        r.ax = uint16_t(ah << 8 | al);
        r.cx = cx;
        r.dx = uint16_t(dh << 8 | dl);
        r.es = 0x2000;
        r.bx = bx;
        return int13(d, r, mem.data());
    }
    uint16_t sector_at(uint32_t buffer_off) const {
        return uint16_t(mem[0x20000 + buffer_off] | mem[0x20001 + buffer_off] << 8);
    }
    // An extended call's packet at 3000:0000: count sectors from lba to 2000:0000.
    void packet(uint16_t count, uint64_t lba) {
        uint8_t* p = mem.data() + 0x30000;
        std::fill(p, p + 16, 0);
        p[0] = 16;
        p[2] = uint8_t(count);
        p[3] = uint8_t(count >> 8);
        p[6] = 0x00;
        p[7] = 0x20;
        for (int i = 0; i < 8; i++) p[8 + i] = uint8_t(lba >> (8 * i));
    }
};

} // namespace

TEST(DiskGeometry, FloppyFormatsByImageSize) {
    struct {
        uint32_t kib;
        uint16_t cylinders, heads, sectors;
        uint8_t type;
    } cases[] = {{160, 40, 1, 8, 1}, {180, 40, 1, 9, 1},   {320, 40, 2, 8, 1},   {360, 40, 2, 9, 1},
                 {720, 80, 2, 9, 3}, {1200, 80, 2, 15, 2}, {1440, 80, 2, 18, 4}, {2880, 80, 2, 36, 6}};
    for (const auto& c : cases) {
        geometry g;
        ASSERT_TRUE(floppy_geometry(uint64_t(c.kib) * 1024, g)) << c.kib;
        EXPECT_EQ(g.cylinders, c.cylinders) << c.kib;
        EXPECT_EQ(g.heads, c.heads) << c.kib;
        EXPECT_EQ(g.sectors, c.sectors) << c.kib;
        EXPECT_EQ(g.drive_type, c.type) << c.kib;
        EXPECT_EQ(g.total() * SECTOR, uint64_t(c.kib) * 1024) << c.kib;
    }
    geometry g;
    for (uint64_t bytes : {0ull, 1440ull * 1024 + 512, 1000ull * 1024, 1474559ull})
        EXPECT_FALSE(floppy_geometry(bytes, g)) << bytes;
}

TEST(DiskGeometry, HardDiskTranslation) {
    geometry g =
        hard_disk_geometry(20ull * 16 * 63 * SECTOR + 100 * SECTOR); // a partial cylinder is left out
    EXPECT_EQ(g.heads, 16);
    EXPECT_EQ(g.sectors, 63);
    EXPECT_EQ(g.cylinders, 20);
    EXPECT_EQ(hard_disk_geometry(8ull << 30).cylinders, 1024); // CHS ends at 1024 cylinders
    EXPECT_EQ(hard_disk_geometry(SECTOR).cylinders, 1);
}

TEST(DiskImage, RefusesAFloppyOfNoKnownSizeAndAMissingFile) {
    fs::path odd = make_image("int13-odd", 1000);
    EXPECT_THROW(disk_image(odd.string(), true, false), vpc::failure);
    EXPECT_NO_THROW(disk_image(odd.string(), false, false)); // as a hard disk it is fine
    fs::remove(odd);
    EXPECT_THROW(disk_image(odd.string(), false, false), vpc::failure);
}

TEST_F(Int13, ChsReadsTheSectorItNames) {
    struct {
        uint8_t dl;
        uint16_t cylinder;
        uint8_t head, sector;
        uint32_t lba;
    } cases[] = {
        {0x00, 0, 0, 1, 0},
        {0x00, 0, 0, 9, 8},
        {0x00, 0, 1, 1, 9},
        {0x00, 1, 0, 1, 18},
        {0x00, 39, 1, 9, 719},
        {0x80, 0, 0, 1, 0},
        {0x80, 0, 15, 63, 1007},
        {0x80, 1, 0, 1, 1008},
        {0x80, 256, 0, 1, 256 * 1008},
        {0x80, 256, 15, 63, HARD_SECTORS - 1},
    };
    for (const auto& c : cases) {
        regs r{};
        uint16_t cx = uint16_t((c.cylinder & 0xFF) << 8 | (c.cylinder >> 8) << 6 | c.sector);
        EXPECT_FALSE(call(r, 0x02, 1, cx, c.head, c.dl)) << c.lba;
        EXPECT_EQ(r.ax, 0x0001) << c.lba; // AH status 0, AL one sector read
        EXPECT_EQ(sector_at(0), uint16_t(c.lba)) << c.lba;
    }
}

TEST_F(Int13, ReadsRunOnAcrossTracksWithinTheDisk) {
    regs r{};
    EXPECT_FALSE(call(r, 0x02, 12, 0x0005, 0, 0)); // sector 5 of head 0 on, into head 1's track
    EXPECT_EQ(uint8_t(r.ax), 12);
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(sector_at(i * SECTOR), 4 + i);
}

TEST_F(Int13, ErrorsSetCarryAndTheStatus) {
    struct {
        const char* what;
        uint8_t ah, al;
        uint16_t cx;
        uint8_t dh, dl, status;
    } cases[] = {
        {"sector 0", 0x02, 1, 0x0000, 0, 0x00, ST_NOT_FOUND},
        {"sector past the track", 0x02, 1, 0x000A, 0, 0x00, ST_NOT_FOUND},
        {"head past the last", 0x02, 1, 0x0001, 2, 0x00, ST_NOT_FOUND},
        {"cylinder past the last", 0x02, 1, 0x2801, 0, 0x00, ST_NOT_FOUND},
        {"run past the disk's end", 0x02, 2, 0x2709, 1, 0x00, ST_NOT_FOUND},
        {"no sectors", 0x02, 0, 0x0001, 0, 0x00, ST_BAD_COMMAND},
        {"verify past the end", 0x04, 2, 0x2709, 1, 0x00, ST_NOT_FOUND},
        {"empty drive B:", 0x02, 1, 0x0001, 0, 0x01, ST_TIMEOUT},
        {"no such floppy drive", 0x02, 1, 0x0001, 0, 0x02, ST_BAD_COMMAND},
        {"no second hard disk", 0x02, 1, 0x0001, 0, 0x81, ST_BAD_COMMAND},
        {"unknown function", 0x33, 0, 0, 0, 0x80, ST_BAD_COMMAND},
        {"extended calls on a floppy", 0x41, 0, 0, 0, 0x00, ST_BAD_COMMAND},
    };
    for (const auto& c : cases) {
        regs r{};
        EXPECT_TRUE(call(r, c.ah, c.al, c.cx, c.dh, c.dl, 0x55AA)) << c.what;
        EXPECT_EQ(r.ax >> 8, c.status) << c.what;
        if (c.ah == 0x02 && c.al) {
            EXPECT_EQ(uint8_t(r.ax), 0) << c.what << ": AL, sectors transferred";
        }
        // AH=01h hands back the failed call's status once, then the drive is fine again.
        EXPECT_EQ(call(r, 0x01, 0, 0, 0, c.dl), c.status != ST_OK) << c.what;
        EXPECT_EQ(r.ax >> 8, c.status) << c.what;
        EXPECT_FALSE(call(r, 0x01, 0, 0, 0, c.dl)) << c.what;
    }
}

TEST_F(Int13, DriveParametersAndType) {
    regs r{};
    EXPECT_FALSE(call(r, 0x08, 0, 0, 0, 0x00));
    EXPECT_EQ(uint8_t(r.bx), 1); // a 360K drive
    EXPECT_EQ(r.cx, 0x2709);     // last cylinder 39, 9 sectors
    EXPECT_EQ(r.dx, 0x0102);     // last head 1, two floppy drives
    EXPECT_EQ(r.es, 0xF000);
    EXPECT_EQ(r.di, 0x4100);
    EXPECT_FALSE(call(r, 0x08, 0, 0, 0, 0x80));
    EXPECT_EQ(r.cx, uint16_t(0x00 << 8 | 1 << 6 | 63)); // last cylinder 256: 00h in CH, 1 in CL's bits 6-7
    EXPECT_EQ(r.dx, 0x0F01);                            // last head 15, one hard disk
    EXPECT_TRUE(call(r, 0x08, 0, 0, 0, 0x81));

    EXPECT_FALSE(call(r, 0x15, 0, 0, 0, 0x00));
    EXPECT_EQ(r.ax >> 8, 2); // a floppy drive with change line
    EXPECT_FALSE(call(r, 0x15, 0, 0, 0, 0x80));
    EXPECT_EQ(r.ax >> 8, 3);
    EXPECT_EQ(uint32_t(r.cx) << 16 | r.dx, HARD_SECTORS);
    EXPECT_FALSE(call(r, 0x15, 0, 0, 0, 0x81));
    EXPECT_EQ(r.ax >> 8, 0);                    // no such drive
    EXPECT_FALSE(call(r, 0x16, 0, 0, 0, 0x00)); // the disk has not changed
    EXPECT_TRUE(call(r, 0x16, 0, 0, 0, 0x01));  // nothing in B:
}

TEST_F(Int13, ExtendedCallsAddressByLba) {
    regs r{};
    EXPECT_FALSE(call(r, 0x41, 0, 0, 0, 0x80, 0x55AA));
    EXPECT_EQ(r.bx, 0xAA55);
    EXPECT_EQ(r.cx & 1, 1); // the packet calls 42h-44h, 47h, 48h

    r.ds = 0x3000;
    r.si = 0;
    packet(3, HARD_SECTORS - 3);
    EXPECT_FALSE(call(r, 0x42, 0, 0, 0, 0x80));
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(sector_at(i * SECTOR), uint16_t(HARD_SECTORS - 3 + i));
    packet(4, HARD_SECTORS - 3);
    EXPECT_TRUE(call(r, 0x42, 0, 0, 0, 0x80));
    EXPECT_EQ(r.ax >> 8, ST_NOT_FOUND);
    EXPECT_EQ(mem[0x30002], 0); // no sector transferred

    mem[0x30000] = 0x1A;
    mem[0x30001] = 0;
    EXPECT_FALSE(call(r, 0x48, 0, 0, 0, 0x80));
    auto dword = [&](int off) {
        return uint32_t(mem[0x30000 + off] | mem[0x30001 + off] << 8 | mem[0x30002 + off] << 16 |
                        mem[0x30003 + off] << 24);
    };
    EXPECT_EQ(dword(4), 257u);
    EXPECT_EQ(dword(8), 16u);
    EXPECT_EQ(dword(12), 63u);
    EXPECT_EQ(dword(16), HARD_SECTORS);
    EXPECT_EQ(mem[0x30018] | mem[0x30019] << 8, int(SECTOR));
}

TEST_F(Int13, WritesChangeTheCopyAndTheFileOnlyWhenAsked) {
    std::vector<char> before = file_bytes(floppy);
    std::fill(mem.begin() + 0x20000, mem.begin() + 0x20000 + 2 * SECTOR, 0xA5);
    regs r{};
    EXPECT_FALSE(call(r, 0x03, 2, 0x0101, 1, 0x00)); // cylinder 1, head 1, sector 1: 27 and 28
    std::fill(mem.begin() + 0x20000, mem.begin() + 0x20000 + 2 * SECTOR, 0);
    EXPECT_FALSE(call(r, 0x02, 2, 0x0101, 1, 0x00));
    EXPECT_EQ(mem[0x20000], 0xA5);
    EXPECT_EQ(mem[0x20000 + 2 * SECTOR - 1], 0xA5);
    EXPECT_EQ(file_bytes(floppy), before) << "the image file changed without write-back";

    d.floppy[0] = std::make_unique<disk_image>(floppy.string(), true, true);
    std::fill(mem.begin() + 0x20000, mem.begin() + 0x20000 + SECTOR, 0x5A);
    EXPECT_FALSE(call(r, 0x03, 1, 0x0101, 1, 0x00));
    std::vector<char> after = file_bytes(floppy);
    ASSERT_EQ(after.size(), before.size());
    for (uint32_t i = 0; i < after.size(); i++)
        if (i / SECTOR != 27) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    EXPECT_EQ(uint8_t(after[27 * SECTOR]), 0x5A);
    EXPECT_EQ(uint8_t(after[28 * SECTOR - 1]), 0x5A);
}
