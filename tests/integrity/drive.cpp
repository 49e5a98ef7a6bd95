#include "tests/integrity/drive.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "vpc/dos_files.h"

namespace integrity {

std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

void drive_test::SetUp() {
    char tmpl[] = "/tmp/integrity-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    share = base / "share";
    fs::create_directory(share);
}

void drive_test::TearDown() {
    m.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
}

void drive_test::boot(bool read_only, vpc::config cfg, const std::string& hostdisk) {
    cfg.share = share.string();
    cfg.native = native_build;
    cfg.dos = kernel;
    m = std::make_unique<vpc::machine>(cfg);
    hostfs::options opts;
    opts.root = share.string();
    opts.read_only = read_only;
    if (std::getenv("INTEGRITY_TRACE")) opts.trace = stderr;
    server = std::make_unique<hostfs::server>(opts);
    m->on_doorbell([this](uint8_t* window, size_t) {
        requests++;
        if (!hook || !hook(window)) serve(window);
    });
    ASSERT_EQ(m->run_line("BRIDGE"), 0) << m->output();
    ASSERT_EQ(m->run_line("HOSTDISK" + hostdisk), 0) << m->output();
}

void drive_test::put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(host(rel).parent_path());
    std::ofstream(host(rel), std::ios::binary) << bytes;
}

std::string drive_test::slurp(const std::string& rel) const {
    std::ifstream in(host(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> drive_test::snapshot(const fs::path& dir) {
    std::map<std::string, std::string> all;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).string();
        fs::file_status st = fs::symlink_status(it->path());
        if (fs::is_symlink(st)) {
            all[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            all[rel] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            all[rel] = s.str();
        }
    }
    return all;
}

regs drive_test::dos(uint16_t ax, regs in) {
    regs r = in;
    r.ax = ax;
    r.ds = r.es = SEG;
    r.ss = r.sp = 0;
    r.flags = 0x0202;
    m->interrupt(0x21, r);
    return r;
}

regs drive_test::dos_path(uint16_t ax, const std::string& path, regs in, const std::string& path2) {
    m->write_asciiz(SEG, PATH1, path);
    in.dx = PATH1;
    if (!path2.empty()) {
        m->write_asciiz(SEG, PATH2, path2);
        in.di = PATH2;
    }
    return dos(ax, in);
}

regs drive_test::close(uint16_t handle) {
    regs in{};
    in.bx = handle;
    return dos(0x3E00, in);
}

regs drive_test::read(uint16_t handle, uint16_t count, std::string* got) {
    regs in{};
    in.bx = handle;
    in.cx = count;
    in.dx = DATA;
    regs r = dos(0x3F00, in);
    if (got) *got = (r.flags & 1) ? std::string() : guest(DATA, r.ax);
    return r;
}

regs drive_test::write(uint16_t handle, const std::string& bytes) {
    set_guest(DATA, bytes);
    regs in{};
    in.bx = handle;
    in.cx = uint16_t(bytes.size());
    in.dx = DATA;
    return dos(0x4000, in);
}

regs drive_test::seek(uint16_t handle, uint8_t origin, int32_t offset, uint32_t* posn) {
    regs in{};
    in.bx = handle;
    in.cx = uint16_t(uint32_t(offset) >> 16);
    in.dx = uint16_t(offset);
    regs r = dos(uint16_t(0x4200 | origin), in);
    if (posn) *posn = uint32_t(r.dx) << 16 | r.ax;
    return r;
}

uint32_t drive_test::where(uint16_t handle) {
    uint32_t posn = 0;
    EXPECT_TRUE(ok(seek(handle, 1, 0, &posn)));
    return posn;
}

void drive_test::set_dta(uint16_t off) {
    regs in{};
    in.dx = off;
    dos(0x1A00, in);
}

uint16_t drive_test::list(const std::string& pattern, uint8_t attr, std::vector<entry>& out) {
    out.clear();
    set_dta(FIND_DTA);
    regs in{};
    in.cx = attr;
    regs r = dos_path(0x4E00, pattern, in);
    while (!(r.flags & 1)) {
        out.push_back({m->read_asciiz(SEG, uint16_t(FIND_DTA + vpc::DTA_NAME), 13),
                       m->rd8(SEG, uint16_t(FIND_DTA + vpc::DTA_ATTR)),
                       m->rd32(SEG, uint16_t(FIND_DTA + vpc::DTA_SIZE))});
        r = dos(0x4F00);
    }
    return r.ax;
}

void drive_test::fcb_name(int slot, const std::string& name) {
    std::string packed(11, ' ');
    size_t dot = name.find('.');
    packed.replace(0, std::min<size_t>(dot, name.size()), name.substr(0, dot));
    if (dot != std::string::npos) packed.replace(8, name.size() - dot - 1, name.substr(dot + 1));
    std::string f(FCB_SPACING, '\0');
    f[vpc::FCB_DRIVE] = 4; // D:
    f.replace(vpc::FCB_NAME, 11, packed);
    set_guest(fcb(slot), f);
}

uint8_t drive_test::fcb_call(uint8_t ah, int slot) {
    regs in{};
    in.dx = fcb(slot);
    return uint8_t(dos(uint16_t(ah << 8), in).ax);
}

std::string drive_test::guest(uint16_t off, size_t n) {
    std::string s(n, '\0');
    std::memcpy(s.data(), m->mem() + vpc::machine::linear(SEG, off), n);
    return s;
}

void drive_test::set_guest(uint16_t off, const std::string& bytes) {
    m->write(SEG, off, bytes.data(), bytes.size());
}

} // namespace integrity
