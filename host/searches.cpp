/*
 * Lists a directory's matches when a search starts, then hands them out one at a time from that
 * saved list. A short-name search keeps its position in the record the guest sends back, so each
 * answer carries a fresh position and check word. A long-name search keeps its position here,
 * behind a 16-bit handle, read with long_peek and moved by long_advance. Both kinds take their age
 * from tick_, which decides what is evicted first, but each has its own map and entry total; a map
 * and its total must change together.
 */
#include "host/searches.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <utility>

#include "host/errors.h"

namespace hostfs {

namespace {

constexpr std::size_t MAX_SEARCHES = 128;           // abandoned searches are evicted beyond this
constexpr std::size_t MAX_SEARCH_ENTRIES = 1 << 18; // entries kept over all searches
// The last index is then 65534, and the position after it, 65535, still fits without wrapping to
// 0.
constexpr std::size_t MAX_MATCHES = 65535;          // the position travels in 16 bits

// Each step can be undone, so different inputs give different results: ids made from successive
// counter values do not repeat until the 32-bit counter has gone round.
std::uint32_t fmix32(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

} // namespace

search_table::search_table(const tree& t, dir_cache& dirs, dosattrib_cache* attrs)
    : t_(t), dirs_(dirs), attrs_(attrs) {
    std::random_device rd;
    secret_ = (std::uint64_t(rd()) << 32) | rd();
    counter_ = rd();
    next_handle_ = std::uint16_t(rd());
}

// The guest holds the state between calls and may send anything back: the check word, keyed by
// a secret, makes a forged or stale position read as no live search.
std::uint16_t search_table::check(std::uint32_t id, std::uint16_t pos) const {
    // The id sits above the 16 bits of the position, so id 1 at position 2 is 0x10002 before the
    // secret is mixed in, and no two pairs start out the same. Only 16 bits of the result are
    // kept, so two pairs can still share a check word.
    std::uint64_t x = ((std::uint64_t(id) << 16) | pos) ^ secret_;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return std::uint16_t(x);
}

// Makes room before inserting, so the new search is never the one evicted. A single search holds
// at most 65,535 entries, well under the total of 262,144, so emptying the map is always enough;
// four of the largest (262,140 entries) fit together.
void search_table::store(std::uint32_t id, search s) {
    while (!searches_.empty() &&
           (searches_.size() >= MAX_SEARCHES || entries_ + s.entries.size() > MAX_SEARCH_ENTRIES)) {
        auto oldest = std::min_element(searches_.begin(), searches_.end(), [](const auto& a, const auto& b) {
            return a.second.last_use < b.second.last_use;
        });
        entries_ -= oldest->second.entries.size();
        searches_.erase(oldest);
    }
    entries_ += s.entries.size();
    searches_[id] = std::move(s);
}

// The id counter and the last handle are not reset, so a new session carries on from them instead
// of giving out the old session's values again at once.
std::size_t search_table::clear() {
    std::size_t n = searches_.size() + long_searches_.size();
    searches_.clear();
    entries_ = 0;
    long_searches_.clear();
    long_entries_ = 0;
    return n;
}

void search_table::drop(search_map::iterator it) {
    // The count is taken while the iterator is still valid; after the erase the entry list is
    // gone.
    entries_ -= it->second.entries.size();
    searches_.erase(it);
}

void search_table::record(std::uint8_t srch_attr, std::uint32_t id, const search& s, std::uint16_t pos,
                          srv_findrec& rec) const {
    const found_entry& e = s.entries[pos];
    srv_findrec f{};
    f.fr_search_attr = srch_attr;
    std::memcpy(f.fr_template, s.templ.data(), sizeof f.fr_template);
    // The record names the entry to give next, not the one it holds: entry 0 goes out with
    // position 1. The check word below must cover this new position, because next() verifies
    // exactly what the guest returns.
    f.fr_pos = std::uint16_t(pos + 1);
    f.fr_search_id = id;
    f.fr_check = check(id, f.fr_pos);
    f.fr_entry_attr = e.attr;
    f.fr_time = e.stamp.time;
    f.fr_date = e.stamp.date;
    f.fr_size = e.size;
    // One byte is held back, and the record starts zeroed, so the name always ends in a NUL.
    std::size_t n = std::min(e.name.size(), sizeof f.fr_name - 1);
    std::memcpy(f.fr_name, e.name.data(), n);
    rec = f;
}

// The matches are listed once, at the start, so that a loop that deletes or renames what it
// finds still sees every match exactly once.
std::uint16_t search_table::first(const resolved& dir, std::string_view pattern, std::uint8_t attr,
                                  const std::string& label, srv_findrec& rec) {
    std::string rel = dir.rel();
    search s;
    s.templ = dos_pack(dos_upper(pattern, dirs_.names_codepage()));
    struct stat st;
    // Only the volume attribute by itself asks for the label; combined with other bits it falls
    // through to the ordinary listing.
    if (attr == DOS_ATTR_VOLUME) {
        // The volume label alone: one entry naming the export.
        if (stat_rel(t_, rel, st) != 0) return DOS_ENOPATH;
        if (dos_match(s.templ, dos_pack(label)))
            s.entries.push_back({label, DOS_ATTR_VOLUME, dos_stamp_from_time(st.st_mtime), 0});
    } else {
        int err = 0;
        unique_fd kept;
        dir_table* tab = dirs_.get(rel, err, &kept);
        if (!tab) return dir_error(err);
        int dirfd = kept ? kept.get() : t_.root.get();
        auto wanted = [&](std::uint8_t a) {
            // Hidden, system and directory entries need their bit in the request, while read-only
            // and archive never exclude anything. With attr 0x10, a hidden directory (0x12) leaves
            // 0x02 over and is skipped.
            return (a & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIR) & ~attr) == 0;
        };
        if (!dir.root && (attr & DOS_ATTR_DIR)) {
            // The parent is what precedes the last slash: "a/b" gives "a", and "a" gives an empty
            // path.
            std::string parent = rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
            const std::pair<const char*, const std::string*> dots[] = {{".", &rel}, {"..", &parent}};
            for (const auto& [name, where] : dots)
                if (dos_match(s.templ, dos_pack(name)) && stat_rel(t_, *where, st) == 0)
                    s.entries.push_back({name, DOS_ATTR_DIR, dos_stamp_from_time(st.st_mtime), 0});
        }
        for (std::size_t i = 0; i < tab->hosts.size() && s.entries.size() < MAX_MATCHES; ++i) {
            if (!dos_match(s.templ, dos_pack(tab->dos[i]))) continue;
            const std::string& host = tab->hosts[i];
            // The names come from the cached table, so an entry that can no longer be looked up is
            // passed over and the search goes on.
            if (fstatat(dirfd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // A link is shown as what it points to, and not at all when that is outside.
            bool link = S_ISLNK(st.st_mode);
            if (link && stat_rel(t_, join(rel, host), st) != 0) continue;
            std::optional<std::uint32_t> stored;
            if (attrs_)
                stored = attrs_->of(t_, dirfd, host, link ? join(rel, host) : std::string(), st, link);
            std::uint8_t a = dos_attr(host, st, stored);
            if (!wanted(a)) continue;
            s.entries.push_back({tab->dos[i], a, dos_stamp_from_time(st.st_mtime), dos_size(st)});
        }
    }
    if (s.entries.empty()) return DOS_ENMFILE;
    std::uint32_t id = fmix32(counter_++ ^ std::uint32_t(secret_));
    s.last_use = ++tick_;
    store(id, std::move(s));
    // The list was moved into the map by store(), so the record has to be built from the stored
    // search, not from s.
    record(attr, id, searches_[id], 0, rec);
    return 0;
}

// Saves the matches and gives back only a handle; even the first entry is fetched through
// long_peek. Nothing is stored and no handle is used up when there is no match.
std::uint16_t search_table::long_first(const resolved& dir, std::string_view pattern, std::uint8_t allowed,
                                       std::uint8_t required, const std::string& label,
                                       std::uint16_t& handle) {
    std::string rel = dir.rel();
    codepage cp = dirs_.names_codepage();
    long_search s;
    struct stat st;
    auto times = [](const struct stat& st) { return entry_times{st.st_mtim, st.st_atim, st.st_mtim}; };
    if (allowed == DOS_ATTR_VOLUME) {
        if (stat_rel(t_, rel, st) != 0) return DOS_ENOPATH;
        if (dos_long_match(pattern, label, cp))
            s.entries.push_back({label, label, DOS_ATTR_VOLUME, 0, times(st)});
    } else {
        int err = 0;
        unique_fd kept;
        dir_table* tab = dirs_.get(rel, err, &kept);
        if (!tab) return dir_error(err);
        const std::vector<std::string>& longs = dirs_.long_names(*tab);
        int dirfd = kept ? kept.get() : t_.root.get();
        auto wanted = [&](std::uint8_t a) {
            return (a & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIR) & ~allowed) == 0 &&
                   (a & required) == required;
        };
        if (!dir.root && (allowed & DOS_ATTR_DIR)) {
            std::string parent = rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
            const std::pair<const char*, const std::string*> dots[] = {{".", &rel}, {"..", &parent}};
            for (const auto& [name, where] : dots)
                if (dos_long_match(pattern, name, cp) && stat_rel(t_, *where, st) == 0 &&
                    wanted(DOS_ATTR_DIR))
                    s.entries.push_back({name, name, DOS_ATTR_DIR, 0, times(st)});
        }
        for (std::size_t i = 0; i < tab->hosts.size() && s.entries.size() < MAX_MATCHES; ++i) {
            // Either name may match, but the entry is added once, with both names.
            if (!dos_long_match(pattern, longs[i], cp) && !dos_long_match(pattern, tab->dos[i], cp)) continue;
            const std::string& host = tab->hosts[i];
            entry_times et;
            if (stat_with_times(dirfd, host.c_str(), AT_SYMLINK_NOFOLLOW, st, et) != 0) continue;
            bool link = S_ISLNK(st.st_mode);
            if (link && stat_rel(t_, join(rel, host), st) != 0) continue;
            std::optional<std::uint32_t> stored;
            if (attrs_)
                stored = attrs_->of(t_, dirfd, host, link ? join(rel, host) : std::string(), st, link);
            std::uint8_t a = dos_attr(host, st, stored);
            if (!wanted(a)) continue;
            // A link's birth is its own, not its target's: it is shown as created when written.
            if (link) et = times(st);
            s.entries.push_back({longs[i], tab->dos[i], a, dos_size(st), et});
        }
    }
    if (s.entries.empty()) return DOS_ENMFILE;
    // The same eviction as in store(), counted over the long searches alone, so short and long
    // searches never push each other out.
    while (!long_searches_.empty() &&
           (long_searches_.size() >= MAX_SEARCHES || long_entries_ + s.entries.size() > MAX_SEARCH_ENTRIES)) {
        auto oldest =
            std::min_element(long_searches_.begin(), long_searches_.end(), [](const auto& a, const auto& b) {
                return a.second.last_use < b.second.last_use;
            });
        long_entries_ -= oldest->second.entries.size();
        long_searches_.erase(oldest);
    }
    // Handles go round all 65,535 values before one comes again, so a stale one is long unknown.
    do {
        // Zero is skipped, so 65535 is followed by 1. Eviction has left fewer than MAX_SEARCHES
        // handles in use, so a free one is always found.
        ++next_handle_;
    } while (next_handle_ == 0 || long_searches_.count(next_handle_));
    handle = next_handle_;
    s.last_use = ++tick_;
    long_entries_ += s.entries.size();
    long_searches_[handle] = std::move(s);
    return 0;
}

// Looks at the current entry without moving on, so a caller can ask again for the same one. A null
// result with `known` true means the end of the list; with `known` false, no such handle. The
// pointer leads into the stored search and lasts only as long as that search does.
const search_table::long_entry* search_table::long_peek(std::uint16_t handle, bool& known) {
    auto it = long_searches_.find(handle);
    known = it != long_searches_.end();
    if (!known) return nullptr;
    long_search& s = it->second;
    s.last_use = ++tick_;
    return s.pos < s.entries.size() ? &s.entries[s.pos] : nullptr;
}

void search_table::long_advance(std::uint16_t handle) {
    auto it = long_searches_.find(handle);
    // The position stops at the end of the list, and the search stays there until it is closed,
    // evicted or cleared, unlike a short one, which next() drops at its end.
    if (it != long_searches_.end() && it->second.pos < it->second.entries.size()) ++it->second.pos;
}

bool search_table::long_close(std::uint16_t handle) {
    auto it = long_searches_.find(handle);
    if (it == long_searches_.end()) return false;
    long_entries_ -= it->second.entries.size();
    long_searches_.erase(it);
    return true;
}

// The search state comes back from the guest: it is only a key, checked before use.
std::uint16_t search_table::next(srv_findrec& rec) {
    // Copies, not references: the record's fields are unaligned.
    std::uint32_t id = rec.fr_search_id;
    std::uint16_t pos = rec.fr_pos;
    auto it = searches_.find(id);
    // The check comes before the position is used, and a failure leaves the guest's record as it
    // was.
    if (it == searches_.end() || rec.fr_check != check(id, pos)) return DOS_ENMFILE;
    // With three entries, first() gives entry 0 and two calls here give entries 1 and 2; the next
    // call arrives with position 3 and drops the search.
    if (pos >= it->second.entries.size()) {
        // The end of the search, reached: it is done with. A position beyond the end is none the
        // server gave out, though its check matched by chance, so it ends nothing.
        if (pos == it->second.entries.size()) drop(it);
        return DOS_ENMFILE;
    }
    it->second.last_use = ++tick_;
    // The position is the record's own, so sending an earlier record again gives the same entry
    // again while the search lives.
    record(rec.fr_search_attr, id, it->second, pos, rec);
    return 0;
}

} // namespace hostfs
