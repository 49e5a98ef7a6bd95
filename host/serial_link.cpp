// The host end of the serial line. Bytes collect in `in` from `pos` on; each pass looks for a
// start marker, waits for the whole frame, checks its length and CRC, and serves it. A frame that
// fails a check gives up only its first marker byte, so a good frame that began inside a damaged
// one's announced length is still found. Each served request is posted into a private window
// exactly as a guest would post it in shared memory, so the server cannot tell the transports
// apart.
#include "host/serial_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "host/posted_call.h"
#include "protocol/serial.h"

namespace hostfs {

namespace {
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
} // namespace

struct serial_link::impl {
    options opts;
    std::function<void(const std::uint8_t*, std::size_t)> send;
    std::unique_ptr<server> srv;
    std::vector<std::uint8_t> in;
    std::size_t pos = 0;          // the first byte of `in` not yet looked at
    std::uint64_t unreported = 0; // bytes skipped since the last trace line about them
    bool have_last = false;       // `last` holds the reply to request number `last_seq`
    std::uint16_t last_seq = 0;
    std::vector<std::uint8_t> last;
    std::vector<std::uint8_t> window = std::vector<std::uint8_t>(SRV_WINDOW_MIN);
    link_counts n;

    impl(options o, std::function<void(const std::uint8_t*, std::size_t)> s)
        : opts(std::move(o)), send(std::move(s)) {
        fresh();
    }

    void trace(const char* fmt, unsigned long long v) {
        if (!opts.trace) return;
        std::fprintf(opts.trace, fmt, v);
        std::fputc('\n', opts.trace);
    }

    // A new session: the old server's destructor closes the earlier guest's files first.
    void fresh() {
        srv.reset();
        srv = std::make_unique<server>(opts);
        have_last = false;
        n.sessions++;
    }

    void skip(std::size_t k) {
        pos += k;
        n.skipped += k;
        unreported += k;
    }

    void report_skipped() {
        if (unreported) trace("serial: skipped %llu bytes", unreported);
        unreported = 0;
    }

    std::vector<std::uint8_t> frame(std::uint8_t kind, std::uint16_t seq, const std::uint8_t* body,
                                    std::size_t len) {
        len = std::min<std::size_t>(len, SER_BODY_MAX); // never more: it tells g++ -O3 so too
        std::vector<std::uint8_t> f(SER_HEAD + len + 2);
        f[0] = SER_MARK0;
        f[1] = SER_MARK1;
        f[2] = kind;
        f[3] = std::uint8_t(seq);
        f[4] = std::uint8_t(seq >> 8);
        f[5] = std::uint8_t(len);
        f[6] = std::uint8_t(len >> 8);
        std::copy_n(body, len, f.begin() + SER_HEAD);
        std::uint16_t crc = ser_crc_over(&f[2], SER_HEAD - 2 + len);
        f[SER_HEAD + len] = std::uint8_t(crc);
        f[SER_HEAD + len + 1] = std::uint8_t(crc >> 8);
        return f;
    }

    void call(std::uint16_t seq, const std::uint8_t* body, std::size_t len) {
        if (have_last && seq == last_seq) {
            n.replays++;
            trace("serial: replay %llu", seq);
            send(last.data(), last.size());
            return;
        }
        std::vector<std::uint8_t> body_out = serve_posted(*srv, window, body, len);
        n.calls++;
        if (body_out.empty()) return; // no reply: the guest times out as it would on the window
        last = frame(SER_CALL, seq, body_out.data(), body_out.size());
        last_seq = seq;
        have_last = true;
        send(last.data(), last.size());
    }

    static constexpr std::uint8_t seq_none = 0; // an empty body still needs an address

    void hello(std::uint16_t seq) {
        n.hellos++;
        trace("serial: hello %llu", seq);
        fresh();
        std::vector<std::uint8_t> f = frame(SER_HELLO, seq, &seq_none, 0);
        send(f.data(), f.size());
    }

    void receive(const std::uint8_t* data, std::size_t len) {
        in.insert(in.end(), data, data + len);
        for (;;) {
            std::size_t avail = in.size() - pos;
            if (!avail) break; // (an empty `in` may have no storage at all for memchr)
            const std::uint8_t* p = in.data() + pos;
            const std::uint8_t* m = static_cast<const std::uint8_t*>(std::memchr(p, SER_MARK0, avail));
            if (!m) {
                skip(avail);
                break;
            }
            skip(std::size_t(m - p));
            p = m;
            avail = in.size() - pos;
            if (avail < 2) break;
            if (p[1] != SER_MARK1) {
                skip(1);
                continue;
            }
            if (avail < SER_HEAD) break;
            std::uint8_t kind = p[2];
            std::uint16_t seq = get16(p + 3), blen = get16(p + 5);
            bool fits = kind == SER_HELLO
                            ? blen == 0
                            : kind == SER_CALL && blen >= SER_CTL_BYTES + SRV_HDRLEN && blen <= SER_BODY_MAX;
            if (!fits) {
                n.too_long++;
                trace("serial: bad length %llu", blen);
                skip(1);
                continue;
            }
            std::size_t whole = SER_HEAD + std::size_t(blen) + 2;
            if (avail < whole) break;
            if (ser_crc_over(p + 2, SER_HEAD - 2 + blen) != get16(p + SER_HEAD + blen)) {
                n.bad_crc++;
                trace("serial: bad crc %llu", seq);
                skip(1);
                continue;
            }
            report_skipped();
            // Serve from a copy: the reply is sent from inside, and the buffer may move.
            std::vector<std::uint8_t> body(p + SER_HEAD, p + SER_HEAD + blen);
            pos += whole;
            if (kind == SER_HELLO)
                hello(seq);
            else
                call(seq, body.data(), body.size());
        }
        // Keep only what may still become a frame.
        in.erase(in.begin(), in.begin() + std::ptrdiff_t(pos));
        pos = 0;
    }

    void drop() {
        n.skipped += in.size();
        unreported += in.size();
        in.clear();
        pos = 0;
        report_skipped();
        trace("serial: dropped after %llu calls", n.calls);
        fresh();
    }
};

serial_link::serial_link(options opts, std::function<void(const std::uint8_t*, std::size_t)> send)
    : p_(std::make_unique<impl>(std::move(opts), std::move(send))) {}
serial_link::~serial_link() = default;

void serial_link::receive(const std::uint8_t* data, std::size_t n) { p_->receive(data, n); }
void serial_link::drop() { p_->drop(); }
const link_counts& serial_link::counts() const { return p_->n; }

} // namespace hostfs
