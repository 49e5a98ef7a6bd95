// The FCB functions on network drives: open 0Fh, close 10h, sequential read 14h and write 15h,
// create 16h, random read 21h and write 22h, file size 23h.
//
// An FCB file has an entry in the FCB table (the list of lists points at it; --fcbs entries),
// with SFT_ISFCB in its sf_mode. The FCB keeps the entry's index and the serial of the open in its
// reserved bytes. When the table is full, an open or create takes back the entry used least
// recently: DOS closes it through the redirector while it serves the open (so the redirector
// sees a close that INT 21h AH=10h did not ask for), and an FCB whose entry was taken back is
// opened again by name on its next use.
#include <algorithm>

#include "vpc/dos_files.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr uint16_t FCB_TABLE_MAX = 160; // what the kernel's spare memory holds
constexpr uint16_t DEFAULT_RECORD = 128;
constexpr uint16_t RECORDS_PER_BLOCK = 128;
constexpr uint8_t FCB_OK = 0x00, FCB_EOF = 0x01, FCB_PARTIAL = 0x03, FCB_FAILED = 0xFF;

// Where the FCB proper is (after the header of an extended FCB) and the attribute it gives.
struct fcb_at {
    uint16_t seg, off;
    uint8_t attr;
};

fcb_at locate(machine& m, const regs& r) {
    if (m.rd8(r.ds, r.dx) == FCB_EXTENDED)
        return {r.ds, uint16_t(r.dx + XFCB_HEADER), m.rd8(r.ds, uint16_t(r.dx + XFCB_ATTR))};
    return {r.ds, r.dx, 0};
}

// The name an FCB holds, as text for qualify(): "D:NAME.EXT", or without the drive for the default.
std::string fcb_text(machine& m, const fcb_at& f) {
    std::string base, ext;
    for (uint16_t i = 0; i < 8; i++) base += char(m.rd8(f.seg, uint16_t(f.off + FCB_NAME + i)));
    for (uint16_t i = 8; i < 11; i++) ext += char(m.rd8(f.seg, uint16_t(f.off + FCB_NAME + i)));
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    uint8_t drive = m.rd8(f.seg, uint16_t(f.off + FCB_DRIVE));
    std::string text = drive ? std::string(1, char('A' + drive - 1)) + ":" : "";
    return text + base + (ext.empty() ? "" : "." + ext);
}

} // namespace

