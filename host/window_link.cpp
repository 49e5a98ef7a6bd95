// The doorbell stream over a shared window. The guest posts one request (ctl_code 1, ctl_done 0,
// the header, the payload), then writes 3 to the port, then polls ctl_done before it posts the
// next; so every byte of one chunk was written before this process read it, hence before the
// reply to any request the chunk rings for. One chunk can therefore ring for one request at
// most: the first 3 finds it posted and serves it, and every further 3 of the chunk is stale,
// as is a 3 that finds no request posted (ctl_code not 1, or ctl_done already set: one served
// already, or a guest that rang without posting). A stale 3 never serves: serving it again
// would apply the request twice, or read one the guest is still writing.
//
// The window is shared with a guest that runs on while it is served, so nothing in it is read
// twice: the server decodes the header once and copies the payload out before it acts
// (file_server.cpp), and checks every length against `size`, the mapping's own.
#include "host/window_link.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "host/wire.h"

namespace hostfs {

struct window_link::impl {
    options opts;
    std::uint8_t* window;
    std::size_t size;
    std::unique_ptr<server> srv;
    window_counts n;

    impl(options o, std::uint8_t* w, std::size_t s) : opts(std::move(o)), window(w), size(s) { fresh(); }

    // A new session: the old server's destructor closes the earlier guest's files first.
    void fresh() {
        srv.reset();
        srv = std::make_unique<server>(opts);
        n.sessions++;
    }

    void receive(const std::uint8_t* data, std::size_t len) {
        std::size_t rings = std::size_t(std::count(data, data + len, SRV_DOORBELL_VALUE));
        std::size_t other = len - rings, stale = rings;
        // The flag bytes as the guest left them, each read from the shared memory once.
        const volatile std::uint8_t* ctl = window;
        unsigned code = size >= 2 ? ctl[0] : 0, done = size >= 2 ? ctl[1] : 0;
        std::atomic_thread_fence(std::memory_order_acquire); // the request is read after the flags
        if (rings && code == 1 && done == 0) {
            std::uint64_t hellos = srv->counts().hellos;
            srv->doorbell(window, size);
            std::uint64_t began = srv->counts().hellos - hellos;
            n.calls++;
            n.hellos += began;
            n.sessions += began;
            stale--;
        }
        n.stale += stale;
        n.ignored += other;
        if (opts.trace && (stale || other)) {
            std::fprintf(opts.trace, "window: %zu stale, %zu other bytes ignored (ctl_code %u ctl_done %u)\n",
                         stale, other, code, done);
            std::fflush(opts.trace);
        }
    }

    void drop() {
        if (opts.trace) {
            std::fprintf(opts.trace, "window: dropped after %llu calls\n", (unsigned long long)n.calls);
            std::fflush(opts.trace);
        }
        fresh();
    }
};

window_link::window_link(options opts, std::uint8_t* window, std::size_t size)
    : p_(std::make_unique<impl>(std::move(opts), window, size)) {}
window_link::~window_link() = default;

void window_link::receive(const std::uint8_t* data, std::size_t n) { p_->receive(data, n); }
void window_link::drop() { p_->drop(); }
const window_counts& window_link::counts() const { return p_->n; }

} // namespace hostfs
