// Disk images for a booted PC and the BIOS disk service (INT 13h) on them. Internal to the
// virtual PC; free of the machine so that tests can drive it on a buffer of their own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vpc/machine.h"

namespace vpc::bios {

inline constexpr uint32_t SECTOR = 512;

// A drive's CHS geometry and, for a floppy, the drive type INT 13h AH=08h reports in BL
// (1: 360K, 2: 1.2M, 3: 720K, 4: 1.44M, 6: 2.88M; 0 for a hard disk).
struct geometry {
    uint16_t cylinders = 0;
    uint16_t heads = 0;
    uint16_t sectors = 0; // per track
    uint8_t drive_type = 0;
    uint64_t total() const { return uint64_t(cylinders) * heads * sectors; }
};

// The floppy formats a PC drive reads, told apart by the image's size; false for another size.
bool floppy_geometry(uint64_t bytes, geometry& g);
// A hard disk's translation: 16 heads and 63 sectors a track, as many cylinders as fit (at most
// 1024, what CHS addresses; the extended calls reach the rest).
geometry hard_disk_geometry(uint64_t bytes);

// A disk image held in memory. Writes change the copy only, unless the image was opened with
// write_back: then each write also goes to the file at once.
class disk_image {
public:
    // Fails with vpc::failure when the file cannot be read (or, with write_back, written), is
    // empty, or is a floppy of no known size.
    disk_image(const std::string& path, bool floppy, bool write_back);
    ~disk_image();
    disk_image(const disk_image&) = delete;
    disk_image& operator=(const disk_image&) = delete;

    const geometry& geo() const { return geo_; }
    bool floppy() const { return floppy_; }
    uint64_t sectors() const { return data_.size() / SECTOR; }
    const std::string& path() const { return path_; }
    // Sector numbers from 0; false when the range leaves the disk, or a write to the file failed.
    bool read(uint64_t lba, uint32_t count, uint8_t* out) const;
    bool write(uint64_t lba, uint32_t count, const uint8_t* in);

private:
    std::string path_;
    bool floppy_;
    int fd_ = -1; // the file, open for writing back; -1 otherwise
    std::vector<uint8_t> data_;
    geometry geo_;
};

// The drives of a booted PC: A: and B: (BIOS units 00h, 01h), the hard disk C: (80h), and the
// status of each kind's last operation (BIOS data 0040:0041 and 0040:0074 hold them too).
struct drives {
    std::unique_ptr<disk_image> floppy[2];
    std::unique_ptr<disk_image> hard;
    uint8_t floppy_status = 0, hard_status = 0;
    uint32_t parameter_table = 0; // seg << 16 | off of the diskette parameter table (AH=08h)
    disk_image* unit(uint8_t dl) const;
    unsigned floppy_units() const { return 2; } // both drives are fitted, an image or not
    unsigned hard_units() const { return hard ? 1 : 0; }
};

// INT 13h status codes.
inline constexpr uint8_t ST_OK = 0x00, ST_BAD_COMMAND = 0x01, ST_WRITE_PROTECTED = 0x03, ST_NOT_FOUND = 0x04,
                         ST_CHANGED = 0x06, ST_TIMEOUT = 0x80;

// One INT 13h call on `mem` (the guest's 1 MiB, addresses wrapping at its end) with the
// caller's registers in r; leaves the results in r and returns the carry flag.
bool int13(drives& d, regs& r, uint8_t* mem);

} // namespace vpc::bios
