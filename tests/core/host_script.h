// A scripted host behind the doorbell: it records every request the guest posts and answers
// with the replies a test queues, or with none at all.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "tests/core/fake_pc.h"

struct posted {
    std::vector<uint8_t> ctl;        // the 4 defined bytes of the control area
    uint16_t kind = 0, len = 0;
    uint32_t code = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> payload;    // len - 28 bytes from offset 76
    std::vector<uint8_t> area;       // the first 16 bytes of the payload area, as posted
};

struct reply {
    uint32_t code = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> data;
    int len = -1;                    // rq_len to write; -1: 28 + data size
    uint8_t ctl_code = 0;
    bool done = true;                // false: the host never answers
};

inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

struct host_script {
    std::vector<posted> log;
    std::deque<reply> replies;       // answered in order; when empty, a plain success
    std::vector<uint8_t> last_window;

    explicit host_script(fake_pc& pc) {
        pc.on_doorbell = [this](uint8_t* w) { answer(w); };
    }
    void answer(uint8_t* w) {
        posted p;
        p.ctl.assign(w, w + 4);
        p.kind = rd16(w + 48);
        p.len = rd16(w + 52);
        p.code = rd32(w + 64);
        p.p1 = rd32(w + 68);
        p.p2 = rd32(w + 72);
        if (p.len >= 28 && p.len - 28 <= 4096)
            p.payload.assign(w + 76, w + 76 + (p.len - 28));
        p.area.assign(w + 76, w + 92);
        log.push_back(p);
        last_window.assign(w, w + 76);
        reply r;
        if (!replies.empty()) {
            r = replies.front();
            replies.pop_front();
        }
        if (!r.done)
            return;
        uint16_t len = (uint16_t)(r.len >= 0 ? r.len : 28 + (int)r.data.size());
        std::memcpy(w + 52, &len, 2);
        std::memcpy(w + 64, &r.code, 4);
        std::memcpy(w + 68, &r.p1, 4);
        std::memcpy(w + 72, &r.p2, 4);
        if (!r.data.empty())
            std::memcpy(w + 76, r.data.data(), r.data.size());
        w[0] = r.ctl_code;
        w[1] = 1;
    }
};

inline std::vector<uint8_t> bytes_of(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}
inline std::vector<uint8_t> text_bytes(const char* s) { return bytes_of(s, std::strlen(s) + 1); }
