// The shared window as a test's host sees it: the request posted, and a reply written back, at
// the offsets of the window's layout written out here as the independent check of the bytes.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// One request as the host saw it in the window.
struct request {
    std::vector<uint8_t> ctl; // the 4 defined bytes of the control area
    uint16_t kind = 0, len = 0;
    uint32_t code = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> payload; // len - 28 bytes from offset 76
    std::vector<uint8_t> area;    // the first 16 bytes of the payload area, as posted
    std::string path() const;     // the payload up to its first NUL
    std::string path2() const;    // the text after the first NUL (rename)
};

// What a host answers: code 0 for success, else the DOS error in p1.
struct reply {
    uint32_t code = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> payload;
    int len = -1;         // the length word to write; -1: 28 + payload size
    uint8_t ctl_code = 0; // the control area's return code
    bool answered = true; // false: the host never answers
    static reply ok(uint32_t p1 = 0) {
        reply r;
        r.p1 = p1;
        return r;
    }
    static reply error(uint16_t dos_error) {
        reply r;
        r.code = 1;
        r.p1 = dos_error;
        return r;
    }
    static reply none() {
        reply r;
        r.answered = false;
        return r;
    }
};

inline std::string request::path() const {
    std::string s;
    for (uint8_t c : payload) {
        if (!c) break;
        s += (char)c;
    }
    return s;
}

inline std::string request::path2() const {
    size_t i = 0;
    while (i < payload.size() && payload[i]) i++;
    std::string s;
    for (i++; i < payload.size() && payload[i]; i++) s += (char)payload[i];
    return s;
}

// Reads the request posted in the window.
inline request read_request(const uint8_t* w) {
    request rq;
    rq.ctl.assign(w, w + 4);
    rq.kind = rd16(w + 48);
    rq.len = rd16(w + 52);
    rq.code = rd32(w + 64);
    rq.p1 = rd32(w + 68);
    rq.p2 = rd32(w + 72);
    if (rq.len >= 28 && rq.len - 28 <= 4096) rq.payload.assign(w + 76, w + 76 + (rq.len - 28));
    rq.area.assign(w + 76, w + 92);
    return rq;
}

// Writes a reply into the window as a host does, unless the host never answers.
inline void write_reply(uint8_t* w, const reply& r) {
    if (!r.answered) return;
    uint16_t len = (uint16_t)(r.len >= 0 ? r.len : 28 + (int)r.payload.size());
    std::memcpy(w + 52, &len, 2);
    std::memcpy(w + 64, &r.code, 4);
    std::memcpy(w + 68, &r.p1, 4);
    std::memcpy(w + 72, &r.p2, 4);
    if (!r.payload.empty()) std::memcpy(w + 76, r.payload.data(), r.payload.size());
    w[0] = r.ctl_code;
    w[1] = 1;
}

inline std::vector<uint8_t> bytes_of(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}
inline std::vector<uint8_t> text_bytes(const char* s) { return bytes_of(s, std::strlen(s) + 1); }
