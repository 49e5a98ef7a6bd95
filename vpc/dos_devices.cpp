// Character devices and handle control: the device names NUL, CON, AUX, PRN and CLOCK$ in an
// open or create, reads and writes of CLOCK$, close of a device handle, force duplicate 46h and
// the IOCTL functions 44h.
//
// DOS looks a name's last component up among its devices before it qualifies the path, so
// "D:\ANY\NUL.TXT" opens NUL on any drive and in any directory, existing or not, and neither
// the redirector nor the host hears of it.
#include <string>

#include "vpc/dos_files.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr uint16_t FIRST_FILE_INDEX = 3; // after AUX, CON and PRN
constexpr uint16_t PATH_TEXT_MAX = 128;
constexpr uint16_t NUL_HEADER = DOS_LOL + LOL_NUL_DEVICE;

// sf_devinfo of an open device: bit 7 a device; 0 input, 1 output, 2 NUL, 3 clock, 4 special
// (fast console output), 6 not at the end of input. The high byte is the device header's.
struct device_kind {
    const char* name; // 11 bytes as the file table holds it
    uint16_t info;
};
constexpr device_kind DEVICES[] = {
    {"CON        ", 0x80D3}, {"NUL        ", 0x80C4}, {"AUX        ", 0x80C0},
    {"PRN        ", 0xA8C0}, {"CLOCK$     ", 0x80C8},
};
constexpr uint16_t INFO_CLOCK = 0x0008;

// The device a path names, or null: the last component's base name, with or without an
// extension, or the text itself with a colon after it ("CON:").
const device_kind* device_named(std::string text) {
    if (text.size() > 2 && text.back() == ':') text.pop_back();
    size_t cut = text.find_last_of("\\/:");
    std::string base = upper(cut == std::string::npos ? text : text.substr(cut + 1));
    base = base.substr(0, base.find('.'));
    for (const device_kind& d : DEVICES) {
        std::string name = d.name;
        name.erase(name.find(' '));
        if (base == name) return &d;
    }
    return nullptr;
}

// CLOCK$'s six bytes: days since 1 January 1980, minutes, hours, hundredths, seconds.
void clock_read(machine& m, uint8_t out[6]) {
    uint32_t now = m.dos_now();
    uint16_t date = uint16_t(now >> 16), time = uint16_t(now);
    int y = 1980 + (date >> 9), mo = (date >> 5) & 15, d = date & 31;
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    uint32_t days = uint32_t(before[mo - 1] + d - 1 + ((y % 4 == 0 && mo > 2) ? 1 : 0));
    for (int i = 1980; i < y; i++) days += i % 4 ? 365 : 366;
    out[0] = uint8_t(days);
    out[1] = uint8_t(days >> 8);
    out[2] = uint8_t((time >> 5) & 63);
    out[3] = uint8_t(time >> 11);
    out[4] = 0;
    out[5] = uint8_t((time & 31) * 2);
}

void clock_write(machine& m, const uint8_t in[6]) {
    uint32_t days = uint32_t(in[0] | in[1] << 8);
    auto year_days = [](int y) { return uint32_t(y % 4 ? 365 : 366); };
    auto month_days = [](int y, int mo) {
        static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        return uint32_t(len[mo - 1] + (mo == 2 && y % 4 == 0 ? 1 : 0));
    };
    int y = 1980, mo = 1;
    while (days >= year_days(y)) days -= year_days(y++);
    while (days >= month_days(y, mo)) days -= month_days(y, mo++);
    m.set_dos_clock(y, mo, int(days) + 1, in[3], in[2], in[5]);
}

} // namespace

bool dos_files::device_name(const std::string& text) { return device_named(text) != nullptr; }

bool dos_files::console(uint16_t entry) {
    if (!device(entry)) return false;
    char name[4] = {};
    for (uint16_t i = 0; i < 4; i++) name[i] = char(m.rd8(DOS_SEG, uint16_t(entry + SF_NAME + i)));
    return std::string(name, 4) == "CON ";
}

bool dos_files::call_int21(dos_call& c, regs& r) {
    r.ss = c.r.ss;
    r.sp = c.r.sp;
    dos_call inner{m, r};
    int21_fn fn = dos.int21(uint8_t(r.ax >> 8));
    fn(inner);
    return m.rd16(r.ss, uint16_t(r.sp + 4)) & FLAG_CF;
}

