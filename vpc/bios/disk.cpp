// Disk images and the BIOS disk service, INT 13h: the classic CHS calls for floppies and the hard
// disk, and the extended (LBA) calls 41h-48h for the hard disk.
#include "vpc/bios/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vpc::bios {

namespace {

struct floppy_format {
    uint32_t kib;
    geometry geo;
};

// Each size a PC floppy drive formats, with the drive that reads it.
constexpr floppy_format FLOPPIES[] = {
    {160, {40, 1, 8, 1}}, {180, {40, 1, 9, 1}},   {320, {40, 2, 8, 1}},   {360, {40, 2, 9, 1}},
    {720, {80, 2, 9, 3}}, {1200, {80, 2, 15, 2}}, {1440, {80, 2, 18, 4}}, {2880, {80, 2, 36, 6}},
};

constexpr uint16_t CHS_CYLINDERS = 1024;

uint32_t lin(uint16_t seg, uint16_t off) { return ((uint32_t(seg) << 4) + off) & 0xFFFFF; }

// Guest memory as the CPU addresses it: seg:off, wrapping at 1 MiB.
void to_guest(uint8_t* mem, uint16_t seg, uint16_t off, const uint8_t* from, size_t n) {
    for (size_t i = 0; i < n; i++) mem[(lin(seg, off) + i) & 0xFFFFF] = from[i];
}
void from_guest(const uint8_t* mem, uint16_t seg, uint16_t off, uint8_t* to, size_t n) {
    for (size_t i = 0; i < n; i++) to[i] = mem[(lin(seg, off) + i) & 0xFFFFF];
}
uint16_t get16(const uint8_t* mem, uint16_t seg, uint16_t off) {
    return uint16_t(mem[lin(seg, off)] | mem[lin(seg, uint16_t(off + 1))] << 8);
}
void put16(uint8_t* mem, uint16_t seg, uint16_t off, uint16_t v) {
    mem[lin(seg, off)] = uint8_t(v);
    mem[lin(seg, uint16_t(off + 1))] = uint8_t(v >> 8);
}
void put32(uint8_t* mem, uint16_t seg, uint16_t off, uint32_t v) {
    put16(mem, seg, off, uint16_t(v));
    put16(mem, seg, uint16_t(off + 2), uint16_t(v >> 16));
}

uint8_t hi(uint16_t v) { return uint8_t(v >> 8); }
void set_hi(uint16_t& v, uint8_t b) { v = uint16_t((v & 0x00FF) | b << 8); }
void set_lo(uint16_t& v, uint8_t b) { v = uint16_t((v & 0xFF00) | b); }

// The sector a CHS address names (CH cylinder low bits, CL sector and cylinder bits 8-9, DH
// head), or false when the disk has no such sector.
bool chs_to_lba(const geometry& g, const regs& r, uint64_t& lba) {
    uint16_t cyl = uint16_t((r.cx >> 8) | (r.cx & 0xC0) << 2);
    uint16_t sector = r.cx & 0x3F, head = hi(r.dx);
    if (sector == 0 || sector > g.sectors || head >= g.heads || cyl >= g.cylinders) return false;
    lba = (uint64_t(cyl) * g.heads + head) * g.sectors + sector - 1;
    return true;
}

// Moves `count` sectors between the disk and guest memory at seg:off.
uint8_t transfer(disk_image& d, bool to_disk, uint64_t lba, uint32_t count, uint8_t* mem, uint16_t seg,
                 uint16_t off) {
    if (lba + count > d.sectors()) return ST_NOT_FOUND;
    std::vector<uint8_t> buf(size_t(count) * SECTOR);
    if (to_disk) {
        from_guest(mem, seg, off, buf.data(), buf.size());
        return d.write(lba, count, buf.data()) ? ST_OK : ST_WRITE_PROTECTED;
    }
    d.read(lba, count, buf.data());
    to_guest(mem, seg, off, buf.data(), buf.size());
    return ST_OK;
}

// The extended calls' disk address packet at DS:SI: its size, the sector count (word at 2),
// the buffer (far pointer at 4) and the first sector (64 bits at 8).
struct packet {
    uint16_t count, buf_off, buf_seg;
    uint64_t lba;
};
packet read_packet(const uint8_t* mem, const regs& r) {
    packet p{};
    p.count = get16(mem, r.ds, uint16_t(r.si + 2));
    p.buf_off = get16(mem, r.ds, uint16_t(r.si + 4));
    p.buf_seg = get16(mem, r.ds, uint16_t(r.si + 6));
    for (int i = 7; i >= 0; i--) p.lba = p.lba << 8 | mem[lin(r.ds, uint16_t(r.si + 8 + i))];
    return p;
}

} // namespace

