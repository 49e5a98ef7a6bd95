// libFuzzer target: find first and find next (op_ffirst, op_fnext) on arbitrary search blocks,
// native, under the address and undefined-behaviour sanitizers.
//
// An input is the find area's place (its first byte: the offset's high byte, so that the area
// may run over the end of its segment), then a sequence of calls: find next with the 21 bytes
// of DOS's search block and the directory entry after it from the input (or as the previous
// call left them), or find first with a pattern in DOS's name buffer (drive D: has a prefix) and
// a search attribute.
// The host's replies come from the same stream (fuzz_pc.cpp). Each call must post one well-formed
// request that carries the search block's state exactly, write nothing but the find area, and
// leave there exactly what the host's record says (or, when it fails, nothing at all).
#include <cstdint>
#include <cstring>
#include <vector>

#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "tests/fuzz/bridge_pc.h"

using namespace fuzz;

namespace {

const uint16_t FLAG_CF = 0x0001;

pc machine;
uint16_t area_off;
std::vector<uint8_t> posted; // the payloads of the requests of one call
uint32_t posted_code, posted_p1;
int posted_count;

void record(pc&, const uint8_t* w) {
    uint16_t len = (uint16_t)(w[SRV_REQ_OFFSET + 4] | w[SRV_REQ_OFFSET + 5] << 8);
    posted.assign(w + SRV_DATA_OFFSET, w + SRV_DATA_OFFSET + (len - SRV_HDRLEN));
    std::memcpy(&posted_code, w + SRV_REQ_OFFSET + 16, 4);
    std::memcpy(&posted_p1, w + SRV_REQ_OFFSET + 20, 4);
    posted_count++;
}

void put16(uint8_t* a, uint16_t at, uint16_t v) {
    a[at] = (uint8_t)v;
    a[at + 1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* a, uint16_t at, uint32_t v) {
    put16(a, at, (uint16_t)v);
    put16(a, at + 2, (uint16_t)(v >> 16));
}
uint16_t rd16(const uint8_t* a, uint16_t at) { return (uint16_t)(a[at] | a[at + 1] << 8); }
uint32_t rd32(const uint8_t* a, uint16_t at) { return rd16(a, at) | (uint32_t)rd16(a, at + 2) << 16; }

// The directory entry part of the find area, as both calls fill it from a record.
void expect_entry(uint8_t* a, const srv_findrec& rec) {
    char packed[11];
    pack_name(packed, rec.fr_name);
    std::memcpy(a + DE_NAME, packed, 11);
    a[DE_ATTR] = rec.fr_entry_attr;
    put16(a, DE_TIME, rec.fr_time);
    put16(a, DE_DATE, rec.fr_date);
    put16(a, DE_CLUSTER, 0);
    put32(a, DE_SIZE, rec.fr_size);
}

// One call; gives the find area as it was before, and the registers after.
native_cpu run(uint16_t ax, uint8_t* before) {
    machine.get(before, AREA_SEG, area_off, AREA_LEN);
    posted_count = 0;
    native_cpu r{};
    r.ax = ax;
    r.flags = 0x0202;
    bool served;
    r = int2f(machine, r, 0, &served);
    machine.check_writes({caller_stack(), {AREA_SEG, area_off, AREA_LEN}});
    if (!served) fail("a find call was passed on");
    return r;
}

void check_area(const uint8_t* want, native_cpu r) {
    uint8_t got[AREA_LEN];
    machine.get(got, AREA_SEG, area_off, AREA_LEN);
    if ((r.flags & FLAG_CF) && r.ax == 0) fail("a failed search without an error code");
    if (!(r.flags & FLAG_CF) && r.ax != 0) fail("a search that succeeded without AX = 0");
    if (std::memcmp(got, want, AREA_LEN) != 0) fail("the find area differs from what the host's record says");
}

void find_next() {
    uint8_t b = machine.in.u8();
    if (b & 1) {
        uint8_t block[AREA_LEN];
        std::memset(block, 0, sizeof block);
        machine.in.take(block, (b & 2) ? AREA_LEN : 21);
        machine.put(AREA_SEG, area_off, block, (b & 2) ? AREA_LEN : 21);
    }
    uint8_t a[AREA_LEN];
    native_cpu r = run((b & 4) ? 0x111A : 0x111C, a);
    // A search that found a character device (resident/bridge/device.cpp): nothing follows it,
    // and the host is not asked.
    if (rd32(a, SB_STATE2) == 0xFFFFFFFF) {
        if (posted_count != 0 || !(r.flags & FLAG_CF) || r.ax != ERR_NO_MORE_FILES)
            fail("find next after a device's find first was not 12h without a request");
        return;
    }

    // The request: the search block's state, everything else zero.
    uint8_t rec[sizeof(srv_findrec)];
    std::memset(rec, 0, sizeof rec);
    rec[0] = a[SB_ATTR];
    std::memcpy(rec + 2, a + SB_KEY, 11);
    put16(rec, 0x0D, rd16(a, SB_STATE1));
    put32(rec, 0x0F, rd32(a, SB_STATE2));
    put16(rec, 0x13, rd16(a, SB_STATE3));
    if (posted_count != 1 || posted_code != SRV_FNEXT || posted.size() != sizeof rec ||
        std::memcmp(posted.data(), rec, sizeof rec) != 0)
        fail("find next did not send back the search block's state");

    if (!(r.flags & FLAG_CF)) {
        put16(a, SB_STATE3, find_rec.fr_check);
        put16(a, SB_STATE1, find_rec.fr_pos);
        expect_entry(a, find_rec);
    }
    check_area(a, r);
}

void find_first() {
    uint8_t b = machine.in.u8();
    bool terminated;
    std::string name = input_text(machine, 127, &terminated);
    machine.put(DOS_SEG, NAME1_OFF, name.data(), name.size());
    machine.poke(DOS_SEG, (uint16_t)(NAME1_OFF + name.size()), 0);
    trace_flag = (b & 2) != 0;
    uint8_t attr = machine.in.u8();
    machine.poke(DOS_SEG, DOS_SRCH_ATTR, attr);
    if (attr != 0x08) attr &= (uint8_t)~0x08;
    char* pattern = get_name1();
    std::string host = pattern ? pattern : "";
    uint8_t a[AREA_LEN];
    native_cpu r = run((b & 1) ? 0x1119 : 0x111B, a);
    if (!pattern) {
        if (posted_count != 0 || !(r.flags & FLAG_CF) || r.ax != ERR_PATH)
            fail("find first of a name too long to translate was not refused with error 3");
    } else if (posted_count != 1 || posted_code != SRV_FFIRST || posted_p1 != attr ||
               std::string((const char*)posted.data()) != host) {
        fail("find first did not send the pattern and attribute");
    } else if (!(r.flags & FLAG_CF)) {
        a[SB_DRIVE] = 0x80;
        std::memcpy(a + SB_KEY, find_rec.fr_template, 11);
        put32(a, SB_STATE2, find_rec.fr_search_id);
        put16(a, SB_STATE1, find_rec.fr_pos);
        put16(a, SB_STATE3, find_rec.fr_check);
        a[SB_ATTR] = attr;
        expect_entry(a, find_rec);
    }
    check_area(a, r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    machine.reset(data, size);
    machine.on_request = record;
    area_off = (uint16_t)(machine.in.u8() << 8 | 0xE0);
    bridge_reset(machine, area_off);
    prefix_set(far_near("d:/home/dos"));
    for (int calls = 0; calls < 64 && !machine.in.empty(); calls++) {
        if (machine.in.u8() & 1)
            find_first();
        else
            find_next();
    }
    return 0;
}
