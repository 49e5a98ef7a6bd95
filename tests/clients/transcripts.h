// What the client programs (programs/) print and leave on the share, for every machine that runs
// them: the virtual PC's DOS model, the kernels it boots, and PCs of other emulators.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace client_transcripts {

namespace fs = std::filesystem;

inline std::string host_file(const fs::path& share, const std::string& rel) {
    std::ifstream in(share / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Every file and directory under the share, "/" after a directory, in name order.
inline std::string host_tree(const fs::path& share) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(share))
        names.push_back(fs::relative(e.path(), share).string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto& n : names) s += n + "\n";
    return s;
}
inline std::tm host_mtime(const fs::path& share, const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(stat((share / rel).c_str(), &st), 0) << rel;
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    return tm;
}

// The big file's bytes and the checksum the dev86 program computes (32-bit, as its longs).
inline std::string pseudo_random(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}
inline std::string checksum(const std::string& bytes) {
    uint32_t sum = 0;
    for (unsigned char c : bytes) sum = sum * 31 + c;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", sum);
    return text;
}

// What STDIO.COM prints (called with " one  two").
// open_at_once: the files the program gets open before errno 24; 15 where the job file table's 20
// handles run out first, fewer where the kernel's file table does (Enhanced DR-DOS: 9, its
// DCONFIG.SYS sets no FILES, on its A: as on D:).
inline std::string stdio_transcript(int open_at_once = 15) {
    std::string big = pseudo_random(100 * 1024 + 17, 7);
    std::string sum = checksum(big), last = checksum(big.substr(big.size() - 10));
    char at_64k[40];
    std::snprintf(at_64k, sizeof at_64k, "at 64 KiB: %02x %02x %02x %02x\n", (unsigned char)big[65536],
                  (unsigned char)big[65537], (unsigned char)big[65538], (unsigned char)big[65539]);
    std::string expected = "argc 3: [one] [two]\n"
                           "text size 15\n"
                           "line 1: first 1\n"
                           "line 2: second\n"
                           "line 3: appended third\n"
                           "end of file: 1\n";
    expected.append("written 102417 bytes, checksum ").append(sum).append("\n");
    expected.append("read 102417 bytes, checksum ").append(sum).append("\n");
    expected.append("last 10 bytes, checksum ").append(last).append("\n");
    expected.append(at_64k);
    // 20 handles, 5 of them standard: DOS's 4
    expected.append("open at once: " + std::to_string(open_at_once) + ", then errno 24\n");
    expected.append("fopen missing: 0, errno 2\n"
                    "fopen in a missing directory: 0, errno 2\n"
                    "unlink: 0, errno 0\n"
                    "unlink again: -1, errno 2\n"
                    "write to a read-only handle: -1, errno 13\n"
                    "close: 0, errno 0\n"
                    "close again: -1, errno 9\n");
    return expected;
}

// What STDIO.COM leaves on the share.
inline void expect_stdio_files(const fs::path& share) {
    EXPECT_EQ(host_tree(share), "BIG.BIN\nTEXT.TXT\n");
    EXPECT_TRUE(host_file(share, "BIG.BIN") == pseudo_random(100 * 1024 + 17, 7));
    // No CR: dev86 has no text mode.
    EXPECT_TRUE(host_file(share, "TEXT.TXT") == "first 1\nsecond\nappended third\n")
        << host_file(share, "TEXT.TXT").size();
}

// What SEEKEND.COM prints, and the file it leaves.
inline const char* const SEEKEND_TRANSCRIPT = "opened: 1 1\n"
                                              "end seen by the other handle: 10\n"
                                              "end after the cut: 4\n";
inline const char* const SEEKEND_FILE = "0123!";

// What DEVICES.COM prints first: the device names on D:, which DOS gives the NUL device for.
inline const std::string DEVICE_NAMES = "mkdir D:\\DEV: ok\n"
                                        "D:\\DEV\\NUL: ok\n"
                                        "  device information=80C4\n"
                                        "  write: ok\n"
                                        "  written=0002\n"
                                        "D:\\DEV\\NUL.TXT: ok\n"
                                        "  device information=80C4\n"
                                        "  write: ok\n"
                                        "  written=0002\n"
                                        "D:NUL: ok\n"
                                        "  device information=80C4\n"
                                        "  write: ok\n"
                                        "  written=0002\n";