bool floppy_geometry(uint64_t bytes, geometry& g) {
    for (const floppy_format& f : FLOPPIES)
        if (bytes == uint64_t(f.kib) * 1024) {
            g = f.geo;
            return true;
        }
    return false;
}

geometry hard_disk_geometry(uint64_t bytes) {
    geometry g{0, 16, 63, 0};
    uint64_t cylinders = bytes / SECTOR / (16 * 63);
    g.cylinders = uint16_t(std::clamp<uint64_t>(cylinders, 1, CHS_CYLINDERS));
    return g;
}

disk_image::disk_image(const std::string& path, bool floppy, bool write_back) : path_(path), floppy_(floppy) {
    int fd = ::open(path.c_str(), write_back ? O_RDWR : O_RDONLY);
    if (fd < 0) throw failure("cannot open the disk image " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw failure("the disk image " + path + " is not a file");
    }
    data_.resize(size_t(st.st_size) / SECTOR * SECTOR);
    size_t got = 0;
    while (got < data_.size()) {
        ssize_t n = ::pread(fd, data_.data() + got, data_.size() - got, off_t(got));
        if (n <= 0) {
            ::close(fd);
            throw failure("cannot read the disk image " + path);
        }
        got += size_t(n);
    }
    if (write_back)
        fd_ = fd;
    else
        ::close(fd);
    if (data_.empty()) throw failure("the disk image " + path + " holds no sector");
    if (floppy && !floppy_geometry(uint64_t(st.st_size), geo_))
        throw failure("the floppy image " + path + " has no floppy's size (160K, 180K, 320K, 360K, 720K, " +
                      "1.2M, 1.44M or 2.88M)");
    if (!floppy) geo_ = hard_disk_geometry(data_.size());
}

disk_image::~disk_image() {
    if (fd_ >= 0) ::close(fd_);
}

bool disk_image::read(uint64_t lba, uint32_t count, uint8_t* out) const {
    if (lba + count > sectors()) return false;
    std::memcpy(out, data_.data() + lba * SECTOR, size_t(count) * SECTOR);
    return true;
}

bool disk_image::write(uint64_t lba, uint32_t count, const uint8_t* in) {
    if (lba + count > sectors()) return false;
    size_t bytes = size_t(count) * SECTOR;
    std::memcpy(data_.data() + lba * SECTOR, in, bytes);
    if (fd_ >= 0) return ::pwrite(fd_, in, bytes, off_t(lba * SECTOR)) == ssize_t(bytes);
    return true;
}

disk_image* drives::unit(uint8_t dl) const {
    if (dl < 2) return floppy[dl].get();
    return dl == 0x80 ? hard.get() : nullptr;
}

