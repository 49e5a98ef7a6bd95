// The INT 21h file functions on network drives. The kernel core (vpc/dos_kernel.cpp) serves the local
// disk C:; the functions here are installed over it with dos_kernel::set_int21 and hand what they
// do not serve to the function they replace.
//
// For a drive whose drive table entry has `net` and `inuse` set, each function qualifies its
// paths as DOS does, puts them into the kernel's file-name buffers, sets the kernel fields the
// redirector reads (the current file table entry, the transfer address, the search attribute)
// and issues the INT 2Fh AX=11xxh call a DOS 3.x kernel issues, on DOS's own stack. The local
// disk C: is an empty disk that holds no files and takes none.
#include <algorithm>
#include <memory>

#include "vpc/dos_files.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

// The file table's first three entries are the devices AUX, CON and PRN.
constexpr uint16_t FIRST_FILE_INDEX = 3;
constexpr uint16_t PATH_TEXT_MAX = 128; // longest path text a caller hands in
// What INT 21h AH=36h reports for the local disk C: (empty): 4 sectors of 512 bytes per cluster.
constexpr uint16_t LOCAL_SPC = 4, LOCAL_BPS = 512, LOCAL_CLUSTERS = 8000;

// Undoes a change of the transfer address when the call ends, also when it ends by an exception
// (a critical error the user answered with Abort ends the program from inside the call).
struct dta_scope {
    dos_kernel& dos;
    uint32_t saved;
    dta_scope(dos_kernel& d, uint16_t seg, uint16_t off) : dos(d), saved(d.dta()) { dos.set_dta(seg, off); }
    ~dta_scope() { dos.set_dta(uint16_t(saved >> 16), uint16_t(saved)); }
};

// The drive a path names: its letter, or the default drive; 0xFF for a character that is no letter.
uint8_t drive_of(dos_kernel& dos, const std::string& text) {
    if (text.size() < 2 || text[1] != ':') return dos.default_drive();
    char c = char(std::toupper(static_cast<unsigned char>(text[0])));
    return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A') : 0xFF;
}

// Depth of a qualified path: 1 for a name in the root.
size_t depth(const dos_name& q) {
    return q.root() ? 0 : size_t(std::count(q.path.begin(), q.path.end(), '\\'));
}

} // namespace

dos_files::dos_files(machine& mm, dos_kernel& d) : m(mm), dos(d) {}

// ---- the kernel's helpers ----

bool dos_files::net_drive(uint8_t drive) {
    uint16_t flags = dos.drive_flags(drive);
    return (flags & (CDS_NET | CDS_INUSE)) == (CDS_NET | CDS_INUSE);
}

uint16_t dos_files::redirector(uint8_t fn, regs& r, std::initializer_list<uint16_t> pushed) {
    uint16_t ax = uint16_t(0x1100 | fn);
    r.ax = ax;
    r.flags = FLAG_IF | FLAG_CF;
    if (!r.ds) r.ds = DOS_SEG;
    dos.call_on_dos_stack(0x2F, r, pushed);
    if (!(r.flags & FLAG_CF)) return 0;
    return r.ax == ax ? ERR_NET_UNSUPPORTED : r.ax;
}

void dos_files::set_name1(const std::string& path) {
    const dos_layout& l = dos.layout();
    uint16_t at = m.rd16(DOS_SEG, l.name1_ptr);
    m.write_asciiz(DOS_SEG, at, path.substr(0, DOS_NAME_SIZE - 1));
    // A kernel that keeps the current drive's entry points it at the drive the name is on.
    if (l.cur_cds && path.size() >= 2 && path[1] == ':' && path[0] >= 'A' && path[0] <= 'Z') {
        m.wr16(DOS_SEG, l.cur_cds, dos.cds(uint8_t(path[0] - 'A')));
        m.wr16(DOS_SEG, uint16_t(l.cur_cds + 2), DOS_SEG);
    }
}

void dos_files::set_name2(const std::string& path) {
    uint16_t at = m.rd16(DOS_SEG, dos.layout().name2_ptr);
    m.write_asciiz(DOS_SEG, at, path.substr(0, DOS_NAME_SIZE - 1));
}

