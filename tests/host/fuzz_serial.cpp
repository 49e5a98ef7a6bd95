// libFuzzer target: arbitrary bytes on the serial line into hostfs::serial_link.
//
// An input is a sequence of steps, each an opcode byte and its arguments:
//   0  n, then n bytes        raw bytes on the line, in one piece (noise, broken frames)
//   1  kind, seq u16, len u16, piece, then len bytes
//                             a frame with a good CRC around those bytes, fed piece by piece
//                             (piece % 16 + 1 bytes at a time); len may exceed SER_BODY_MAX
//   2                         the connection drops
// so that the fuzzer reaches the server through well-formed frames as easily as it reaches the
// framing with damaged ones; the seeds in fuzz_serial_seeds/ are sessions of valid requests.
//
// Every byte the link sends must parse as a sequence of frames with good CRCs, bodies of at most
// SER_BODY_MAX bytes and, for a call, a complete reply whose rq_len matches the frame. Each input
// runs over a fresh small tree in a temporary directory, and nothing beside the export may
// change (a link pointing out is in the tree).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "host/serial_link.h"
#include "host/wire.h"
#include "protocol/serial.h"
#include "tests/host/fuzz_scratch.h"

namespace fs = std::filesystem;

namespace {

using namespace fuzz_scratch;

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::abort();
}

// The link's whole output: frames back to back, nothing else.
void check_sent(const std::vector<std::uint8_t>& out) {
    std::size_t i = 0;
    while (i < out.size()) {
        if (out.size() - i < SER_HEAD + 2u || out[i] != SER_MARK0 || out[i + 1] != SER_MARK1)
            fail("bytes outside a frame");
        std::uint8_t kind = out[i + 2];
        std::size_t len = hostfs::get16(&out[i + 5]);
        if (len > SER_BODY_MAX || out.size() - i < SER_HEAD + len + 2) fail("a frame too long");
        if (ser_crc_over(&out[i + 2], SER_HEAD - 2 + len) != hostfs::get16(&out[i + SER_HEAD + len]))
            fail("a frame with a bad CRC");
        const std::uint8_t* body = &out[i + SER_HEAD];
        if (kind == SER_HELLO) {
            if (len) fail("a hello with a body");
        } else if (kind == SER_CALL) {
            if (len < SER_CTL_BYTES + SRV_HDRLEN || body[0] != 0 || body[1] == 0)
                fail("a call's reply without its control bytes and header");
            if (hostfs::get16(body + SER_CTL_BYTES + 4) != len - SER_CTL_BYTES)
                fail("a reply whose rq_len is not its frame's");
        } else {
            fail("a frame of an unknown kind");
        }
        i += SER_HEAD + len + 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make("hostfs-serial-fuzz-XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    build_tree();
    std::vector<std::uint8_t> out;
    {
        hostfs::options o;
        o.root = g_export.string();
        hostfs::serial_link link(
            o, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
        std::size_t at = 0;
        auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
        while (at < size) {
            switch (byte() % 3) {
            case 0: {
                std::size_t n = std::min<std::size_t>(byte(), size - at);
                link.receive(data + at, n);
                at += n;
                break;
            }
            case 1: {
                std::uint8_t kind = byte();
                std::uint16_t seq = std::uint16_t(byte() | byte() << 8);
                std::size_t len = std::size_t(byte() | byte() << 8);
                std::size_t piece = byte() % 16 + 1;
                len = std::min(len, size - at);
                std::vector<std::uint8_t> f = {SER_MARK0,
                                               SER_MARK1,
                                               kind,
                                               std::uint8_t(seq),
                                               std::uint8_t(seq >> 8),
                                               std::uint8_t(len),
                                               std::uint8_t(len >> 8)};
                f.insert(f.end(), data + at, data + at + len);
                at += len;
                std::uint16_t crc = ser_crc_over(&f[2], f.size() - 2);
                f.push_back(std::uint8_t(crc));
                f.push_back(std::uint8_t(crc >> 8));
                for (std::size_t i = 0; i < f.size(); i += piece)
                    link.receive(&f[i], std::min(piece, f.size() - i));
                break;
            }
            default: link.drop(); break;
            }
        }
    }
    check_sent(out);
    check_outside();
    return 0;
}
