#pragma once
// The names of the export's directories, kept while the directories do not change, and the
// resolution of guest paths into host names through them.
#include <cstddef>
#include <cstdint>
#include <ctime>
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

// One directory's host names and the DOS names they are shown as.
struct dir_table {
    timespec mtime{}, ctime{}; // the directory's stamps and size when it was listed
    off_t size = 0;
    bool settled = false;      // no change after the listing can have left the stamps as they are
    std::uint64_t listing = 0; // unique to each listing
    std::uint64_t last_use = 0;
    std::vector<std::string> hosts;                      // sorted
    std::vector<std::string> dos;                        // DOS name of hosts[i], upper case, in the code page
    std::unordered_map<std::string, std::size_t> by_dos; // DOS name -> index
};

// A path resolved to host names: the parent directory and the last component.
struct resolved {
    std::uint16_t err = 0;
    bool root = false;  // the path names the exported directory itself
    bool found = false; // the last component exists (name is then its host name)
    std::string dir;    // host names from the root, joined by "/"
    std::string name;
    std::shared_ptr<const unique_fd> parent_fd; // dir, opened below the root (none for the root)
    std::string rel() const { return join(dir, name); }
    int parent(const tree& t) const { return parent_fd ? parent_fd->get() : t.root.get(); }
};

class dir_cache {
public:
    dir_cache(const tree& t, codepage cp) : t_(t), cp_(cp) {}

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
    resolved resolve(std::string_view path);

private:
    // A directory opened below the root, kept while the listing of its parent it was found in
    // (`via`) stays current: the parent has not changed since, so the name still leads to it.
    struct held_dir {
        std::shared_ptr<const unique_fd> fd;
        std::uint64_t via = 0;
    };
    // The table of the directory open as `fd` (the root when `root`).
    dir_table* table(int fd, bool root, int& err);
    std::shared_ptr<const unique_fd> held(const std::string& dir, std::uint64_t via, int& err);
    void lookup(const dir_table& tab, const std::string& comp, std::string& host, bool& found) const;

    const tree& t_;
    codepage cp_;
    std::map<std::pair<dev_t, ino_t>, dir_table> tables_;
    std::uint64_t tick_ = 0, listings_ = 0;
    std::unordered_map<std::string, held_dir> held_;
};

} // namespace hostfs
