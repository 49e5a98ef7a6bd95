#include "bench/system/workload.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "protocol/window.h"

namespace workload {

namespace fs = std::filesystem;

unsigned cost::of(uint32_t code) const {
    auto it = requests.find(code);
    return it == requests.end() ? 0 : it->second;
}

unsigned cost::total() const {
    unsigned n = 0;
    for (const auto& [code, count] : requests) n += count;
    return n;
}

rig::rig(const fs::path& share, bool native) {
    hostfs::options o;
    o.root = share.string();
    server_ = std::make_unique<hostfs::server>(std::move(o));
    vpc::config cfg;
    cfg.share = share.string();
    cfg.native = native;
    cfg.budget = uint64_t(1) << 40;
    m_ = std::make_unique<vpc::machine>(cfg);
    // Counted where the guest hands the window over: the request code is in the header.
    m_->on_doorbell([this](uint8_t* window, size_t size) {
        uint32_t code;
        std::memcpy(&code, window + SRV_REQ_OFFSET + 0x10, sizeof code);
        counts_[code]++;
        server_->doorbell(window, size);
    });
    if (m_->run_line("BRIDGE") != 0 || m_->run_line("HOSTDISK D:") != 0)
        throw vpc::failure("BRIDGE or HOSTDISK did not start:\n" + m_->output());
}

rig::~rig() = default;

cost rig::measure(const std::function<void()>& what) {
    counts_.clear();
    uint64_t before = m_->instructions();
    auto t0 = std::chrono::steady_clock::now();
    what();
    cost c;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.instructions = m_->instructions() - before;
    c.requests = counts_;
    return c;
}

vpc::regs rig::dos(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, bool may_fail) {
    vpc::regs r{};
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    r.ds = r.es = DATA_SEG;
    r.flags = 0x0200;
    m_->interrupt(0x21, r);
    if ((r.flags & 1) && !may_fail) {
        char what[64];
        std::snprintf(what, sizeof what, "INT 21h AX=%04X failed with error %u", ax, r.ax);
        throw vpc::failure(what);
    }
    return r;
}

uint16_t rig::open(const std::string& path, uint8_t mode) {
    m_->write_asciiz(DATA_SEG, PATH_OFF, path);
    return dos(uint16_t(0x3D00 | mode), 0, 0, PATH_OFF).ax;
}

uint16_t rig::create(const std::string& path) {
    m_->write_asciiz(DATA_SEG, PATH_OFF, path);
    return dos(0x3C00, 0, 0, PATH_OFF).ax;
}

void rig::close(uint16_t handle) { dos(0x3E00, handle); }
uint16_t rig::read(uint16_t handle, uint16_t n) { return dos(0x3F00, handle, n, BUF_OFF).ax; }
uint16_t rig::write(uint16_t handle, uint16_t n) { return dos(0x4000, handle, n, BUF_OFF).ax; }
void rig::seek(uint16_t handle, uint32_t posn) { dos(0x4200, handle, uint16_t(posn >> 16), uint16_t(posn)); }

uint16_t rig::attributes(const std::string& path) {
    m_->write_asciiz(DATA_SEG, PATH_OFF, path);
    return dos(0x4300, 0, 0, PATH_OFF).cx;
}

int rig::shell(const std::string& line) { return m_->run_line(line); }

std::string request_name(uint32_t code) {
    switch (code) {
    case SRV_OPEN: return "SRV_OPEN";
    case SRV_CREATE: return "SRV_CREATE";
    case SRV_UNLINK: return "SRV_UNLINK";
    case SRV_MKDIR: return "SRV_MKDIR";
    case SRV_RMDIR: return "SRV_RMDIR";
    case SRV_CHKDIR: return "SRV_CHKDIR";
    case SRV_RENAME: return "SRV_RENAME";
    case SRV_FFIRST: return "SRV_FFIRST";
    case SRV_FNEXT: return "SRV_FNEXT";
    case SRV_DISKINFO: return "SRV_DISKINFO";
    case SRV_READ: return "SRV_READ";
    case SRV_WRITE: return "SRV_WRITE";
    case SRV_SEEK: return "SRV_SEEK";
    case SRV_SETTIME: return "SRV_SETTIME";
    case SRV_CLOSE: return "SRV_CLOSE";
    case SRV_CHMOD: return "SRV_CHMOD";
    case SRV_LOCK: return "SRV_LOCK";
    case SRV_CREATE_NEW: return "SRV_CREATE_NEW";
    case SRV_STAT: return "SRV_STAT";
    default: return std::string("code ") += std::to_string(code);
    }
}

scratch_dir::scratch_dir() {
    std::string tmpl = (fs::temp_directory_path() / "bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
    path = tmpl;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

namespace {

constexpr uint32_t MIB = 1024 * 1024;

void put(const fs::path& p, size_t size) {
    std::ofstream out(p, std::ios::binary);
    std::string block(4096, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = char(i * 7 + 1);
    for (size_t done = 0; done < size; done += block.size())
        out.write(block.data(), std::streamsize(std::min(block.size(), size - done)));
}

// What a file read in DOS reads of `piece` bytes takes: the redirector moves a read in pieces
// of at most 4096 bytes; a seek before a read costs one SRV_SEEK when it moves the position away
// from where the host file stands (posn_sync), and a position DOS keeps costs none.
std::map<uint32_t, unsigned> read_rule(uint32_t size, uint32_t piece, bool moved) {
    unsigned reads = size / piece;
    std::map<uint32_t, unsigned> r{{SRV_READ, reads * ((piece + MAXDATA - 1) / MAXDATA)}};
    if (moved) r[SRV_SEEK] = reads;
    return r;
}

// "512 B", "4 KiB".
std::string size_name(unsigned n) {
    char text[16];
    if (n < 1024)
        std::snprintf(text, sizeof text, "%u B", n);
    else
        std::snprintf(text, sizeof text, "%u KiB", n / 1024);
    return text;
}

} // namespace

std::vector<step> transactions(const fs::path& dir, bool native) {
    fs::create_directories(dir / "MANY");
    fs::create_directories(dir / "DEL");
    put(dir / "BIG.BIN", MIB);
    char name[16];
    for (int i = 0; i < 1000; i++) {
        std::snprintf(name, sizeof name, "F%d.TXT", i);
        put(dir / "MANY" / name, 10);
    }
    for (int i = 0; i < 100; i++) {
        std::snprintf(name, sizeof name, "D%d.TMP", i);
        put(dir / "DEL" / name, 10);
    }
    rig r(dir, native);
    std::vector<step> steps;

    // Open: the file's status (its size, date, attributes for DOS's file table entry), then the
    // open itself; close: one request.
    steps.push_back({"open + close", {{SRV_STAT, 1}, {SRV_OPEN, 1}, {SRV_CLOSE, 1}}, r.measure([&] {
                         r.close(r.open("D:\\BIG.BIN"));
                     })});

    for (uint16_t piece : {512, 4096, 32768}) {
        uint16_t h = r.open("D:\\BIG.BIN");
        std::string kib = size_name(piece);
        steps.push_back({"1 MiB read in " + kib + " reads", read_rule(MIB, piece, false), r.measure([&] {
                             for (uint32_t at = 0; at < MIB; at += piece) r.read(h, piece);
                         })});
        r.close(h);
    }
    for (uint16_t piece : {512, 4096, 32768}) {
        uint16_t h = r.open("D:\\BIG.BIN");
        std::string kib = size_name(piece);
        // The blocks last to first, so that every seek moves the position away from where the
        // previous read left the host file.
        steps.push_back({"1 MiB in " + kib + " reads, a seek before each (last block first)",
                         read_rule(MIB, piece, true), r.measure([&] {
                             for (uint32_t at = MIB; at > 0; at -= piece) {
                                 r.seek(h, at - piece);
                                 r.read(h, piece);
                             }
                         })});
        r.close(h);
    }
    {
        uint16_t h = r.open("D:\\BIG.BIN");
        // Seeks to where the file already stands: DOS keeps the position, nothing to tell the host.
        steps.push_back({"1 MiB in 4 KiB reads, a seek to the current position before each",
                         read_rule(MIB, 4096, false), r.measure([&] {
                             for (uint32_t at = 0; at < MIB; at += 4096) {
                                 r.seek(h, at);
                                 r.read(h, 4096);
                             }
                         })});
        r.close(h);
    }
    // DIR: a search for the volume label, the listing's first search and one next search per
    // entry after the first, plus the one that finds no more; then the free space.
    steps.push_back({"DIR of 1,000 entries",
                     {{SRV_FFIRST, 2}, {SRV_FNEXT, 1000}, {SRV_DISKINFO, 1}},
                     r.measure([&] { r.shell("DIR D:\\MANY\\*.TXT"); })});
    // DEL *.TMP: the command's search, then one delete per file.
    steps.push_back({"DEL of 100 files by wildcard",
                     {{SRV_FFIRST, 1}, {SRV_FNEXT, 100}, {SRV_UNLINK, 100}},
                     r.measure([&] { r.shell("DEL D:\\DEL\\*.TMP"); })});
    // COPY: whether source and target are directories (a stat each), the source's search (a
    // first and the next that finds no more), the open (a stat and the open) and the create;
    // 32 KiB DOS reads make 256 reads and writes of 4 KiB, and one read finds the end; the date
    // and time are set on the copy at its close.
    steps.push_back({"COPY of 1 MiB",
                     {{SRV_FFIRST, 1},
                      {SRV_FNEXT, 1},
                      {SRV_STAT, 3},
                      {SRV_OPEN, 1},
                      {SRV_CREATE, 1},
                      {SRV_READ, 257},
                      {SRV_WRITE, 256},
                      {SRV_SETTIME, 1},
                      {SRV_CLOSE, 2}},
                     r.measure([&] { r.shell("COPY D:\\BIG.BIN D:\\COPY.BIN"); })});
    return steps;
}

std::vector<step> guest_cost(const fs::path& dir, bool native) {
    put(dir / "FILE.BIN", 64 * 1024);
    rig r(dir, native);
    std::vector<step> steps;
    steps.push_back({"stat-type call (get attributes)", {{SRV_STAT, 1}}, r.measure([&] {
                         r.attributes("D:\\FILE.BIN");
                     })});
    uint16_t h = 0;
    steps.push_back(
        {"open", {{SRV_STAT, 1}, {SRV_OPEN, 1}}, r.measure([&] { h = r.open("D:\\FILE.BIN", 2); })});
    steps.push_back({"4 KiB read", {{SRV_READ, 1}}, r.measure([&] { r.read(h, 4096); })});
    steps.push_back({"4 KiB write", {{SRV_WRITE, 1}}, r.measure([&] { r.write(h, 4096); })});
    // The file was written: its close sets the date and time first.
    steps.push_back(
        {"close (after a write)", {{SRV_SETTIME, 1}, {SRV_CLOSE, 1}}, r.measure([&] { r.close(h); })});
    return steps;
}

} // namespace workload
