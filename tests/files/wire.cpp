#include "tests/files/wire.h"

namespace files_test {

namespace {

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}

}  // namespace

std::string request::path() const {
    std::string s;
    for (uint8_t c : payload) {
        if (!c)
            break;
        s += (char)c;
    }
    return s;
}

std::string request::path2() const {
    size_t i = 0;
    while (i < payload.size() && payload[i])
        i++;
    std::string s;
    for (i++; i < payload.size() && payload[i]; i++)
        s += (char)payload[i];
    return s;
}

request read_request(const uint8_t* window) {
    const uint8_t* h = window + 48;
    request rq;
    uint16_t len = (uint16_t)(h[4] | h[5] << 8);
    rq.code = get32(h + 16);
    rq.p1 = get32(h + 20);
    rq.p2 = get32(h + 24);
    if (len > 28)
        rq.payload.assign(window + 76, window + 76 + (len - 28));
    return rq;
}

void write_reply(uint8_t* window, const reply& r) {
    if (!r.answered)
        return;
    uint8_t* h = window + 48;
    put16(h + 4, (uint16_t)(28 + r.payload.size()));
    put32(h + 16, r.code);
    put32(h + 20, r.p1);
    put32(h + 24, r.p2);
    for (size_t i = 0; i < r.payload.size(); i++)
        window[76 + i] = r.payload[i];
    window[0] = 0;
    window[1] = 1;
}

}  // namespace files_test
