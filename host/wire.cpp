#include "host/wire.h"

#include <cstring>

namespace hostfs {

void srv_req_decode(const std::uint8_t* w, srv_req& r) {
    r.rq_kind = get16(w + 0);
    r.reserved1 = get16(w + 2);
    r.rq_len = get16(w + 4);
    std::memcpy(r.reserved2, w + 6, sizeof r.reserved2);
    r.rq_code = get32(w + 16);
    r.rq_p1 = get32(w + 20);
    r.rq_p2 = get32(w + 24);
}

void srv_req_encode(const srv_req& r, std::uint8_t* w) {
    put16(w + 0, r.rq_kind);
    put16(w + 2, r.reserved1);
    put16(w + 4, r.rq_len);
    std::memcpy(w + 6, r.reserved2, sizeof r.reserved2);
    put32(w + 16, r.rq_code);
    put32(w + 20, r.rq_p1);
    put32(w + 24, r.rq_p2);
}

void srv_statrec_encode(const srv_statrec& r, std::uint8_t* w) {
    w[0] = r.reserved0;
    w[1] = r.attr;
    put16(w + 2, r.reserved2);
    put16(w + 4, r.time);
    put16(w + 6, r.date);
    put32(w + 8, r.size);
    std::memcpy(w + 12, r.reserved12, sizeof r.reserved12);
}

void srv_findrec_decode(const std::uint8_t* w, srv_findrec& r) {
    r.srch_attr = w[0];
    r.reserved1 = w[1];
    std::memcpy(r.templ, w + 2, sizeof r.templ);
    r.state_pos = get16(w + 13);
    r.state_id = get32(w + 15);
    r.state_check = get16(w + 19);
    r.attr = w[21];
    r.time = get16(w + 22);
    r.date = get16(w + 24);
    r.size = get32(w + 26);
    std::memcpy(r.name, w + 30, sizeof r.name);
}

void srv_findrec_encode(const srv_findrec& r, std::uint8_t* w) {
    w[0] = r.srch_attr;
    w[1] = r.reserved1;
    std::memcpy(w + 2, r.templ, sizeof r.templ);
    put16(w + 13, r.state_pos);
    put32(w + 15, r.state_id);
    put16(w + 19, r.state_check);
    w[21] = r.attr;
    put16(w + 22, r.time);
    put16(w + 24, r.date);
    put32(w + 26, r.size);
    std::memcpy(w + 30, r.name, sizeof r.name);
}

}  // namespace hostfs
