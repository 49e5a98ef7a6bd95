// The fuzz targets' scratch tree: a temporary directory that a target makes for itself and
// removes at exit, rebuilt before every input:
//
//   <tmp>/export/   the exported root, with files, a directory, a long name, and links that
//                   point out (relative and absolute) and round in a loop
//   <tmp>/outside/  a sibling holding one canary file
//
// After every input a target checks that nothing outside the export changed, so a confinement
// fault is reported like a crash.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fuzz_scratch {

namespace fs = std::filesystem;

inline fs::path g_base;
inline fs::path g_export;
inline fs::path g_outside;
inline const char CANARY[] = "canary contents";
inline fs::file_time_type g_canary_written; // a request that sets times must not reach it either

inline void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

inline void remove_base() {
    std::error_code ec;
    if (!g_base.empty()) fs::remove_all(g_base, ec);
}

inline void build_tree() {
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
inline void check_outside() {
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
    if (n != 2 || m != 1 || s != CANARY || (perms & fs::perms::owner_write) == fs::perms::none ||
        fs::last_write_time(g_outside / "canary") != g_canary_written) {
        std::fprintf(stderr, "a request reached outside the export\n");
        std::abort();
    }
}

// Makes the scratch directory under a name from `prefix` ("...-XXXXXX"); aborts when it cannot.
inline void make(const char* prefix) {
    // Without TMPDIR, a memory file system keeps the per-input tree rebuild cheap.
    std::error_code ec;
    fs::path tmp = std::getenv("TMPDIR") ? fs::temp_directory_path(ec) : fs::path("/dev/shm");
    if (ec || !fs::is_directory(tmp, ec) || access(tmp.c_str(), W_OK) != 0) tmp = "/tmp";
    std::string tmpl = (tmp / prefix).string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_base = tmpl;
    g_export = g_base / "export";
    g_outside = g_base / "outside";
    fs::create_directory(g_outside);
    write_file(g_outside / "canary", CANARY);
    g_canary_written = fs::last_write_time(g_outside / "canary");
    std::atexit(remove_base);
}

} // namespace fuzz_scratch