// DEVICES.COM's IOCTL answers for a file of D: and for D: on a kernel that names the device
// itself (the model, FreeDOS).
inline const char* const DEVICE_IOCTL = "4400h of the file: ok\n  device information=C043\n"
                                        "4409h of D:: ok\n  remote bit=1000\n";

inline const char* const FILEOPS_TRANSCRIPT = "mkdir D:\\WORK: ok\n"
                                              "mkdir again: error 0005\n"
                                              "chdir D:\\WORK: ok\n"
                                              "getcwd D:: ok\n"
                                              "WORK\n"
                                              "create D:A.TXT: ok\n"
                                              "handle=0005\n"
                                              "write 5: ok\n"
                                              "dup: ok\n"
                                              "duplicate=0006\n"
                                              "write 6 through the duplicate: ok\n"
                                              "close the duplicate: ok\n"
                                              "position of the first: ok\n"
                                              "position=000B\n"
                                              "truncate at 5: ok\n"
                                              "size: ok\n"
                                              "size=0005\n"
                                              "set date: ok\n"
                                              "close: ok\n"
                                              "get date: ok\n"
                                              "time=53C0\n"
                                              "date=1C6F\n"
                                              "set read-only: ok\n"
                                              "get attributes: ok\n"
                                              "attributes=0021\n"
                                              "open read-only file for writing: error 0005\n"
                                              "delete read-only file: error 0005\n"
                                              "clear read-only: ok\n"
                                              "rename A.TXT B.TXT: ok\n"
                                              "rename missing: error 0002\n"
                                              "rename onto an existing file: error 0005\n"
                                              "mkdir D:SUB: ok\n"
                                              "find first: ok\n"
                                              ". attributes=0010\n"
                                              ".. attributes=0010\n"
                                              "B.TXT attributes=0020\n"
                                              "C.TXT attributes=0020\n"
                                              "SUB attributes=0010\n"
                                              "find next at the end: error 0012\n"
                                              "set C.TXT hidden: ok\n"
                                              "attributes=0022\n"
                                              "set the directory bit: error 0005\n"
                                              "search with attributes 0000: B.TXT\n"
                                              "search with attributes 0002: B.TXT C.TXT\n"
                                              "open deny write: ok\n"
                                              "second open for reading: ok\n"
                                              "second open for writing: error 0020\n"
                                              "disk space of D: known\n"
                                              "disk space of Z: AX=FFFF\n"
                                              "open missing file: error 0002\n"
                                              "open in a missing directory: error 0003\n"
                                              "chdir missing: error 0003\n"
                                              "rmdir the current directory: error 0010\n"
                                              "rmdir not empty: error 0005\n"
                                              "rmdir D:SUB: ok\n"
                                              "delete C.TXT: ok\n"
                                              "delete it again: error 0002\n"
                                              "close a handle not open: error 0006\n";

// FILEOPS.COM on a booted kernel: MS-DOS 4.00 gives error 5, not 32, for the second open to
// write a file opened to deny writes (its A: too, with its SHARE loaded).
inline std::string kernel_fileops_transcript(bool freedos) {
    std::string want = FILEOPS_TRANSCRIPT;
    if (!freedos) {
        const std::string denied = "second open for writing: error 0020\n";
        want.replace(want.find(denied), denied.size(), "second open for writing: error 0005\n");
    }
    return want;
}

// What FILEOPS.COM leaves on the share: B.TXT with its date and without the read-only bit.
inline void expect_fileops_files(const fs::path& share) {
    EXPECT_EQ(host_tree(share), "WORK/\nWORK/B.TXT\n");
    EXPECT_EQ(host_file(share, "WORK/B.TXT"), "hello");
    std::tm t = host_mtime(share, "WORK/B.TXT");
    EXPECT_EQ(t.tm_year + 1900, 1994);
    EXPECT_EQ(t.tm_mon + 1, 3);
    EXPECT_EQ(t.tm_mday, 15);
    EXPECT_EQ(t.tm_hour * 60 + t.tm_min, 10 * 60 + 30);
    EXPECT_EQ(fs::status(share / "WORK/B.TXT").permissions() & fs::perms::owner_write,
              fs::perms::owner_write);
}

} // namespace client_transcripts
