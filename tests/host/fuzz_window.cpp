// libFuzzer target: arbitrary bytes as the requests a guest posts in the window.
//
// An input is a sequence of requests, each a little-endian u16 length and that many bytes,
// which are laid over the window from the request header on (offset 48), the rest of the
// window keeping a fixed filler. Each input runs against a fresh server over a fresh scratch
// tree (fuzz_scratch.h), and nothing outside its export may change. The window is a heap block
// of exactly the minimum size, so that the sanitizers catch any access beyond it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "host/file_server.h"
#include "host/wire.h"
#include "tests/host/fuzz_scratch.h"

namespace fs = std::filesystem;

namespace {

using namespace fuzz_scratch;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make("hostfs-fuzz-XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    build_tree();
    {
        hostfs::options o;
        o.root = g_export.string();
        o.read_input = [](std::uint8_t* p, std::size_t n) {
            std::memset(p, 'i', n);
            return n / 2;
        };
        o.write_output = [](const std::uint8_t*, std::size_t) {};
        hostfs::server srv(o);
        std::vector<std::uint8_t> window(hostfs::SRV_WINDOW_MIN);
        std::uint8_t* w = window.data();
        std::size_t at = 0;
        while (at + 2 <= size) {
            std::size_t len = std::size_t(data[at] | (data[at + 1] << 8));
            at += 2;
            len = std::min({len, size - at, hostfs::SRV_WINDOW_MIN - hostfs::SRV_REQ_OFFSET});
            std::memset(w, 0x5A, hostfs::SRV_WINDOW_MIN);
            w[0] = 1;
            w[1] = 0;
            std::memcpy(w + hostfs::SRV_REQ_OFFSET, data + at, len);
            at += len;
            srv.doorbell(w, hostfs::SRV_WINDOW_MIN);
            std::uint16_t rq_len = hostfs::get16(w + hostfs::SRV_REQ_OFFSET + 4);
            if (w[0] != 0 || w[1] == 0 || rq_len < hostfs::SRV_HDRLEN ||
                rq_len > hostfs::SRV_WINDOW_MIN - hostfs::SRV_REQ_OFFSET) {
                std::fprintf(stderr, "malformed reply\n");
                std::abort();
            }
            if (hostfs::get32(w + hostfs::SRV_REQ_OFFSET + 16) != 0 &&
                hostfs::get32(w + hostfs::SRV_REQ_OFFSET + 20) == 0) {
                std::fprintf(stderr, "failure reply without an error code\n");
                std::abort();
            }
        }
    }
    check_outside();
    return 0;
}
