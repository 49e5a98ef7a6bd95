#pragma once
// Conversions between Unix values and the fixed-width fields DOS expects.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <sys/stat.h>

namespace hostfs {

struct dos_stamp {
    std::uint16_t time; // (hours << 11) | (minutes << 5) | (seconds / 2)
    std::uint16_t date; // ((year - 1980) << 9) | (month << 5) | day
};

// Local time; moments before 1980 read as 1 January 1980 00:00, after 2107 as its last second.
dos_stamp dos_stamp_from_time(std::time_t t);
// Local time of a DOS date and time; out-of-range fields are brought into range.
std::time_t time_from_dos_stamp(std::uint16_t date, std::uint16_t time);

// A moment as a file time, the long-name functions' own: 100 ns units since 1601-01-01 UTC.
std::uint64_t file_time(const timespec& t);
// Hundredths of a second beyond the DOS time of a moment (which counts in two seconds): 0-199.
std::uint16_t dos_hundredths(const timespec& t);

// The three times the long-name functions show of an entry.
struct entry_times {
    timespec created, accessed, written;
};
// From its stat and, where the file system keeps one, the birth time statx finds for `path`
// in `dirfd` with `flags` (AT_EMPTY_PATH for the descriptor itself); without it the entry is
// shown as created when it was last written.
entry_times entry_times_of(int dirfd, const char* path, int flags, const struct stat& st);
// fstatat and entry_times_of in one call to the kernel: 0 or an errno.
int stat_with_times(int dirfd, const char* path, int flags, struct stat& st, entry_times& t);

struct dos_diskinfo {
    std::uint16_t sectors_per_cluster;
    std::uint16_t free_clusters;
    std::uint16_t bytes_per_sector;
    std::uint16_t total_clusters;
};

// Scales a file system's figures (fragment size, total and available fragments) into
// 512-byte sectors, a power of two of sectors per cluster (at most 64) and at most 65,535
// clusters, so that the total stays below 2 GiB as DOS programs expect.
dos_diskinfo dos_diskinfo_from(std::uint64_t block_size, std::uint64_t blocks, std::uint64_t avail);

// The attribute bits the host keeps apart from the mode (see attributes.h).
constexpr std::uint8_t DOS_ATTR_KEPT = 0x02 | 0x04 | 0x20; // hidden, system, archive

// The DOS attribute byte of a host entry: directory, or read-only when the owner may not write
// and system for anything but a regular file; then hidden, system and archive as `stored` keeps
// them, or without a stored value archive for every file and hidden for dot names.
std::uint8_t dos_attr(std::string_view name, const struct stat& st, std::optional<std::uint32_t> stored);
// The size DOS sees: regular files only, at most 4 GiB - 1.
std::uint32_t dos_size(const struct stat& st);

} // namespace hostfs
