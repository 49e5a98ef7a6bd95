#pragma once
// The host files the guest has open: their ids, DOS sharing among them, and byte-range locks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "host/tree.h"

namespace hostfs {

constexpr std::uint16_t FIRST_FILE_ID = 3; // 0, 1 and 2 are the pre-opened streams

struct open_file {
    int fd = -1; // -1: the id is free
    std::uint8_t access = 0, share = 0;
    bool handle = false;   // a DOS handle's open: the file may not be deleted or renamed
    bool archived = false; // a write saw to the archive bit already
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; // the host name it was opened by (hidden when it starts with a dot)
};

class open_files {
public:
    open_files() = default;
    ~open_files();
    open_files(const open_files&) = delete;
    open_files& operator=(const open_files&) = delete;

    // The open file of an id (low 16 bits of `id`); nullptr when it is not open.
    open_file* find(std::uint32_t id);
    // Whether an opened host file may be used as DOS asks: 0, or the DOS error that refuses it.
    std::uint16_t refusal(const struct stat& st, std::uint8_t access, std::uint8_t share) const;
    // Gives the file the lowest free id, so ids stay small and are reused only after their
    // close; 0 when every id is taken (the descriptor is then closed).
    std::uint16_t add(unique_fd fd, const struct stat& st, std::uint8_t access, std::uint8_t share,
                      bool handle);
    // Closes an open id and drops its locks.
    void close(std::uint16_t id);
    // Closes every id and drops every lock, as a new session needs; the number of ids closed.
    std::size_t close_all();
    // Whether a DOS handle holds the file open.
    bool held(const struct stat& st) const;
    // The file's attributes changed: the next write through any id sees to the archive bit again.
    void attributes_changed(const struct stat& st);

    // Whether another id holds a lock on part of [pos, pos + len) of f's file.
    bool locked_by_other(const open_file& f, std::uint16_t id, std::uint64_t pos, std::uint64_t len) const;
    // Locks a range of an open id's file, or unlocks exactly a range it locked: 0 or a DOS error.
    std::uint16_t lock(std::uint16_t id, std::uint64_t off, std::uint64_t len);
    std::uint16_t unlock(std::uint16_t id, std::uint64_t off, std::uint64_t len);

private:
    struct lock_range {
        dev_t dev;
        ino_t ino;
        std::uint16_t id;
        std::uint64_t off, len;
    };
    bool share_ok(const struct stat& st, std::uint8_t access, std::uint8_t share) const;

    std::vector<open_file> files_; // index = id - FIRST_FILE_ID
    std::vector<lock_range> locks_;
};

} // namespace hostfs