bool int13(drives& d, regs& r, uint8_t* mem) {
    uint8_t dl = uint8_t(r.dx), ah = hi(r.ax), al = uint8_t(r.ax);
    bool is_hard = dl & 0x80;
    bool fitted = is_hard ? dl - 0x80u < d.hard_units() : dl < d.floppy_units();
    disk_image* disk = d.unit(dl);
    uint8_t& last = is_hard ? d.hard_status : d.floppy_status;
    auto done = [&](uint8_t status) {
        set_hi(r.ax, status);
        last = status;
        return status != ST_OK;
    };
    // A drive without a disk: a floppy drive that is fitted but empty does not become ready.
    uint8_t absent = fitted ? ST_TIMEOUT : ST_BAD_COMMAND;
    switch (ah) {
    case 0x00: // reset
        return done(fitted ? ST_OK : ST_BAD_COMMAND);
    case 0x01: { // status of the last operation
        uint8_t s = last;
        set_hi(r.ax, s);
        set_lo(r.ax, s);
        last = ST_OK;
        return s != ST_OK;
    }
    case 0x02: // read, write, verify: AL sectors from CHS to ES:BX
    case 0x03:
    case 0x04: {
        if (!disk) {
            set_lo(r.ax, 0);
            return done(absent);
        }
        uint64_t lba = 0;
        if (al == 0 || !chs_to_lba(disk->geo(), r, lba)) {
            set_lo(r.ax, 0);
            return done(al == 0 ? ST_BAD_COMMAND : ST_NOT_FOUND);
        }
        uint8_t s = ah == 0x04 ? (lba + al > disk->sectors() ? ST_NOT_FOUND : ST_OK)
                               : transfer(*disk, ah == 0x03, lba, al, mem, r.es, r.bx);
        if (s != ST_OK) set_lo(r.ax, 0); // AL: the sectors transferred
        return done(s);
    }
    case 0x08: { // drive parameters
        if (!fitted) {
            set_hi(r.ax, ST_BAD_COMMAND);
            return true;
        }
        geometry g = disk ? disk->geo() : geometry{80, 2, 18, 4}; // an empty drive: a 1.44M one
        if (is_hard) {
            set_lo(r.ax, 0);
        } else {
            r.ax = 0;
            set_lo(r.bx, g.drive_type);
            r.es = uint16_t(d.parameter_table >> 16);
            r.di = uint16_t(d.parameter_table);
        }
        uint16_t maxc = uint16_t(g.cylinders - 1);
        r.cx = uint16_t((maxc & 0xFF) << 8 | (maxc >> 8 & 3) << 6 | g.sectors);
        r.dx = uint16_t((g.heads - 1) << 8 | (is_hard ? d.hard_units() : d.floppy_units()));
        return done(ST_OK);
    }
    case 0x15: // drive type: 0 none, 2 a floppy drive with change line, 3 a hard disk (CX:DX sectors)
        if (!fitted) {
            set_hi(r.ax, 0);
            return false;
        }
        if (is_hard) {
            uint32_t n = uint32_t(std::min<uint64_t>(disk->sectors(), 0xFFFFFFFFu));
            r.cx = uint16_t(n >> 16);
            r.dx = uint16_t(n);
        }
        set_hi(r.ax, is_hard ? 3 : 2);
        last = ST_OK;
        return false;
    case 0x16: // change line: the disk in a drive never changes here
        if (is_hard || !fitted) return done(ST_BAD_COMMAND);
        return done(disk ? ST_OK : ST_TIMEOUT);
    case 0x05: // format a track: refused, the images keep their layout
        return done(disk ? ST_WRITE_PROTECTED : absent);
    case 0x0C: // seek, reset, test ready, recalibrate, diagnostics: the hard disk is always ready
    case 0x0D:
    case 0x10:
    case 0x11:
    case 0x14: return done(is_hard && disk ? ST_OK : ST_BAD_COMMAND);
    case 0x17: // set the floppy format: accepted
    case 0x18: return done(!is_hard && fitted ? ST_OK : ST_BAD_COMMAND);
    case 0x41: // extended calls present? BX 55AAh -> AA55h, AH version 2.1, CX 1: 42h-44h, 47h, 48h
        if (!is_hard || !disk || r.bx != 0x55AA) return done(ST_BAD_COMMAND);
        r.bx = 0xAA55;
        r.cx = 0x0001;
        set_hi(r.ax, 0x21);
        last = ST_OK;
        return false;
    case 0x42: // extended read, write, verify: the packet at DS:SI
    case 0x43:
    case 0x44: {
        if (!is_hard || !disk) return done(ST_BAD_COMMAND);
        packet p = read_packet(mem, r);
        uint8_t s = ST_OK;
        if (p.lba + p.count > disk->sectors())
            s = ST_NOT_FOUND;
        else if (ah != 0x44)
            s = transfer(*disk, ah == 0x43, p.lba, p.count, mem, p.buf_seg, p.buf_off);
        if (s != ST_OK) put16(mem, r.ds, uint16_t(r.si + 2), 0); // the count: sectors transferred
        return done(s);
    }
    case 0x47: // extended seek
        if (!is_hard || !disk) return done(ST_BAD_COMMAND);
        return done(read_packet(mem, r).lba < disk->sectors() ? ST_OK : ST_NOT_FOUND);
    case 0x48: { // extended drive parameters into the buffer at DS:SI (its size word first)
        if (!is_hard || !disk) return done(ST_BAD_COMMAND);
        uint16_t size = get16(mem, r.ds, r.si);
        if (size < 0x1A) return done(ST_BAD_COMMAND);
        const geometry& g = disk->geo();
        put16(mem, r.ds, r.si, 0x1A);
        put16(mem, r.ds, uint16_t(r.si + 2), 0x0002); // the CHS figures are valid
        put32(mem, r.ds, uint16_t(r.si + 4), g.cylinders);
        put32(mem, r.ds, uint16_t(r.si + 8), g.heads);
        put32(mem, r.ds, uint16_t(r.si + 12), g.sectors);
        put32(mem, r.ds, uint16_t(r.si + 16), uint32_t(disk->sectors()));
        put32(mem, r.ds, uint16_t(r.si + 20), uint32_t(disk->sectors() >> 32));
        put16(mem, r.ds, uint16_t(r.si + 24), SECTOR);
        return done(ST_OK);
    }
    default: return done(ST_BAD_COMMAND);
    }
}

} // namespace vpc::bios
