#include "host/dos_fields.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "host/wire.h"

namespace hostfs {

dos_stamp dos_stamp_from_time(std::time_t t) {
    std::tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};
    if (tm.tm_year > 80 + 127) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
    dos_stamp s;
    s.time = std::uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (std::min(tm.tm_sec, 59) / 2));
    s.date = std::uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    return s;
}

std::time_t time_from_dos_stamp(std::uint16_t date, std::uint16_t time) {
    std::tm tm{};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = std::clamp((date >> 5) & 15, 1, 12) - 1;
    tm.tm_mday = std::max(date & 31, 1);
    tm.tm_hour = std::min(time >> 11, 23);
    tm.tm_min = std::min((time >> 5) & 63, 59);
    tm.tm_sec = std::min((time & 31) * 2, 59);
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::uint64_t file_time(const timespec& t) {
    constexpr std::int64_t FROM_1601 = 11644473600; // seconds from 1601-01-01 to 1970-01-01
    std::int64_t s = std::int64_t(t.tv_sec) + FROM_1601;
    if (s < 0) return 0;
    return std::uint64_t(s) * 10'000'000u + std::uint64_t(t.tv_nsec) / 100u;
}

std::uint16_t dos_hundredths(const timespec& t) {
    std::tm tm{};
    std::time_t sec = t.tv_sec;
    int odd = localtime_r(&sec, &tm) ? (std::min(tm.tm_sec, 59) & 1) : 0;
    return std::uint16_t(odd * 100 + t.tv_nsec / 10'000'000);
}

entry_times entry_times_of(int dirfd, const char* path, int flags, const struct stat& st) {
    entry_times e{st.st_mtim, st.st_atim, st.st_mtim};
    struct statx sx;
    if (statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        e.created.tv_sec = sx.stx_btime.tv_sec;
        e.created.tv_nsec = sx.stx_btime.tv_nsec;
    }
    return e;
}

int stat_with_times(int dirfd, const char* path, int flags, struct stat& st, entry_times& t) {
    struct statx sx;
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno;
    auto ts = [](const statx_timestamp& x) {
        timespec r;
        r.tv_sec = x.tv_sec;
        r.tv_nsec = x.tv_nsec;
        return r;
    };
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_size = off_t(sx.stx_size);
    st.st_atim = ts(sx.stx_atime);
    st.st_mtim = ts(sx.stx_mtime);
    st.st_ctim = ts(sx.stx_ctime);
    t = {st.st_mtim, st.st_atim, st.st_mtim};
    if (sx.stx_mask & STATX_BTIME) t.created = ts(sx.stx_btime);
    return 0;
}

namespace {

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

} // namespace

dos_diskinfo dos_diskinfo_from(std::uint64_t block_size, std::uint64_t blocks, std::uint64_t avail) {
    constexpr std::uint64_t SECTOR = 512, MAX_CLUSTERS = 65535, MAX_SPC = 64;
    std::uint64_t total = mul_sat(block_size, blocks) / SECTOR;
    std::uint64_t free = std::min(mul_sat(block_size, avail) / SECTOR, total);
    std::uint64_t spc = 1;
    while (spc < MAX_SPC && total / spc > MAX_CLUSTERS) spc *= 2;
    dos_diskinfo d;
    d.sectors_per_cluster = std::uint16_t(spc);
    d.bytes_per_sector = std::uint16_t(SECTOR);
    d.total_clusters = std::uint16_t(std::min(total / spc, MAX_CLUSTERS));
    d.free_clusters = std::uint16_t(std::min(free / spc, std::uint64_t(d.total_clusters)));
    return d;
}

std::uint8_t dos_attr(std::string_view name, const struct stat& st, std::optional<std::uint32_t> stored) {
    std::uint8_t a = 0;
    if (S_ISDIR(st.st_mode)) {
        a = DOS_ATTR_DIR;
    } else {
        if (!(st.st_mode & S_IWUSR)) a |= DOS_ATTR_READONLY;
        if (!S_ISREG(st.st_mode)) a |= DOS_ATTR_SYSTEM; // fifos, sockets, devices
    }
    if (stored) return std::uint8_t(a | (*stored & DOS_ATTR_KEPT));
    if (!S_ISDIR(st.st_mode)) a |= DOS_ATTR_ARCHIVE;
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= DOS_ATTR_HIDDEN;
    return a;
}

std::uint32_t dos_size(const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(st.st_size), 0xFFFFFFFFu));
}

} // namespace hostfs
