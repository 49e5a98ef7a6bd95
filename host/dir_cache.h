#pragma once
// The names of the export's directories, kept while the directories do not change, and the
// resolution of guest paths into host names through them. A kept directory is watched with
// inotify where the kernel offers it, so that a lookup in it needs no fstat while it does not
// change; elsewhere its stamps are checked on every lookup.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/code_pages.h"
#include "host/tree.h"

namespace hostfs {

// Host names joined by "/"; "" is the root.
std::string join(const std::string& dir, const std::string& name);

// stat() of a path below the root, following links only where they stay inside: 0 or an errno.
int stat_rel(const tree& t, const std::string& rel, struct stat& st);

// A directory that cannot be opened: a missing one, or a file where a directory should be, is
// a path not found.
std::uint16_t dir_error(int err);

// A hash of names that finds a std::string key from a std::string_view.
struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using name_index = std::unordered_map<std::string, std::size_t, name_hash, std::equal_to<>>;

// One directory's host names and the DOS names they are shown as.
struct dir_table {
    timespec mtime{}, ctime{}; // the directory's stamps and size when it was listed
    off_t size = 0;
    bool settled = false;      // no change after the listing can have left the stamps as they are
    int watch = -1;            // the inotify watch that reports its changes; -1: the stamps tell
    std::uint64_t listing = 0; // unique to each listing
    std::uint64_t last_use = 0;
    std::vector<std::string> hosts; // sorted
    std::vector<std::string> dos;   // DOS name of hosts[i], upper case, in the code page
    name_index by_host, by_dos;     // host name, DOS name -> index
    // Made at the first long-name request that looks in the directory (dir_cache::long_names).
    bool long_ready = false;
    std::vector<std::string> longs; // long name of hosts[i], in the code page
    name_index by_long;             // long name upper-cased -> the first index with it
};

// The names of one component of a resolved path, as the guest sees them.
struct shown_names {
    std::string dos, lng; // in the code page
};

// A path resolved to host names: the parent directory and the last component.
struct resolved {
    std::uint16_t err = 0;
    bool root = false;  // the path names the exported directory itself
    bool found = false; // the last component exists (name is then its host name)
    std::string dir;    // host names from the root, joined by "/"
    std::string name;
    std::string typed;                          // the last component as sent, in UTF-8 (long-name requests)
    std::shared_ptr<const unique_fd> parent_fd; // dir, opened below the root (none for the root)
    std::string rel() const { return join(dir, name); }
    int parent(const tree& t) const { return parent_fd ? parent_fd->get() : t.root.get(); }
    // Opens the entry below the root, as tree::open does: a descriptor or -errno.
    int open(const tree& t, int flags, mode_t mode = 0) const;
};

// Makes caches made afterwards check every directory's stamps instead of watching it, so
// that both ways can be tested on one machine.
void dir_cache_force_stamps(bool on);

class dir_cache {
public:
    dir_cache(const tree& t, codepage cp);
    ~dir_cache();
    dir_cache(const dir_cache&) = delete;
    dir_cache& operator=(const dir_cache&) = delete;

    codepage names_codepage() const { return cp_; }

    // The names of directory `dir`, read again when its stamps or size moved, or when they were
    // too recent to be sure that a later change moves them; nullptr and errno when the
    // directory cannot be opened. The directory's descriptor goes to `keep` (left empty for
    // the root, whose descriptor the tree holds).
    dir_table* get(const std::string& dir, int& err, unique_fd* keep = nullptr);
    // Drops the names of the directory open as `dirfd`, after a change the server made in it.
    void forget(int dirfd);
    // Resolves a guest path. "/" and "\" both separate; "." is skipped and ".." goes back one
    // component, never above the root (access denied). Control characters are refused. The
    // path is in the code page; a last component that does not exist comes back in UTF-8.
    resolved resolve(std::string_view path) { return resolve(path, false); }
    // With `long_names`: each name is looked up as the host name it reads as in UTF-8, then as
    // a DOS name, then as a long name, both without regard to case, and must be one DOS can hold
    // as a long name. The components that start at or after byte `floor` of the path get their
    // names in `names` (the last only when it exists), and ".." among them may not go back into
    // those before (path not found).
    resolved resolve(std::string_view path, bool long_names, std::size_t floor = 0,
                     std::vector<shown_names>* names = nullptr);
    // The long names of a directory's entries (an entry without one has its DOS name).
    const std::vector<std::string>& long_names(dir_table& tab);

private:
    using dir_key = std::pair<dev_t, ino_t>;
    using table_map = std::map<dir_key, dir_table>;
    // A directory opened below the root, kept while the listing of its parent it was found in
    // (`via`) stays current: the parent has not changed since, so the name still leads to it.
    struct held_dir {
        std::shared_ptr<const unique_fd> fd;
        dir_key key;
        std::uint64_t via = 0;
    };
    // The table of the directory open as `fd`, whose device and inode are `key` (the root
    // when `root`).
    dir_table* table(int fd, const dir_key& key, bool root, int& err);
    const held_dir* held(const std::string& dir, std::uint64_t via, int& err);
    bool root_key(dir_key& key, int& err);
    // The index of `comp` in the directory, or npos.
    std::size_t lookup(dir_table& tab, std::string_view comp, bool long_names);
    // Drops the tables of the directories the queued events report changed; all of them when
    // events were lost. Every request does this before it looks at a table.
    void drain();
    int watch(int fd);
    void drop(table_map::iterator it);
    void drop_all();

    const tree& t_;
    codepage cp_;
    table_map tables_;
    std::uint64_t tick_ = 0, listings_ = 0;
    std::unordered_map<std::string, held_dir> held_;
    unique_fd events_;                         // the inotify instance; none: stamps only
    std::unordered_map<int, dir_key> watched_; // watch descriptor -> its table
    dir_key root_key_{};
    bool root_known_ = false;
    std::vector<std::string_view> comps_; // reused by resolve()
};

} // namespace hostfs
