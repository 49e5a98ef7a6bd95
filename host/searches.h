#pragma once
// Directory searches: the matches of each search, listed once at its start, and the state the
// guest keeps between its calls (a search id, a position and a check word in the record).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/attributes.h"
#include "host/dir_cache.h"
#include "host/dos_fields.h"
#include "host/names.h"
#include "host/tree.h"
#include "host/wire.h"

namespace hostfs {

class search_table {
public:
    // `attrs`: where the attributes kept in user.DOSATTRIB are read, or null to read none.
    search_table(const tree& t, dir_cache& dirs, dosattrib_cache* attrs);

    // Lists the entries of the resolved directory `dir` whose DOS names match `pattern` and
    // whose attributes `attr` admits (08h alone: the volume label `label`), and starts a search
    // over them. 0 with the first match in `rec`, or a DOS error.
    std::uint16_t first(const resolved& dir, std::string_view pattern, std::uint8_t attr,
                        const std::string& label, srv_findrec& rec);
    // Continues the search whose state `rec` carries, replacing `rec` with the next match; no
    // more files (18) when the state matches no live search or the search is over.
    std::uint16_t next(srv_findrec& rec);
    // Drops every search, as a new session needs: the states the guest kept match none, and the
    // ids given out next are new ones. The number of searches dropped.
    std::size_t clear();

    // ---- long searches (SRV_LFFIRST) ----
    // One entry of a long search.
    struct long_entry {
        std::string lng, dos; // in the code page
        std::uint8_t attr;
        std::uint32_t size;
        entry_times times;
    };
    // Lists the entries of `dir` whose long or DOS name matches the long pattern `pattern`, whose
    // attributes `allowed` admits and that have every attribute of `required` (08h alone: the
    // volume label), and starts a search over them: 0 with its handle, or a DOS error.
    std::uint16_t long_first(const resolved& dir, std::string_view pattern, std::uint8_t allowed,
                             std::uint8_t required, const std::string& label, std::uint16_t& handle);
    // The next entry of the search `handle`, left the next until long_advance: nullptr when the
    // search is over. `known` tells whether the handle names a live search at all.
    const long_entry* long_peek(std::uint16_t handle, bool& known);
    void long_advance(std::uint16_t handle);
    // Ends a search: false when the handle names none.
    bool long_close(std::uint16_t handle);

private:
    struct long_search {
        std::vector<long_entry> entries;
        std::size_t pos = 0;
        std::uint64_t last_use = 0;
    };
    std::unordered_map<std::uint16_t, long_search> long_searches_;
    std::size_t long_entries_ = 0;
    std::uint16_t next_handle_ = 0;

    struct found_entry {
        std::string name;
        std::uint8_t attr;
        dos_stamp stamp;
        std::uint32_t size;
    };
    struct search {
        std::vector<found_entry> entries;
        dos_packed templ;
        std::uint64_t last_use = 0;
    };
    using search_map = std::unordered_map<std::uint32_t, search>;

    std::uint16_t check(std::uint32_t id, std::uint16_t pos) const;
    void store(std::uint32_t id, search s);
    void drop(search_map::iterator it);
    void record(std::uint8_t srch_attr, std::uint32_t id, const search& s, std::uint16_t pos,
                srv_findrec& rec) const;

    const tree& t_;
    dir_cache& dirs_;
    dosattrib_cache* attrs_;
    search_map searches_;
    std::size_t entries_ = 0; // over all searches
    std::uint32_t counter_ = 0;
    std::uint64_t secret_ = 0;
    std::uint64_t tick_ = 0;
};

} // namespace hostfs
