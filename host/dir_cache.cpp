#include "host/dir_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "host/errors.h"
#include "host/names.h"

namespace hostfs {

namespace {

constexpr std::size_t MAX_DIR_TABLES = 64;
constexpr std::size_t MAX_COMPONENT = 255;

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + '/' + name;
}

int stat_rel(const tree& t, const std::string& rel, struct stat& st) {
    unique_fd fd(t.open(rel, O_PATH));
    if (!fd) return -fd.get();
    return fstat(fd.get(), &st) == 0 ? 0 : errno;
}

std::uint16_t dir_error(int err) {
    return (err == ENOENT || err == ENOTDIR) ? DOS_ENOPATH : dos_error_from_errno(err);
}

dir_table* dir_cache::get(const std::string& dir, int& err, unique_fd* keep) {
    unique_fd fd;
    if (!dir.empty()) {
        fd = unique_fd(t_.open(dir, O_RDONLY | O_DIRECTORY));
        if (!fd) {
            err = -fd.get();
            return nullptr;
        }
    }
    dir_table* tab = table(dir.empty() ? t_.root.get() : fd.get(), dir.empty(), err);
    if (tab && keep) *keep = std::move(fd);
    return tab;
}

dir_table* dir_cache::table(int fd, bool root, int& err) {
    // Taken before the stamps are read: a change after this moment moves them once they settled.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
        return nullptr;
    }
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = tables_.find(key);
    if (it != tables_.end() && it->second.settled && same_time(it->second.mtime, st.st_mtim) &&
        same_time(it->second.ctime, st.st_ctim) && it->second.size == st.st_size) {
        it->second.last_use = ++tick_;
        return &it->second;
    }
    // The stream takes a descriptor of its own, with its own position: the other one is kept
    // for *at() calls and for listings to come.
    int rd =
        root ? t_.open("", O_RDONLY | O_DIRECTORY) : ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rd < 0) {
        err = root ? -rd : errno;
        return nullptr;
    }
    DIR* d = fdopendir(rd);
    if (!d) {
        err = errno;
        ::close(rd);
        return nullptr;
    }
    dir_table tab;
    tab.mtime = st.st_mtim;
    tab.ctime = st.st_ctim;
    tab.size = st.st_size;
    tab.settled = stamp_settled(st.st_mtim, now) && stamp_settled(st.st_ctim, now);
    tab.listing = ++listings_;
    tab.last_use = ++tick_;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        tab.hosts.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(tab.hosts.begin(), tab.hosts.end());
    tab.dos = dos_assign_names(tab.hosts, cp_);
    tab.by_dos.reserve(tab.hosts.size());
    for (std::size_t i = 0; i < tab.dos.size(); ++i) tab.by_dos.emplace(tab.dos[i], i);
    if (it == tables_.end() && tables_.size() >= MAX_DIR_TABLES) {
        auto oldest = std::min_element(tables_.begin(), tables_.end(), [](const auto& a, const auto& b) {
            return a.second.last_use < b.second.last_use;
        });
        tables_.erase(oldest);
    }
    dir_table& slot = tables_[key];
    slot = std::move(tab);
    return &slot;
}

std::shared_ptr<const unique_fd> dir_cache::held(const std::string& dir, std::uint64_t via, int& err) {
    auto it = held_.find(dir);
    if (it != held_.end() && it->second.via == via) return it->second.fd;
    int fd = t_.open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        err = -fd;
        return nullptr;
    }
    // Requests in flight keep what they hold; the map only lets go of its share.
    if (held_.size() >= MAX_DIR_TABLES) held_.clear();
    auto p = std::make_shared<const unique_fd>(fd);
    held_[dir] = held_dir{p, via};
    return p;
}

void dir_cache::forget(int dirfd) {
    struct stat st;
    if (fstat(dirfd, &st) == 0) tables_.erase(std::make_pair(st.st_dev, st.st_ino));
}

// The host name of `comp` in a directory: the exact name first, then the DOS name ignoring
// case; found tells whether it exists.
void dir_cache::lookup(const dir_table& tab, const std::string& comp, std::string& host, bool& found) const {
    found = true;
    if (std::binary_search(tab.hosts.begin(), tab.hosts.end(), comp)) {
        host = comp;
        return;
    }
    auto it = tab.by_dos.find(dos_upper(comp, cp_));
    if (it != tab.by_dos.end()) {
        host = tab.hosts[it->second];
        return;
    }
    found = false;
}

resolved dir_cache::resolve(std::string_view path) {
    resolved r;
    std::vector<std::string> comps;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (comps.empty()) {
                r.err = DOS_EACCES;
                return r;
            }
            comps.pop_back();
            continue;
        }
        if (c.size() > MAX_COMPONENT) {
            r.err = DOS_ENOPATH;
            return r;
        }
        for (char ch : c)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                r.err = DOS_ENOPATH;
                return r;
            }
        comps.emplace_back(c);
    }
    if (comps.empty()) {
        r.root = r.found = true;
        return r;
    }
    // Each directory's table is checked before its children are looked up in it, so a held
    // child is used only under the listing of its parent that it was found in.
    std::uint64_t via = 0;
    for (std::size_t k = 0; k < comps.size(); ++k) {
        std::string host;
        bool found = false;
        int err = 0;
        std::shared_ptr<const unique_fd> dfd;
        if (!r.dir.empty()) dfd = held(r.dir, via, err);
        dir_table* tab = err ? nullptr : table(dfd ? dfd->get() : t_.root.get(), !dfd, err);
        if (!tab) {
            r.err = dir_error(err);
            return r;
        }
        via = tab->listing;
        lookup(*tab, comps[k], host, found);
        if (k + 1 == comps.size()) r.parent_fd = std::move(dfd);
        if (k + 1 < comps.size()) {
            if (!found) {
                r.err = DOS_ENOPATH;
                return r;
            }
            r.dir = join(r.dir, host);
        } else {
            r.found = found;
            r.name = found ? host : cp_to_utf8(cp_, comps[k]);
        }
    }
    return r;
}

} // namespace hostfs
