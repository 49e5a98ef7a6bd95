// libFuzzer target: the doorbell stream over a shared window, as hostbridge-serve's window
// endpoint feeds it to hostfs::window_link, with the guest's memory changing between chunks.
// The server's reading of the window is fuzz_window.cpp's; this one drives what the link adds:
// which bytes ring, and when a request counts as posted.
//
// An input is a sequence of steps, each an opcode byte and its arguments:
//   0  offset u16, n, then n bytes   the guest writes those bytes into its memory
//   1  code, p1 u32, p2 u32, n, then n bytes
//                                    the guest posts a request with that payload (ctl 01 00)
//   2  n, then n bytes               one chunk of the doorbell stream
//   3                                the stream ends (QEMU went)
//
// After every chunk: a chunk without a 3, or with nothing posted (ctl_code not 1 or ctl_done
// set), leaves the memory exactly as it was; one that serves leaves a well-formed reply and
// nothing changed past the largest one; the counts grow by what the chunk held. The memory is a
// heap block of the smallest memory file's size, so the sanitizers catch any access beyond it.
// Each input runs over a fresh small tree, and nothing beside the export may change.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/window_link.h"
#include "host/wire.h"
#include "tests/host/fuzz_scratch.h"

namespace {

using namespace fuzz_scratch;

constexpr std::size_t MEMORY = 16384;

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make("hostfs-doorbell-fuzz-XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    build_tree();
    {
        std::vector<std::uint8_t> mem(MEMORY, 0);
        hostfs::options o;
        o.root = g_export.string();
        hostfs::window_link link(o, mem.data(), mem.size());
        std::size_t at = 0;
        auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
        auto word = [&]() {
            return std::uint32_t(byte() | byte() << 8 | byte() << 16 | std::uint32_t(byte()) << 24);
        };
        while (at < size) {
            switch (byte() % 4) {
            case 0: {
                std::size_t off = std::size_t(byte() | byte() << 8) % MEMORY;
                std::size_t n = std::min({std::size_t(byte()), size - at, MEMORY - off});
                std::memcpy(mem.data() + off, data + at, n);
                at += n;
                break;
            }
            case 1: {
                std::uint32_t code = byte(), p1 = word(), p2 = word();
                std::size_t n = std::min<std::size_t>(byte(), size - at);
                std::uint8_t* h = mem.data() + hostfs::SRV_REQ_OFFSET;
                mem[0] = 1;
                mem[1] = 0;
                std::memset(h, 0, hostfs::SRV_HDRLEN);
                hostfs::put16(h, 1);
                hostfs::put16(h + 4, std::uint16_t(hostfs::SRV_HDRLEN + n));
                hostfs::put32(h + 16, code);
                hostfs::put32(h + 20, p1);
                hostfs::put32(h + 24, p2);
                std::memcpy(mem.data() + hostfs::SRV_DATA_OFFSET, data + at, n);
                at += n;
                break;
            }
            case 2: {
                std::size_t n = std::min<std::size_t>(byte(), size - at);
                std::vector<std::uint8_t> before = mem;
                hostfs::window_counts was = link.counts();
                link.receive(data + at, n);
                std::size_t rings =
                    std::size_t(std::count(data + at, data + at + n, hostfs::SRV_DOORBELL_VALUE));
                at += n;
                bool serves = rings && before[0] == 1 && before[1] == 0;
                const hostfs::window_counts& now = link.counts();
                if (now.calls - was.calls != (serves ? 1u : 0u))
                    fail("a chunk served other than once per post");
                if (now.stale - was.stale != rings - (serves ? 1 : 0)) fail("stale doorbells miscounted");
                if (now.ignored - was.ignored != n - rings) fail("other bytes miscounted");
                if (!serves) {
                    if (mem != before) fail("a chunk that serves nothing changed the memory");
                    break;
                }
                std::uint16_t rq_len = hostfs::get16(mem.data() + hostfs::SRV_REQ_OFFSET + 4);
                if (mem[0] != 0 || mem[1] == 0 || rq_len < hostfs::SRV_HDRLEN ||
                    rq_len > hostfs::SRV_WINDOW_MIN - hostfs::SRV_REQ_OFFSET)
                    fail("malformed reply");
                if (!std::equal(mem.begin() + hostfs::SRV_WINDOW_MIN, mem.end(),
                                before.begin() + hostfs::SRV_WINDOW_MIN))
                    fail("a reply wrote past the largest reply");
                break;
            }
            default: link.drop(); break;
            }
        }
    }
    check_outside();
    return 0;
}