void dos_files::set_cur_sft(uint16_t entry) {
    m.wr16(DOS_SEG, dos.layout().cur_sft, entry);
    m.wr16(DOS_SEG, uint16_t(dos.layout().cur_sft + 2), DOS_SEG);
}

uint16_t dos_files::redirector_on(uint16_t entry, uint8_t fn, regs& r,
                                  std::initializer_list<uint16_t> pushed) {
    set_cur_sft(entry);
    r.es = DOS_SEG;
    r.di = entry;
    return redirector(fn, r, pushed);
}

void dos_files::fail(dos_call& c, uint16_t code, bool network) {
    c.fail(code);
    error_info e = error_details(code, network);
    const dos_layout& l = dos.layout();
    m.wr8(DOS_SEG, l.err_class, e.err_class);
    m.wr8(DOS_SEG, l.err_action, e.action);
    m.wr8(DOS_SEG, l.err_locus, e.locus);
}

// ---- the file table and the handles ----

uint16_t dos_files::jft_size() { return m.rd16(dos.cur_psp(), PSP_JFT_SIZE); }

uint32_t dos_files::jft() { return m.rd32(dos.cur_psp(), PSP_JFT_PTR); }

static uint8_t jft_get(machine& m, uint32_t jft, uint16_t h) {
    return m.rd8(uint16_t(jft >> 16), uint16_t(uint16_t(jft) + h));
}

static void jft_set(machine& m, uint32_t jft, uint16_t h, uint8_t v) {
    m.wr8(uint16_t(jft >> 16), uint16_t(uint16_t(jft) + h), v);
}

uint16_t dos_files::handle_entry(uint16_t handle, uint16_t& entry) {
    if (handle >= jft_size()) return ERR_HANDLE;
    uint8_t index = jft_get(m, jft(), handle);
    if (index >= SFT_COUNT) return ERR_HANDLE;
    entry = dos.sft_entry(index);
    if (m.rd16(DOS_SEG, uint16_t(entry + SF_REFS)) == 0) return ERR_HANDLE;
    return 0;
}

bool dos_files::remote(uint16_t entry) {
    uint16_t info = m.rd16(DOS_SEG, uint16_t(entry + SF_DEVINFO));
    return (info & SF_REMOTE) && !(info & SF_ISDEVICE);
}

bool dos_files::device(uint16_t entry) { return m.rd16(DOS_SEG, uint16_t(entry + SF_DEVINFO)) & SF_ISDEVICE; }

void dos_files::clear_entry(uint16_t entry) {
    for (uint16_t i = 0; i < dos.layout().sft_entry_size; i++) m.wr8(DOS_SEG, uint16_t(entry + i), 0);
}

uint16_t dos_files::free_entry(uint16_t first, uint16_t count) {
    for (uint16_t i = 0; i < count; i++) {
        uint16_t e = uint16_t(first + i * dos.layout().sft_entry_size);
        if (m.rd16(DOS_SEG, uint16_t(e + SF_REFS)) == 0) return e;
    }
    return 0;
}

uint16_t dos_files::open_remote(uint16_t entry, const std::string& path, uint16_t mode, bool create,
                                uint16_t create_word) {
    regs r{};
    return create ? open_remote_with(entry, path, mode, 0x17, create_word, r)
                  : open_remote_with(entry, path, mode, 0x16, 0, r);
}

uint16_t dos_files::open_remote_with(uint16_t entry, const std::string& path, uint16_t mode, uint8_t fn,
                                     uint16_t word, regs& r) {
    clear_entry(entry);
    forget_entry(entry);
    m.wr16(DOS_SEG, uint16_t(entry + SF_MODE), mode);
    m.wr16(DOS_SEG, uint16_t(entry + SF_OWNER), dos.cur_psp());
    m.wr16(DOS_SEG, uint16_t(entry + SF_REFS), SF_REFS_BUSY);
    // Frees the entry also when the call ends by an exception (a critical error answered with Abort).
    struct release {
        machine& m;
        uint16_t entry;
        ~release() {
            if (m.rd16(DOS_SEG, uint16_t(entry + SF_REFS)) == SF_REFS_BUSY)
                m.wr16(DOS_SEG, uint16_t(entry + SF_REFS), 0);
        }
    } guard{m, entry};
    set_name1(path);
    uint16_t code = fn == 0x16 ? redirector_on(entry, fn, r) : redirector_on(entry, fn, r, {word});
    m.wr16(DOS_SEG, uint16_t(entry + SF_REFS), code ? 0 : 1);
    return code;
}