void dos_files::install_devices(const std::shared_ptr<dos_files>& self) {
    std::shared_ptr<dos_files> f = self;
    machine& mm = m;
    dos_kernel& d = dos;

    auto refs = [&mm](uint16_t entry) { return mm.rd16(DOS_SEG, uint16_t(entry + SF_REFS)); };
    auto set_refs = [&mm](uint16_t entry, uint16_t n) { mm.wr16(DOS_SEG, uint16_t(entry + SF_REFS), n); };
    auto index_of = [&d](uint16_t entry) {
        return uint8_t((entry - d.sft_entry(0)) / d.layout().sft_entry_size);
    };

    // ---- open 3Dh, create 3Ch, create new 5Bh of a device name: a file table entry of its own ----
    for (uint8_t ah : {uint8_t{0x3C}, uint8_t{0x3D}, uint8_t{0x5B}}) {
        int21_fn old = d.int21(ah);
        d.set_int21(ah, [f, &mm, &d, old, ah, set_refs, index_of](dos_call& c) {
            const device_kind* dev = device_named(mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX));
            if (!dev) return old(c);
            uint8_t mode = ah == 0x3D ? c.al() : 0x02;
            if ((mode & 0x07) > 2) return f->fail(c, ERR_ACCESS_CODE, false);
            int h = f->free_handle();
            uint16_t entry =
                h < 0 ? 0 : f->free_entry(d.sft_entry(FIRST_FILE_INDEX), SFT_COUNT - FIRST_FILE_INDEX);
            if (!entry) return f->fail(c, ERR_TOO_MANY, false);
            f->clear_entry(entry);
            f->forget_entry(entry);
            set_refs(entry, 1);
            mm.wr16(DOS_SEG, uint16_t(entry + SF_MODE), mode);
            mm.wr16(DOS_SEG, uint16_t(entry + SF_DEVINFO), dev->info);
            mm.write(DOS_SEG, uint16_t(entry + SF_NAME), dev->name, 11);
            mm.wr16(DOS_SEG, uint16_t(entry + SF_OWNER), d.cur_psp());
            if (dev->info & 0x0004) {
                mm.wr16(DOS_SEG, uint16_t(entry + SF_DEVPTR), NUL_HEADER);
                mm.wr16(DOS_SEG, uint16_t(entry + SF_DEVPTR + 2), DOS_SEG);
            }
            uint32_t jft = f->jft();
            mm.wr8(uint16_t(jft >> 16), uint16_t(uint16_t(jft) + h), index_of(entry));
            c.r.ax = uint16_t(h);
            c.ok();
        });
    }

    // ---- close 3Eh of a device: one reference fewer ----
    int21_fn old_close = d.int21(0x3E);
    d.set_int21(0x3E, [f, &mm, old_close, refs, set_refs](dos_call& c) {
        uint16_t entry;
        if (f->handle_entry(c.r.bx, entry) || !f->device(entry)) return old_close(c);
        set_refs(entry, uint16_t(refs(entry) - 1));
        uint32_t jft = f->jft();
        mm.wr8(uint16_t(jft >> 16), uint16_t(uint16_t(jft) + c.r.bx), 0xFF);
        c.ok();
    });

    // ---- read 3Fh and write 40h of CLOCK$: six bytes of date and time ----
    auto clock_entry = [f, &mm](uint16_t handle, uint16_t& entry) {
        return !f->handle_entry(handle, entry) && f->device(entry) &&
               (mm.rd16(DOS_SEG, uint16_t(entry + SF_DEVINFO)) & INFO_CLOCK);
    };
    int21_fn old_read = d.int21(0x3F);
    d.set_int21(0x3F, [&mm, old_read, clock_entry](dos_call& c) {
        uint16_t entry;
        if (!clock_entry(c.r.bx, entry)) return old_read(c);
        uint8_t bytes[6];
        clock_read(mm, bytes);
        uint16_t n = c.r.cx < 6 ? c.r.cx : 6;
        mm.write(c.r.ds, c.r.dx, bytes, n);
        c.r.ax = n;
        c.ok();
    });
    int21_fn old_write = d.int21(0x40);
    d.set_int21(0x40, [&mm, old_write, clock_entry](dos_call& c) {
        uint16_t entry;
        if (!clock_entry(c.r.bx, entry)) return old_write(c);
        if (c.r.cx >= 6) {
            uint8_t bytes[6];
            for (uint16_t i = 0; i < 6; i++) bytes[i] = mm.rd8(c.r.ds, uint16_t(c.r.dx + i));
            clock_write(mm, bytes);
        }
        c.r.ax = c.r.cx;
        c.ok();
    });

    // ---- force duplicate 46h: handle CX becomes another for BX's entry, closed first if open ----
    d.set_int21(0x46, [f, &mm, refs, set_refs](dos_call& c) {
        uint16_t entry;
        if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        if (c.r.cx >= f->jft_size()) return f->fail(c, ERR_HANDLE, false);
        if (c.r.cx == c.r.bx) return c.ok();
        uint32_t jft = f->jft();
        uint16_t seg = uint16_t(jft >> 16), off = uint16_t(jft);
        if (mm.rd8(seg, uint16_t(off + c.r.cx)) != 0xFF) {
            regs q{};
            q.ax = 0x3E00;
            q.bx = c.r.cx;
            f->call_int21(c, q); // DOS goes on whatever the close said
            mm.wr8(seg, uint16_t(off + c.r.cx), 0xFF);
        }
        mm.wr8(seg, uint16_t(off + c.r.cx), mm.rd8(seg, uint16_t(off + c.r.bx)));
        if (f->remote(entry) || f->device(entry)) set_refs(entry, uint16_t(refs(entry) + 1));
        c.ok();
    });

    // ---- IOCTL 44h ----
    auto drive_of = [&d](uint8_t bl) { return bl ? uint8_t(bl - 1) : d.default_drive(); };
    d.set_int21(0x44, [f, &mm, &d, drive_of](dos_call& c) {
        uint8_t fn = c.al();
        uint16_t entry = 0;
        bool by_handle = fn <= 0x07 || fn == 0x0A;
        if (by_handle) {
            if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        }
        uint16_t info = by_handle ? mm.rd16(DOS_SEG, uint16_t(entry + SF_DEVINFO)) : 0;
        bool dev = info & SF_ISDEVICE;
        switch (fn) {
        case 0x00: // device information
            c.r.dx = info;
            return c.ok();
        case 0x01: // set it: a device's low byte, DH zero
            if (!dev || (c.r.dx >> 8)) return f->fail(c, ERR_FUNCTION, false);
            mm.wr16(DOS_SEG, uint16_t(entry + SF_DEVINFO),
                    uint16_t((info & 0xFF00) | (c.r.dx & 0xFF) | SF_ISDEVICE));
            return c.ok();
        case 0x06: { // input status: FFh ready, 00h at the end
            bool ready;
            if (f->console(entry))
                ready = bios_key_check(mm);
            else if (dev)
                ready = true;
            else
                ready =
                    mm.rd32(DOS_SEG, uint16_t(entry + SF_POSN)) < mm.rd32(DOS_SEG, uint16_t(entry + SF_SIZE));
            c.set_al(ready ? 0xFF : 0x00);
            return c.ok();
        }
        case 0x07: // output status: always ready
            c.set_al(0xFF);
            return c.ok();
        case 0x08:   // removable media: the local disk is fixed
        case 0x09: { // drive local or remote
            uint8_t drive = drive_of(uint8_t(c.r.bx));
            if (!(d.drive_flags(drive) & CDS_INUSE)) return f->fail(c, ERR_DRIVE, false);
            bool net = f->net_drive(drive);
            if (fn == 0x09) {
                c.r.dx = net ? 0x1000 : 0x0000; // bit 12: remote
                return c.ok();
            }
            // The block device functions are no network request.
            if (net) return f->fail(c, ERR_FUNCTION, false);
            c.r.ax = 1;
            return c.ok();
        }
        case 0x0A: // handle local or remote: bit 15
            c.r.dx = info;
            return c.ok();
        case 0x0B: // sharing retries: kept, nothing retries here
            f->share_retries = c.r.dx;
            f->share_delay = c.r.cx;
            return c.ok();
        default: return f->fail(c, ERR_FUNCTION, false);
        }
    });
}

} // namespace vpc
