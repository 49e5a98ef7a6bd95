#pragma once
// The requests of the window, one function each, over the state of the server that they share.
// Each takes a request already copied out of the window and leaves its reply payload in `out`.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/attributes.h"
#include "host/dir_cache.h"
#include "host/file_server.h"
#include "host/open_files.h"
#include "host/searches.h"
#include "host/tree.h"
#include "host/wire.h"

namespace hostfs {

// Reply payload sizes of the requests that have one (SRV_READ's is its count).
constexpr std::size_t FINDREC_LEN = sizeof(srv_findrec);
constexpr std::size_t STATREC_LEN = sizeof(srv_statrec);
constexpr std::size_t DISKINFO_LEN = 8;
constexpr std::size_t SEEK_LEN = 4;

constexpr std::size_t LFINDREC_MAX = sizeof(srv_lfindrec); // one record with the longest name
constexpr std::size_t LINFOREC_LEN = sizeof(srv_linforec);

struct request {
    std::uint32_t code, p1, p2;
    const std::uint8_t* data;
    std::size_t len;
    std::size_t room = MAXDATA; // reply payload the window has room for
    // Whether its paths are long paths: the long forms, and the requests that take no others.
    bool long_names() const {
        return (code & SRV_LONG) || code == SRV_LFFIRST || code == SRV_LPATH || code == SRV_LINFO ||
               code == SRV_LSETTIME;
    }
};

struct reply {
    std::uint32_t code = 0, p1 = 0, p2 = 0;
    std::size_t len = 0; // payload bytes in server_state::out
};

inline reply fail(std::uint16_t err) {
    reply r;
    r.code = 1;
    r.p1 = err;
    return r;
}

// Success with `len` bytes of payload already in server_state::out.
inline reply ok(std::uint32_t p1 = 0, std::size_t len = 0) {
    reply r;
    r.p1 = p1;
    r.len = len;
    return r;
}

struct server_state {
    explicit server_state(options o); // throws std::runtime_error when the root cannot be opened

    options opts;
    tree t;
    std::string label; // the export's volume label
    dir_cache dirs{t, opts.names};
    open_files files;
    dosattrib_cache attrs;
    search_table searches{t, dirs, opts.dosattrib ? &attrs : nullptr};
    std::uint64_t stream_pos[3] = {0, 0, 0}; // what DOS believes of the streams' positions
    std::uint8_t out[MAXDATA];
};

reply op_open(server_state& s, const request& q);
reply op_create(server_state& s, const request& q, bool must_be_new);
reply op_unlink(server_state& s, const request& q);
reply op_mkdir(server_state& s, const request& q);
reply op_rmdir(server_state& s, const request& q);
reply op_chkdir(server_state& s, const request& q);
reply op_rename(server_state& s, const request& q);
reply op_ffirst(server_state& s, const request& q);
reply op_fnext(server_state& s, const request& q);
reply op_diskinfo(server_state& s, const request& q);
reply op_read(server_state& s, const request& q);
reply op_write(server_state& s, const request& q);
reply op_seek(server_state& s, const request& q);
reply op_settime(server_state& s, const request& q);
reply op_close(server_state& s, const request& q);
reply op_chmod(server_state& s, const request& q);
reply op_lock(server_state& s, const request& q);
reply op_stat(server_state& s, const request& q);
// Long file names (the long forms of the path requests are the functions above).
reply op_lffirst(server_state& s, const request& q);
reply op_lfnext(server_state& s, const request& q);
reply op_lfclose(server_state& s, const request& q);
reply op_lpath(server_state& s, const request& q);
reply op_linfo(server_state& s, const request& q);
reply op_fileinfo(server_state& s, const request& q);
reply op_lsettime(server_state& s, const request& q);
reply op_hello(server_state& s, const request& q);

} // namespace hostfs