uint16_t dos_files::close_remote(uint16_t entry) {
    regs r{};
    uint16_t code = redirector_on(entry, 0x06, r);
    if (m.rd16(DOS_SEG, uint16_t(entry + SF_REFS)) == 0) forget_entry(entry);
    return code;
}

int dos_files::free_handle() {
    uint32_t t = jft();
    for (uint16_t h = 0; h < jft_size(); h++)
        if (jft_get(m, t, h) == 0xFF) return h;
    return -1;
}

void dos_files::mark_written(uint16_t entry) {
    if (date_set.count(entry)) return;
    uint32_t now = m.dos_now();
    m.wr16(DOS_SEG, uint16_t(entry + SF_TIME), uint16_t(now));
    m.wr16(DOS_SEG, uint16_t(entry + SF_DATE), uint16_t(now >> 16));
}

void dos_files::forget_entry(uint16_t entry) { date_set.erase(entry); }

// ---- the functions ----

void dos_files::install(const std::shared_ptr<dos_files>& self) {
    std::shared_ptr<dos_files> f = self;
    machine& mm = m;
    dos_kernel& d = dos;

    // ---- open 3Dh, create 3Ch, create new 5Bh ----
    auto open_create = [f, &mm, &d](dos_call& c, bool create, bool is_new) {
        std::string text = mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX);
        dos_name q;
        if (qualify(mm, text, wildcards::refused, q) || !q.named) return f->fail(c, ERR_PATH, false);
        if (!f->net_drive(q.drive)) {
            // The local disk: empty, and it takes no files.
            if (create) return f->fail(c, ERR_ACCESS, false);
            return f->fail(c, depth(q) == 1 ? ERR_NOT_FOUND : ERR_PATH, false);
        }
        uint8_t mode = c.al();
        if (!create && (mode & 0x07) > 2) return f->fail(c, ERR_ACCESS_CODE, false);
        int h = f->free_handle();
        uint16_t entry =
            h < 0 ? 0 : f->free_entry(d.sft_entry(FIRST_FILE_INDEX), SFT_COUNT - FIRST_FILE_INDEX);
        if (!entry) return f->fail(c, ERR_TOO_MANY, false);
        // A create opens for reading and writing in compatibility mode.
        uint16_t word = uint16_t((c.r.cx & 0xFF) | (is_new ? 0x0100 : 0));
        if (uint16_t code = f->open_remote(entry, q.path, create ? 0x0002 : mode, create, word))
            return f->fail(c, code, true);
        jft_set(mm, f->jft(), uint16_t(h), uint8_t((entry - d.sft_entry(0)) / d.layout().sft_entry_size));
        c.r.ax = uint16_t(h);
        c.ok();
    };
    d.set_int21(0x3C, [open_create](dos_call& c) { open_create(c, true, false); });
    d.set_int21(0x3D, [open_create](dos_call& c) { open_create(c, false, false); });
    d.set_int21(0x5B, [open_create](dos_call& c) { open_create(c, true, true); });

    // ---- extended open 6Ch (DOS 4.0+): BX mode, CX attribute, DL action, DS:SI the name ----
    // Action: low nibble what to do with a file that exists (0 fail, 1 open, 2 replace), high
    // nibble with one that does not (0 fail, 1 create). CX gives back 1 opened, 2 created, 3
    // replaced. On a network drive the kernel asks the redirector in one call, 112Eh, with the
    // action, attribute and mode in its extended open fields; elsewhere (devices, the local disk)
    // it is the open or create that the action comes down to.
    if (d.layout().ext_action) {
        d.set_int21(0x6C, [f, &mm, &d](dos_call& c) {
            const dos_layout& l = d.layout();
            uint8_t if_exists = c.r.dx & 0x0F, if_absent = (c.r.dx >> 4) & 0x0F;
            if (c.al() != 0 || c.r.dx > 0xFF || if_exists > 2 || if_absent > 1 || (!if_exists && !if_absent))
                return f->fail(c, ERR_FUNCTION, false);
            std::string text = mm.read_asciiz(c.r.ds, c.r.si, PATH_TEXT_MAX);
            dos_name q;
            bool remote = !dos_files::device_name(text) && !qualify(mm, text, wildcards::refused, q) &&
                          q.named && f->net_drive(q.drive);
            if (!remote) {
                regs r{};
                r.ds = c.r.ds;
                r.dx = c.r.si;
                r.cx = c.r.cx;
                uint16_t result = 2;
                bool failed;
                if (!if_exists) {
                    r.ax = 0x5B00;
                    failed = f->call_int21(c, r);
                } else {
                    r.ax = uint16_t(0x3D00 | (c.r.bx & 0xFF));
                    failed = f->call_int21(c, r);
                    result = 1;
                    if (failed && r.ax == ERR_NOT_FOUND && if_absent) {
                        r.ax = 0x3C00;
                        r.cx = c.r.cx;
                        r.dx = c.r.si;
                        failed = f->call_int21(c, r);
                        result = 2;
                    }
                }
                if (failed) return f->fail(c, r.ax, false);
                c.r.ax = r.ax;
                c.r.cx = result;
                return c.ok();
            }
            if ((c.r.bx & 0x07) > 2) return f->fail(c, ERR_ACCESS_CODE, false);
            int h = f->free_handle();
            uint16_t entry =
                h < 0 ? 0 : f->free_entry(d.sft_entry(FIRST_FILE_INDEX), SFT_COUNT - FIRST_FILE_INDEX);
            if (!entry) return f->fail(c, ERR_TOO_MANY, false);
            mm.wr16(DOS_SEG, l.ext_action, c.r.dx);
            mm.wr16(DOS_SEG, l.ext_attr, c.r.cx);
            mm.wr16(DOS_SEG, l.ext_mode, c.r.bx);
            regs r{};
            if (uint16_t code = f->open_remote_with(entry, q.path, uint16_t(c.r.bx & 0xFF), 0x2E,
                                                    uint16_t(c.r.cx & 0xFF), r))
                return f->fail(c, code, true);
            jft_set(mm, f->jft(), uint16_t(h), uint8_t((entry - d.sft_entry(0)) / l.sft_entry_size));
            c.r.ax = uint16_t(h);
            c.r.cx = r.cx;
            c.ok();
        });
    }

    // ---- close 3Eh ----
    d.set_int21(0x3E, [f, &mm](dos_call& c) {
        uint16_t entry;
        if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        uint16_t code = f->remote(entry) ? f->close_remote(entry) : 0;
        jft_set(mm, f->jft(), c.r.bx, 0xFF);
        if (code) return f->fail(c, code, true);
        c.ok();
    });

    // ---- read 3Fh, write 40h ----
    d.set_int21(0x3F, [f, &mm, &d](dos_call& c) {
        uint16_t entry;
        if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        if (!f->remote(entry)) {
            // The console: one line from the keyboard, echoed, with its CR LF.
            std::string line;
            if (f->console(entry)) {
                for (;;) {
                    uint8_t ch = uint8_t(mm.key_read());
                    if (ch == '\r') break;
                    if (ch == 8) {
                        if (!line.empty()) {
                            line.pop_back();
                            for (char b : {char(8), char(32), char(8)}) mm.console_out(uint8_t(b));
                        }
                        continue;
                    }
                    line += char(ch);
                    mm.console_out(ch);
                }
                mm.console_out('\r');
                mm.console_out('\n');
                line += "\r\n";
            }
            uint16_t n = uint16_t(std::min<size_t>(line.size(), c.r.cx));
            mm.write(c.r.ds, c.r.dx, line.data(), n);
            c.r.ax = n;
            return c.ok();
        }
        dta_scope dta(d, c.r.ds, c.r.dx);
        regs r{};
        r.cx = c.r.cx;
        if (uint16_t code = f->redirector_on(entry, 0x08, r)) return f->fail(c, code, true);
        c.r.ax = r.cx;
        c.ok();
    });
    d.set_int21(0x40, [f, &mm, &d](dos_call& c) {
        uint16_t entry;
        if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        if (!f->remote(entry)) {
            if (f->console(entry))
                for (uint16_t i = 0; i < c.r.cx; i++) mm.console_out(mm.rd8(c.r.ds, uint16_t(c.r.dx + i)));
            c.r.ax = c.r.cx; // AUX and PRN take everything
            return c.ok();
        }
        dta_scope dta(d, c.r.ds, c.r.dx);
        regs r{};
        r.cx = c.r.cx;
        if (uint16_t code = f->redirector_on(entry, 0x09, r)) return f->fail(c, code, true);
        if (r.cx) f->mark_written(entry);
        c.r.ax = r.cx;
        c.ok();
    });

    // ---- lseek 42h: DOS moves sf_posn itself, except from the end of a redirector's file ----
    d.set_int21(0x42, [f, &mm](dos_call& c) {
        if (c.al() > 2) return f->fail(c, ERR_FUNCTION, false);
        uint16_t entry;
        if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        uint32_t posn = 0;
        if (f->remote(entry)) {
            uint32_t offset = uint32_t(c.r.cx) << 16 | c.r.dx;
            uint16_t at = uint16_t(entry + SF_POSN);
            if (c.al() == 2) {
                regs r{};
                r.cx = c.r.cx;
                r.dx = c.r.dx;
                if (uint16_t code = f->redirector_on(entry, 0x21, r)) return f->fail(c, code, true);
            } else {
                mm.wr32(DOS_SEG, at, c.al() == 0 ? offset : mm.rd32(DOS_SEG, at) + offset);
            }
            posn = mm.rd32(DOS_SEG, at);
        }
        c.r.ax = uint16_t(posn);
        c.r.dx = uint16_t(posn >> 16);
        c.ok();
    });

    // ---- duplicate handle 45h ----
    d.set_int21(0x45, [f, &mm](dos_call& c) {
        uint16_t entry;
        if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        int h = f->free_handle();
        if (h < 0) return f->fail(c, ERR_TOO_MANY, false);
        uint32_t t = f->jft();
        jft_set(mm, t, uint16_t(h), jft_get(mm, t, c.r.bx));
        if (f->remote(entry) || f->device(entry))
            mm.wr16(DOS_SEG, uint16_t(entry + SF_REFS),
                    uint16_t(mm.rd16(DOS_SEG, uint16_t(entry + SF_REFS)) + 1));
        c.r.ax = uint16_t(h);
        c.ok();
    });

    // ---- file date and time 5700h / 5701h ----
    d.set_int21(0x57, [f, &mm](dos_call& c) {
        if (c.al() > 1) return f->fail(c, ERR_FUNCTION, false);
        uint16_t entry;
        if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        if (c.al() == 0) {
            c.r.cx = mm.rd16(DOS_SEG, uint16_t(entry + SF_TIME));
            c.r.dx = mm.rd16(DOS_SEG, uint16_t(entry + SF_DATE));
            return c.ok();
        }
        mm.wr16(DOS_SEG, uint16_t(entry + SF_TIME), c.r.cx);
        mm.wr16(DOS_SEG, uint16_t(entry + SF_DATE), c.r.dx);
        f->date_set.insert(entry);
        // As MS-DOS 4.00 and FreeDOS do (measured): the date is the program's now, not one to be
        // set at the close (bit 14), and the file counts as written (bit 6 clear), so that a
        // redirector's close sends the date and time.
        if (f->remote(entry))
            mm.wr16(DOS_SEG, uint16_t(entry + SF_DEVINFO),
                    uint16_t((mm.rd16(DOS_SEG, uint16_t(entry + SF_DEVINFO)) | SF_UNWRITTEN) & ~0x0040));
        c.ok();
    });

    // ---- lock and unlock 5Ch: the low word of the length goes on the stack, ES:DI is the entry ----
    d.set_int21(0x5C, [f](dos_call& c) {
        if (c.al() > 1) return f->fail(c, ERR_FUNCTION, false);
        uint16_t entry;
        if (uint16_t e = f->handle_entry(c.r.bx, entry)) return f->fail(c, e, false);
        if (!f->remote(entry)) return f->fail(c, ERR_FUNCTION, false);
        regs r{};
        if (f->dos.layout().major >= 4) {
            // DOS 4.0's one call for both: BL 0 locks, 1 unlocks; DS:DX at the region's offset
            // and length, one region (CX), as MS-DOS 4.00 and FreeDOS send it (measured).
            if (!f->lock_region) f->lock_region = f->dos.kernel_alloc(8);
            f->m.wr16(DOS_SEG, f->lock_region, c.r.dx);
            f->m.wr16(DOS_SEG, uint16_t(f->lock_region + 2), c.r.cx);
            f->m.wr16(DOS_SEG, uint16_t(f->lock_region + 4), c.r.di);
            f->m.wr16(DOS_SEG, uint16_t(f->lock_region + 6), c.r.si);
            r.bx = c.al();
            r.cx = 1;
            r.dx = f->lock_region;
            if (uint16_t code = f->redirector_on(entry, 0x0A, r)) return f->fail(c, code, true);
            return c.ok();
        }
        r.cx = c.r.cx;
        r.dx = c.r.dx;
        r.si = c.r.si;
        if (uint16_t code = f->redirector_on(entry, c.al() == 0 ? 0x0A : 0x0B, r, {c.r.di}))
            return f->fail(c, code, true);
        c.ok();
    });

    // ---- find first 4Eh and next 4Fh ----
    // During the call the transfer address is DOS's own find area; the result goes into the
    // program's DTA in the documented layout, with the search block in its first 21 bytes.
    auto find_call = [f, &mm, &d](dos_call& c, uint8_t fn) {
        uint32_t program_dta = d.dta();
        uint16_t seg = uint16_t(program_dta >> 16), off = uint16_t(program_dta);
        uint16_t code;
        {
            dta_scope dta(d, DOS_SEG, d.layout().find_area);
            regs r{};
            code = f->redirector(fn, r);
        }
        if (code) return f->fail(c, code, true);
        uint8_t area[FIND_AREA_SIZE];
        for (uint16_t i = 0; i < FIND_AREA_SIZE; i++)
            area[i] = mm.rd8(DOS_SEG, uint16_t(d.layout().find_area + i));
        mm.write(seg, off, area, SRCH_BLOCK_SIZE);
        mm.wr8(seg, uint16_t(off + DTA_ATTR), area[FIND_ATTR]);
        mm.write(seg, uint16_t(off + DTA_TIME), area + FIND_TIME, 2);
        mm.write(seg, uint16_t(off + DTA_DATE), area + FIND_DATE, 2);
        mm.write(seg, uint16_t(off + DTA_SIZE), area + FIND_SIZE, 4);
        std::string name = unpack_83(area + FIND_NAME).substr(0, 12);
        name.resize(13, '\0');
        mm.write(seg, uint16_t(off + DTA_NAME), name.data(), 13);
        c.ok();
    };
    int21_fn old_find_first = d.int21(0x4E);
    d.set_int21(0x4E, [f, &mm, &d, find_call, old_find_first](dos_call& c) {
        std::string text = mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX);
        if (!f->net_drive(drive_of(d, text))) return old_find_first(c);
        dos_name q;
        if (qualify(mm, text, wildcards::allowed, q) || !q.named) return f->fail(c, ERR_PATH, true);
        f->set_name1(q.path);
        mm.wr8(DOS_SEG, d.layout().srch_attr, uint8_t(c.r.cx));
        find_call(c, 0x1B);
    });
    int21_fn old_find_next = d.int21(0x4F);
    d.set_int21(0x4F, [&mm, &d, find_call, old_find_next](dos_call& c) {
        uint32_t dta = d.dta();
        uint16_t seg = uint16_t(dta >> 16), off = uint16_t(dta);
        if (!(mm.rd8(seg, off) & SRCH_REMOTE)) return old_find_next(c);
        for (uint16_t i = 0; i < SRCH_BLOCK_SIZE; i++)
            mm.wr8(DOS_SEG, uint16_t(d.layout().find_area + i), mm.rd8(seg, uint16_t(off + i)));
        find_call(c, 0x1C);
    });

    // ---- directories: mkdir 39h, rmdir 3Ah, chdir 3Bh ----
    d.set_int21(0x39, [f, &mm](dos_call& c) {
        dos_name q;
        if (qualify(mm, mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX), wildcards::refused, q))
            return f->fail(c, ERR_PATH, false);
        if (!f->net_drive(q.drive) || q.root()) return f->fail(c, ERR_ACCESS, false);
        f->set_name1(q.path);
        regs r{};
        if (uint16_t code = f->redirector(0x03, r)) return f->fail(c, code, true);
        c.ok();
    });
    d.set_int21(0x3A, [f, &mm, &d](dos_call& c) {
        dos_name q;
        if (qualify(mm, mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX), wildcards::refused, q))
            return f->fail(c, ERR_PATH, false);
        if (!f->net_drive(q.drive)) return f->fail(c, ERR_PATH, false);
        // A drive's current directory cannot go, nor can its root.
        if (q.path == mm.read_asciiz(DOS_SEG, uint16_t(d.cds(q.drive) + CDS_PATH), 67))
            return f->fail(c, ERR_CURRENT_DIR, false);
        if (q.root()) return f->fail(c, ERR_ACCESS, false);
        f->set_name1(q.path);
        regs r{};
        if (uint16_t code = f->redirector(0x01, r)) return f->fail(c, code, true);
        c.ok();
    });
    int21_fn old_chdir = d.int21(0x3B);
    d.set_int21(0x3B, [f, &mm, &d, old_chdir](dos_call& c) {
        std::string text = mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX);
        if (!f->net_drive(drive_of(d, text))) return old_chdir(c);
        dos_name q;
        if (qualify(mm, text, wildcards::refused, q)) return f->fail(c, ERR_PATH, true);
        f->set_name1(q.path);
        regs r{};
        if (uint16_t code = f->redirector(0x05, r)) return f->fail(c, code, true);
        mm.write_asciiz(DOS_SEG, uint16_t(d.cds(q.drive) + CDS_PATH), q.path);
        c.ok();
    });

    // ---- delete 41h and rename 56h, wildcards in the last component allowed ----
    d.set_int21(0x41, [f, &mm](dos_call& c) {
        dos_name q;
        if (qualify(mm, mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX), wildcards::allowed, q) || !q.named)
            return f->fail(c, ERR_PATH, false);
        if (!f->net_drive(q.drive)) return f->fail(c, depth(q) == 1 ? ERR_NOT_FOUND : ERR_PATH, false);
        f->set_name1(q.path);
        regs r{};
        if (uint16_t code = f->redirector(0x13, r)) return f->fail(c, code, true);
        c.ok();
    });
    d.set_int21(0x56, [f, &mm](dos_call& c) {
        dos_name from, to;
        if (qualify(mm, mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX), wildcards::allowed, from) ||
            !from.named ||
            qualify(mm, mm.read_asciiz(c.r.es, c.r.di, PATH_TEXT_MAX), wildcards::allowed, to) || !to.named)
            return f->fail(c, ERR_PATH, false);
        if (from.drive != to.drive) return f->fail(c, ERR_NOT_SAME_DEVICE, false);
        if (!f->net_drive(from.drive)) return f->fail(c, depth(from) == 1 ? ERR_NOT_FOUND : ERR_PATH, false);
        f->set_name1(from.path);
        f->set_name2(to.path);
        regs r{};
        if (uint16_t code = f->redirector(0x11, r)) return f->fail(c, code, true);
        c.ok();
    });

    // ---- get and set attributes 4300h / 4301h ----
    d.set_int21(0x43, [f, &mm](dos_call& c) {
        if (c.al() > 1) return f->fail(c, ERR_FUNCTION, false);
        dos_name q;
        if (qualify(mm, mm.read_asciiz(c.r.ds, c.r.dx, PATH_TEXT_MAX), wildcards::refused, q))
            return f->fail(c, ERR_PATH, false);
        if (!f->net_drive(q.drive)) {
            if (q.root() && c.al() == 0) {
                c.r.ax = c.r.cx = 0x10;
                return c.ok();
            }
            return f->fail(c, q.root() ? ERR_ACCESS : depth(q) == 1 ? ERR_NOT_FOUND : ERR_PATH, false);
        }
        f->set_name1(q.path);
        regs r{};
        if (c.al() == 0) {
            if (uint16_t code = f->redirector(0x0F, r)) return f->fail(c, code, true);
            c.r.ax = c.r.cx = uint16_t(r.ax & 0xFF);
        } else {
            if (uint16_t code = f->redirector(0x0D, r, {c.r.cx})) return f->fail(c, code, true);
        }
        c.ok();
    });

    // ---- disk free 36h: ES:DI the drive table entry; AX = FFFFh for an invalid drive ----
    d.set_int21(0x36, [f, &d](dos_call& c) {
        uint8_t dl = uint8_t(c.r.dx);
        uint8_t drive = dl ? uint8_t(dl - 1) : d.default_drive();
        if (!(d.drive_flags(drive) & CDS_INUSE)) {
            c.r.ax = 0xFFFF;
            return;
        }
        if (!f->net_drive(drive)) {
            c.r.ax = LOCAL_SPC;
            c.r.bx = LOCAL_CLUSTERS;
            c.r.cx = LOCAL_BPS;
            c.r.dx = LOCAL_CLUSTERS;
            return;
        }
        regs r{};
        r.es = DOS_SEG;
        r.di = d.cds(drive);
        if (f->redirector(0x0C, r)) {
            c.r.ax = 0xFFFF;
            return;
        }
        // The redirector gives the media byte in AH and the total before the free clusters.
        c.r.ax = uint16_t(r.ax & 0xFF);
        c.r.bx = r.dx;
        c.r.cx = r.cx;
        c.r.dx = r.bx;
    });

    // ---- extended error 59h, from the kernel's error fields ----
    d.set_int21(0x59, [&mm, &d](dos_call& c) {
        const dos_layout& l = d.layout();
        c.r.ax = mm.rd16(DOS_SEG, l.err_code);
        c.r.bx = uint16_t(mm.rd8(DOS_SEG, l.err_class) << 8 | mm.rd8(DOS_SEG, l.err_action));
        c.r.cx = uint16_t((mm.rd8(DOS_SEG, l.err_locus) << 8) | (c.r.cx & 0xFF));
        c.ok();
    });

    // ---- truename 60h: DS:SI qualified into ES:DI ----
    d.set_int21(0x60, [f, &mm](dos_call& c) {
        dos_name q;
        if (uint16_t code = qualify(mm, mm.read_asciiz(c.r.ds, c.r.si, PATH_TEXT_MAX), wildcards::allowed, q))
            return f->fail(c, code, false);
        mm.write_asciiz(c.r.es, c.r.di, q.path);
        c.ok();
    });

    // ---- the end of a process: its redirector files closed, then 111Dh ----
    d.on_process_end([f, &mm](uint16_t psp, bool resident) {
        if (resident) return;
        uint32_t t = f->jft();
        for (uint16_t h = 0; h < f->jft_size(); h++) {
            uint8_t index = jft_get(mm, t, h);
            if (index == 0xFF || index >= SFT_COUNT) continue;
            uint16_t entry = f->dos.sft_entry(index);
            uint16_t refs = mm.rd16(DOS_SEG, uint16_t(entry + SF_REFS));
            if (f->remote(entry) && refs) f->close_remote(entry);
            // A device the program opened; the three standard entries are never given back.
            else if (f->device(entry) && index >= FIRST_FILE_INDEX && refs)
                mm.wr16(DOS_SEG, uint16_t(entry + SF_REFS), uint16_t(refs - 1));
            jft_set(mm, t, h, 0xFF);
        }
        regs r{};
        f->redirector(0x1D, r);
        f->fcb_process_end(psp);
    });

    self->install_fcb(self);
    self->install_devices(self);
    self->install_names(self);
    self->install_misc(self);
}

void dos_files_install(machine& m, dos_kernel& dos) {
    // The functions share their state, which lives as long as the functions do.
    auto state = std::make_shared<dos_files>(m, dos);
    state->install(state);
}

} // namespace vpc
