// libFuzzer target: arbitrary bytes as the requests a guest posts in the window.
//
// An input is a sequence of requests, each a little-endian u16 length and that many bytes,
// which are laid over the window from the request header on (offset 48), the rest of the
// window keeping a fixed filler. Each input runs against a fresh server over a fresh small
// tree in a temporary directory that the target makes for itself and removes at exit:
//
//   <tmp>/export/   the exported root, with files, a directory, a long name, and links that
//                   point out (relative and absolute) and round in a loop
//   <tmp>/outside/  a sibling holding one canary file
//
// After every input the target checks that nothing outside the export changed, so a
// confinement fault is reported like a crash. The window is a heap block of exactly the
// minimum size, so that the sanitizers catch any access beyond it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "host/file_server.h"
#include "host/wire.h"

namespace fs = std::filesystem;

namespace {

fs::path g_base;
fs::path g_export;
fs::path g_outside;
const char CANARY[] = "canary contents";

void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

void remove_base() {
    std::error_code ec;
    if (!g_base.empty()) fs::remove_all(g_base, ec);
}

void build_tree() {
    std::error_code ec;
    fs::remove_all(g_export, ec);
    fs::create_directories(g_export / "sub" / "deeper");
    write_file(g_export / "A.TXT", "hello");
    write_file(g_export / "readme.txt", "lower case");
    write_file(g_export / "sub" / "B.DAT", std::string(5000, 'b'));
    write_file(g_export / "long file name.text", "long");
    write_file(g_export / ".hidden", "h");
    fs::create_directory_symlink("../outside", g_export / "out");
    fs::create_directory_symlink(g_outside, g_export / "outabs");
    fs::create_symlink("../../outside/canary", g_export / "sub" / "canary");
    fs::create_symlink("loop", g_export / "loop");
    fs::create_symlink("sub", g_export / "inlink");
}

// Everything beside the export must be exactly as it was made.
void check_outside() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(g_base)) {
        (void)e;
        ++n;
    }
    std::size_t m = 0;
    for (const auto& e : fs::directory_iterator(g_outside)) {
        (void)e;
        ++m;
    }
    std::ifstream f(g_outside / "canary", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto perms = fs::status(g_outside / "canary").permissions();
    if (n != 2 || m != 1 || s != CANARY || (perms & fs::perms::owner_write) == fs::perms::none) {
        std::fprintf(stderr, "a request reached outside the export\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Without TMPDIR, a memory file system keeps the per-input tree rebuild cheap.
    std::error_code ec;
    fs::path tmp = std::getenv("TMPDIR") ? fs::temp_directory_path(ec) : fs::path("/dev/shm");
    if (ec || !fs::is_directory(tmp, ec) || access(tmp.c_str(), W_OK) != 0) tmp = "/tmp";
    std::string tmpl = (tmp / "hostfs-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_base = tmpl;
    g_export = g_base / "export";
    g_outside = g_base / "outside";
    fs::create_directory(g_outside);
    write_file(g_outside / "canary", CANARY);
    std::atexit(remove_base);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    build_tree();
    {
        hostfs::options o;
        o.root = g_export.string();
        o.read_input = [](std::uint8_t* p, std::size_t n) {
            std::memset(p, 'i', n);
            return n / 2;
        };
        o.write_output = [](const std::uint8_t*, std::size_t) {};
        hostfs::server srv(o);
        std::vector<std::uint8_t> window(hostfs::SRV_WINDOW_MIN);
        std::uint8_t* w = window.data();
        std::size_t at = 0;
        while (at + 2 <= size) {
            std::size_t len = std::size_t(data[at] | (data[at + 1] << 8));
            at += 2;
            len = std::min({len, size - at, hostfs::SRV_WINDOW_MIN - hostfs::SRV_REQ_OFFSET});
            std::memset(w, 0x5A, hostfs::SRV_WINDOW_MIN);
            w[0] = 1;
            w[1] = 0;
            std::memcpy(w + hostfs::SRV_REQ_OFFSET, data + at, len);
            at += len;
            srv.doorbell(w, hostfs::SRV_WINDOW_MIN);
            std::uint16_t rq_len = hostfs::get16(w + hostfs::SRV_REQ_OFFSET + 4);
            if (w[0] != 0 || w[1] == 0 || rq_len < hostfs::SRV_HDRLEN ||
                rq_len > hostfs::SRV_WINDOW_MIN - hostfs::SRV_REQ_OFFSET) {
                std::fprintf(stderr, "malformed reply\n");
                std::abort();
            }
            if (hostfs::get32(w + hostfs::SRV_REQ_OFFSET + 16) != 0 &&
                hostfs::get32(w + hostfs::SRV_REQ_OFFSET + 20) == 0) {
                std::fprintf(stderr, "failure reply without an error code\n");
                std::abort();
            }
        }
    }
    check_outside();
    return 0;
}
