// The C interface (hostfs.h) over hostfs::server: an opaque handle, status codes, no exceptions.
#include "host/hostfs.h"

#include <new>
#include <stdexcept>

#include "host/file_server.h"
#include "host/wire.h"

static_assert(HOSTFS_WINDOW_MIN == hostfs::SRV_WINDOW_MIN);
static_assert(HOSTFS_DOORBELL_PORT == hostfs::SRV_DOORBELL);
static_assert(HOSTFS_DOORBELL_VALUE == hostfs::SRV_DOORBELL_VALUE);

struct hostfs_server {
    hostfs::server s;
};

extern "C" int hostfs_create(const char* root, unsigned flags, FILE* trace, hostfs_server** out) {
    if (!root || !out || (flags & ~HOSTFS_READ_ONLY)) return HOSTFS_EINVAL;
    *out = nullptr;
    try {
        hostfs::options o;
        o.root = root;
        o.read_only = (flags & HOSTFS_READ_ONLY) != 0;
        o.trace = trace;
        *out = new hostfs_server{hostfs::server(std::move(o))};
        return HOSTFS_OK;
    } catch (const std::bad_alloc&) {
        return HOSTFS_ENOMEM;
    } catch (const std::runtime_error&) {
        return HOSTFS_ENOROOT; // the one failure the constructor reports
    } catch (...) {
        return HOSTFS_EFAIL;
    }
}

extern "C" int hostfs_doorbell(hostfs_server* server, uint8_t* window, size_t size) {
    if (!server || !window) return HOSTFS_EINVAL;
    try {
        server->s.doorbell(window, size);
        return HOSTFS_OK;
    } catch (const std::bad_alloc&) {
        return HOSTFS_ENOMEM;
    } catch (...) {
        return HOSTFS_EFAIL;
    }
}

extern "C" void hostfs_destroy(hostfs_server* server) { delete server; }

extern "C" const char* hostfs_strerror(int status) {
    switch (status) {
    case HOSTFS_OK: return "success";
    case HOSTFS_EINVAL: return "invalid argument";
    case HOSTFS_ENOROOT: return "the exported directory cannot be opened";
    case HOSTFS_ENOMEM: return "out of memory";
    case HOSTFS_EFAIL: return "the server failed";
    default: return "unknown status";
    }
}