void dos_files::install_fcb(const std::shared_ptr<dos_files>& self) {
    std::shared_ptr<dos_files> f = self;
    machine& mm = m;
    dos_kernel& d = dos;

    fcb_count = std::min<uint16_t>(m.cfg().fcbs, FCB_TABLE_MAX);
    uint16_t block = dos.kernel_alloc(uint16_t(SFT_HEADER_SIZE + fcb_count * dos.layout().sft_entry_size));
    m.wr16(DOS_SEG, block, 0xFFFF); // no next table
    m.wr16(DOS_SEG, uint16_t(block + 2), 0xFFFF);
    m.wr16(DOS_SEG, uint16_t(block + 4), fcb_count);
    fcb_table = uint16_t(block + SFT_HEADER_SIZE);
    for (uint16_t i = 0; i < fcb_count * dos.layout().sft_entry_size; i++)
        m.wr8(DOS_SEG, uint16_t(fcb_table + i), 0);
    m.wr16(DOS_SEG, DOS_LOL + LOL_FCB_TABLE, block);
    m.wr16(DOS_SEG, DOS_LOL + LOL_FCB_TABLE + 2, DOS_SEG);

    auto refs = [&mm](uint16_t entry) { return mm.rd16(DOS_SEG, uint16_t(entry + SF_REFS)); };
    auto touch = [f](uint16_t entry) { f->fcb_used[entry] = ++f->use_clock; };

    // A failed close leaves the FCB nothing to retry with: its entry is dropped all the same.
    auto close_entry = [f, refs](uint16_t entry) {
        uint16_t code = f->close_remote(entry);
        if (!refs(entry) || code) f->fcb_drop(entry);
        return code;
    };

    // A free entry of the FCB table, or the least recently used one taken back.
    auto take_entry = [f, refs, close_entry]() -> uint16_t {
        if (!f->fcb_count) return 0;
        uint16_t oldest = 0;
        uint64_t oldest_use = UINT64_MAX;
        for (uint16_t i = 0; i < f->fcb_count; i++) {
            uint16_t e = uint16_t(f->fcb_table + i * f->dos.layout().sft_entry_size);
            if (!refs(e)) return e;
            uint64_t used = f->fcb_used.count(e) ? f->fcb_used[e] : 0;
            if (used < oldest_use) {
                oldest_use = used;
                oldest = e;
            }
        }
        close_entry(oldest);
        return oldest;
    };

    // Opens or creates the file an FCB names into an entry of the FCB table and records the
    // entry in the FCB. 0 or a DOS error code.
    auto bind = [f, &mm, take_entry, touch](const fcb_at& fcb, bool create) -> uint16_t {
        dos_name q;
        if (qualify(mm, fcb_text(mm, fcb), wildcards::refused, q) || !q.named) return ERR_PATH;
        if (!f->net_drive(q.drive)) return create ? ERR_ACCESS : ERR_NOT_FOUND;
        uint16_t entry = take_entry();
        if (!entry) return ERR_TOO_MANY;
        if (uint16_t code = f->open_remote(entry, q.path, SFT_ISFCB | 0x0002, create, fcb.attr)) return code;
        uint16_t serial = f->next_serial++;
        if (!f->next_serial) f->next_serial = 1;
        f->fcb_serial[entry] = serial;
        touch(entry);
        if (!mm.rd8(fcb.seg, uint16_t(fcb.off + FCB_DRIVE)))
            mm.wr8(fcb.seg, uint16_t(fcb.off + FCB_DRIVE), uint8_t(q.drive + 1));
        mm.wr8(fcb.seg, uint16_t(fcb.off + FCB_SFT),
               uint8_t((entry - f->fcb_table) / f->dos.layout().sft_entry_size));
        mm.wr16(fcb.seg, uint16_t(fcb.off + FCB_SERIAL), serial);
        return 0;
    };

    // The FCB's entry when it still holds the FCB's open.
    auto bound = [f, &mm, refs](const fcb_at& fcb) -> uint16_t {
        uint8_t index = mm.rd8(fcb.seg, uint16_t(fcb.off + FCB_SFT));
        if (index >= f->fcb_count) return 0;
        uint16_t entry = uint16_t(f->fcb_table + index * f->dos.layout().sft_entry_size);
        auto it = f->fcb_serial.find(entry);
        if (!refs(entry) || it == f->fcb_serial.end() ||
            it->second != mm.rd16(fcb.seg, uint16_t(fcb.off + FCB_SERIAL)))
            return 0;
        return entry;
    };

    // The entry for a transfer: the FCB's own, or the file opened again when the table took it back.
    auto entry_for = [bound, bind, touch](const fcb_at& fcb, uint16_t& entry) -> uint16_t {
        entry = bound(fcb);
        if (!entry) {
            if (uint16_t code = bind(fcb, false)) return code;
            entry = bound(fcb);
        }
        touch(entry);
        return 0;
    };

    auto record_size = [&mm](const fcb_at& fcb) {
        uint16_t size = mm.rd16(fcb.seg, uint16_t(fcb.off + FCB_RECSIZE));
        if (!size) {
            size = DEFAULT_RECORD;
            mm.wr16(fcb.seg, uint16_t(fcb.off + FCB_RECSIZE), size);
        }
        return size;
    };

    // One record between the DTA and the file at `posn`; DOS sets the position itself.
    auto transfer = [f, &mm](const fcb_at& fcb, uint16_t entry, uint32_t posn, uint16_t count, bool write,
                             uint16_t& moved) -> uint16_t {
        mm.wr32(DOS_SEG, uint16_t(entry + SF_POSN), posn);
        regs r{};
        r.cx = count;
        moved = 0;
        if (uint16_t code = f->redirector_on(entry, write ? 0x09 : 0x08, r)) return code;
        moved = r.cx;
        if (write && moved) f->mark_written(entry);
        mm.wr32(fcb.seg, uint16_t(fcb.off + FCB_FILESIZE), mm.rd32(DOS_SEG, uint16_t(entry + SF_SIZE)));
        return 0;
    };

    // AL after a transfer of `moved` bytes of a record; a short read has the rest of the record
    // filled with zeros.
    auto outcome = [&mm, &d](bool write, uint16_t moved, uint16_t size) -> uint8_t {
        if (moved == size) return FCB_OK;
        if (write || moved == 0) return FCB_EOF;
        uint32_t dta = d.dta();
        for (uint16_t i = moved; i < size; i++) mm.wr8(uint16_t(dta >> 16), uint16_t(uint16_t(dta) + i), 0);
        return FCB_PARTIAL;
    };

    auto set_record = [&mm](const fcb_at& fcb, uint32_t number) {
        mm.wr16(fcb.seg, uint16_t(fcb.off + FCB_BLOCK), uint16_t(number / RECORDS_PER_BLOCK));
        mm.wr8(fcb.seg, uint16_t(fcb.off + FCB_CURREC), uint8_t(number % RECORDS_PER_BLOCK));
    };

    auto fill_after_open = [&mm](const fcb_at& fcb, uint16_t entry) {
        mm.wr16(fcb.seg, uint16_t(fcb.off + FCB_BLOCK), 0);
        mm.wr16(fcb.seg, uint16_t(fcb.off + FCB_RECSIZE), DEFAULT_RECORD);
        mm.wr32(fcb.seg, uint16_t(fcb.off + FCB_FILESIZE), mm.rd32(DOS_SEG, uint16_t(entry + SF_SIZE)));
        mm.wr16(fcb.seg, uint16_t(fcb.off + FCB_DATE), mm.rd16(DOS_SEG, uint16_t(entry + SF_DATE)));
        mm.wr16(fcb.seg, uint16_t(fcb.off + FCB_TIME), mm.rd16(DOS_SEG, uint16_t(entry + SF_TIME)));
    };

    auto result = [f](dos_call& c, uint8_t al) {
        c.set_al(al);
        if (al == FCB_FAILED) f->m.wr16(DOS_SEG, f->dos.layout().err_code, ERR_NOT_FOUND);
    };

    // ---- open 0Fh, create 16h ----
    auto open_create = [&mm, bind, bound, fill_after_open, result](dos_call& c, bool create) {
        fcb_at fcb = locate(mm, c.r);
        if (bind(fcb, create)) return result(c, FCB_FAILED);
        fill_after_open(fcb, bound(fcb));
        result(c, FCB_OK);
    };
    d.set_int21(0x0F, [open_create](dos_call& c) { open_create(c, false); });
    d.set_int21(0x16, [open_create](dos_call& c) { open_create(c, true); });

    // ---- close 10h ----
    d.set_int21(0x10, [&mm, bound, close_entry, result](dos_call& c) {
        fcb_at fcb = locate(mm, c.r);
        uint16_t entry = bound(fcb);
        // An FCB whose entry the table took back was closed then: nothing is left to close.
        if (!entry) return result(c, mm.rd16(fcb.seg, uint16_t(fcb.off + FCB_SERIAL)) ? FCB_OK : FCB_FAILED);
        result(c, close_entry(entry) ? FCB_FAILED : FCB_OK);
    });

    // ---- sequential read 14h and write 15h: at current block and record, which advance ----
    auto sequential = [&mm, entry_for, record_size, transfer, outcome, set_record, result](dos_call& c,
                                                                                           bool write) {
        fcb_at fcb = locate(mm, c.r);
        uint16_t entry;
        if (entry_for(fcb, entry)) return result(c, FCB_EOF);
        uint16_t size = record_size(fcb);
        uint16_t block = mm.rd16(fcb.seg, uint16_t(fcb.off + FCB_BLOCK));
        uint8_t rec = mm.rd8(fcb.seg, uint16_t(fcb.off + FCB_CURREC));
        uint32_t number = uint32_t(block) * RECORDS_PER_BLOCK + rec;
        uint16_t moved;
        if (transfer(fcb, entry, number * size, size, write, moved)) return result(c, FCB_EOF);
        uint8_t al = outcome(write, moved, size);
        if (moved) set_record(fcb, number + 1);
        result(c, al);
    };
    d.set_int21(0x14, [sequential](dos_call& c) { sequential(c, false); });
    d.set_int21(0x15, [sequential](dos_call& c) { sequential(c, true); });

    // ---- random read 21h and write 22h: at the random record, which sets block and record ----
    auto random = [&mm, entry_for, record_size, transfer, outcome, set_record, result](dos_call& c,
                                                                                       bool write) {
        fcb_at fcb = locate(mm, c.r);
        uint16_t entry;
        if (entry_for(fcb, entry)) return result(c, FCB_EOF);
        uint16_t size = record_size(fcb);
        uint32_t number = mm.rd32(fcb.seg, uint16_t(fcb.off + FCB_RANDOM));
        if (size >= 64) number &= 0xFFFFFF; // only three bytes of it count then
        set_record(fcb, number);
        uint16_t moved;
        if (transfer(fcb, entry, number * size, size, write, moved)) return result(c, FCB_EOF);
        result(c, outcome(write, moved, size));
    };
    d.set_int21(0x21, [random](dos_call& c) { random(c, false); });
    d.set_int21(0x22, [random](dos_call& c) { random(c, true); });

    // ---- file size 23h: the number of records, rounded up, into the random record field ----
    d.set_int21(0x23, [f, &mm, result](dos_call& c) {
        fcb_at fcb = locate(mm, c.r);
        dos_name q;
        if (qualify(mm, fcb_text(mm, fcb), wildcards::refused, q) || !q.named || !f->net_drive(q.drive))
            return result(c, FCB_FAILED);
        f->set_name1(q.path);
        regs r{};
        if (f->redirector(0x0F, r)) return result(c, FCB_FAILED);
        uint32_t size = uint32_t(r.bx) << 16 | r.di;
        uint16_t recsize = mm.rd16(fcb.seg, uint16_t(fcb.off + FCB_RECSIZE));
        if (!recsize) recsize = DEFAULT_RECORD;
        uint32_t records = size / recsize + (size % recsize ? 1 : 0);
        if (recsize >= 64) {
            for (uint16_t i = 0; i < 3; i++)
                mm.wr8(fcb.seg, uint16_t(fcb.off + FCB_RANDOM + i), uint8_t(records >> (8 * i)));
        } else {
            mm.wr32(fcb.seg, uint16_t(fcb.off + FCB_RANDOM), records);
        }
        result(c, FCB_OK);
    });
}

// At the end of a process the redirector has been told (111Dh); the process's FCB table entries
// are free again.
void dos_files::fcb_process_end(uint16_t psp) {
    for (uint16_t i = 0; i < fcb_count; i++) {
        uint16_t e = uint16_t(fcb_table + i * dos.layout().sft_entry_size);
        if (m.rd16(DOS_SEG, uint16_t(e + SF_REFS)) && m.rd16(DOS_SEG, uint16_t(e + SF_OWNER)) == psp)
            fcb_drop(e);
    }
}

void dos_files::fcb_drop(uint16_t entry) {
    m.wr16(DOS_SEG, uint16_t(entry + SF_REFS), 0);
    fcb_serial.erase(entry);
    fcb_used.erase(entry);
    forget_entry(entry);
}

} // namespace vpc
