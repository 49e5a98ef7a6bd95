#include "host/wire.h"

#include <cstring>

namespace hostfs {

void srv_req_decode(const std::uint8_t* w, srv_req& r) {
    r.rq_kind = get16(w + 0x00);
    r.rq_res2 = get16(w + 0x02);
    r.rq_len = get16(w + 0x04);
    std::memcpy(r.rq_res6, w + 0x06, sizeof r.rq_res6);
    r.rq_code = get32(w + 0x10);
    r.rq_p1 = get32(w + 0x14);
    r.rq_p2 = get32(w + 0x18);
}

void srv_req_encode(const srv_req& r, std::uint8_t* w) {
    put16(w + 0x00, r.rq_kind);
    put16(w + 0x02, r.rq_res2);
    put16(w + 0x04, r.rq_len);
    std::memcpy(w + 0x06, r.rq_res6, sizeof r.rq_res6);
    put32(w + 0x10, r.rq_code);
    put32(w + 0x14, r.rq_p1);
    put32(w + 0x18, r.rq_p2);
}

void srv_statrec_encode(const srv_statrec& r, std::uint8_t* w) {
    w[0x00] = r.st_res0;
    w[0x01] = r.st_attr;
    put16(w + 0x02, r.st_res2);
    put16(w + 0x04, r.st_time);
    put16(w + 0x06, r.st_date);
    put32(w + 0x08, r.st_size);
    std::memcpy(w + 0x0C, r.st_res12, sizeof r.st_res12);
}

void srv_findrec_decode(const std::uint8_t* w, srv_findrec& r) {
    r.fr_search_attr = w[0x00];
    r.fr_res1 = w[0x01];
    std::memcpy(r.fr_template, w + 0x02, sizeof r.fr_template);
    r.fr_pos = get16(w + 0x0D);
    r.fr_search_id = get32(w + 0x0F);
    r.fr_check = get16(w + 0x13);
    r.fr_entry_attr = w[0x15];
    r.fr_time = get16(w + 0x16);
    r.fr_date = get16(w + 0x18);
    r.fr_size = get32(w + 0x1A);
    std::memcpy(r.fr_name, w + 0x1E, sizeof r.fr_name);
}

void srv_findrec_encode(const srv_findrec& r, std::uint8_t* w) {
    w[0x00] = r.fr_search_attr;
    w[0x01] = r.fr_res1;
    std::memcpy(w + 0x02, r.fr_template, sizeof r.fr_template);
    put16(w + 0x0D, r.fr_pos);
    put32(w + 0x0F, r.fr_search_id);
    put16(w + 0x13, r.fr_check);
    w[0x15] = r.fr_entry_attr;
    put16(w + 0x16, r.fr_time);
    put16(w + 0x18, r.fr_date);
    put32(w + 0x1A, r.fr_size);
    std::memcpy(w + 0x1E, r.fr_name, sizeof r.fr_name);
}

namespace {

void put_filetime(std::uint8_t* w, const srv_filetime& t) {
    put32(w, t.ft_low);
    put32(w + 4, t.ft_high);
}

} // namespace

std::size_t srv_lfindrec_encode(srv_lfindrec& r, std::uint8_t* w) {
    std::size_t name = strnlen(r.lf_long, sizeof r.lf_long - 1);
    r.lf_size_rec = std::uint16_t(offsetof(srv_lfindrec, lf_long) + name + 1);
    put32(w + 0x00, r.lf_attr);
    put_filetime(w + 0x04, r.lf_created);
    put_filetime(w + 0x0C, r.lf_accessed);
    put_filetime(w + 0x14, r.lf_written);
    put32(w + 0x1C, r.lf_size_high);
    put32(w + 0x20, r.lf_size_low);
    put16(w + 0x24, r.lf_size_rec);
    std::memcpy(w + 0x26, r.lf_short, sizeof r.lf_short);
    std::memcpy(w + 0x34, r.lf_long, name);
    w[0x34 + name] = 0;
    return r.lf_size_rec;
}

void srv_linforec_encode(const srv_linforec& r, std::uint8_t* w) {
    put32(w + 0x00, r.li_attr);
    put_filetime(w + 0x04, r.li_created);
    put_filetime(w + 0x0C, r.li_accessed);
    put_filetime(w + 0x14, r.li_written);
    put32(w + 0x1C, r.li_volume);
    put32(w + 0x20, r.li_size_high);
    put32(w + 0x24, r.li_size_low);
    put32(w + 0x28, r.li_links);
    put32(w + 0x2C, r.li_index_high);
    put32(w + 0x30, r.li_index_low);
    put16(w + 0x34, r.li_ctime);
    put16(w + 0x36, r.li_cdate);
    put16(w + 0x38, r.li_chundredths);
    put16(w + 0x3A, r.li_adate);
    put16(w + 0x3C, r.li_wtime);
    put16(w + 0x3E, r.li_wdate);
}

} // namespace hostfs
