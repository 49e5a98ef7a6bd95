// Programs: the .COM and .EXE loader, the run of a program as a child of the current process, and
// INT 21h AH=4Bh (load and execute). A program file on a DOS drive is read through DOS's own
// handle functions, so that a network drive's file comes through the redirector.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr size_t COM_MAX = 0xFF00; // a .COM image fits its segment above the PSP
constexpr uint16_t READ_CHUNK = 0x8000;
constexpr uint16_t PATH_AT = SHELL_BUF, DATA_AT = SHELL_BUF + 0x100;

uint16_t w(const std::vector<uint8_t>& b, size_t at) {
    return at + 1 < b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0;
}

bool is_exe(const std::vector<uint8_t>& image) {
    return image.size() >= 2 &&
           ((image[0] == 'M' && image[1] == 'Z') || (image[0] == 'Z' && image[1] == 'M'));
}

// Where an .EXE's load module lies in its file: after the header, up to the size the header
// gives (or the file's end); false for a header that does not fit.
bool exe_module(const std::vector<uint8_t>& image, uint32_t& header, uint32_t& bytes) {
    uint32_t pages = w(image, 4), last = w(image, 2);
    header = uint32_t(w(image, 8)) * 16;
    uint32_t file = pages * 512 - (last ? 512 - (last & 511) : 0);
    if (image.size() < 0x1C || pages == 0 || header > file || header > image.size()) return false;
    bytes = std::min<uint32_t>(file, uint32_t(image.size())) - header;
    return true;
}

// The load module at seg:0000; of an .EXE, each relocation's word raised by `factor`.
void place_module(machine& m, const std::vector<uint8_t>& image, uint32_t header, uint32_t bytes,
                  uint16_t seg, uint16_t factor) {
    m.code_changed(seg, 0, bytes);
    for (uint32_t i = 0; i < bytes; i++) m.wr8(uint16_t(seg + (i >> 4)), uint16_t(i & 15), image[header + i]);
    if (!is_exe(image)) return;
    uint16_t relocs = w(image, 6), table = w(image, 0x18);
    for (uint32_t i = 0; i < relocs; i++) {
        size_t at = table + 4 * i;
        if (at + 4 > image.size()) break;
        uint16_t s = uint16_t(seg + w(image, at + 2)), off = w(image, at);
        m.wr16(s, off, uint16_t(m.rd16(s, off) + factor));
    }
}

} // namespace

// Reads a whole file through DOS (3Dh, 3Fh, 3Eh on the machine's own stack), as the loader
// reads a program: 0 or the DOS error code of the open.
uint16_t read_dos_file(machine& m, const std::string& path, std::vector<uint8_t>& out) {
    m.write_asciiz(SHELL_PSP, PATH_AT, path.substr(0, 127));
    regs r{};
    r.ax = 0x3D00;
    r.ds = SHELL_PSP;
    r.dx = PATH_AT;
    r.flags = FLAG_IF;
    m.interrupt(0x21, r);
    if (r.flags & FLAG_CF) return r.ax;
    uint16_t handle = r.ax;
    uint16_t code = 0;
    for (;;) {
        regs q{};
        q.ax = 0x3F00;
        q.bx = handle;
        q.cx = READ_CHUNK;
        q.ds = SHELL_PSP;
        q.dx = DATA_AT;
        q.flags = FLAG_IF;
        m.interrupt(0x21, q);
        if (q.flags & FLAG_CF) {
            code = q.ax;
            break;
        }
        const uint8_t* at = m.mem() + machine::linear(SHELL_PSP, DATA_AT);
        out.insert(out.end(), at, at + q.ax);
        if (q.ax < READ_CHUNK || out.size() > 0xA0000) break;
    }
    regs c{};
    c.ax = 0x3E00;
    c.bx = handle;
    c.flags = FLAG_IF;
    m.interrupt(0x21, c);
    return code;
}

uint16_t load_program(machine& m, const std::vector<uint8_t>& image, const std::string& dos_path,
                      const std::string& tail, uint16_t env_from, dos_kernel::loaded& proc, regs& start) {
    dos_kernel& dos = m.dos();
    start = regs{};
    start.flags = FLAG_IF;
    if (!is_exe(image)) {
        if (image.size() > COM_MAX) return ERR_NO_MEMORY;
        uint16_t need = uint16_t(0x10 + (image.size() + 2 + 15) / 16);
        if (uint16_t code = dos.new_process(dos_path, tail, need, 0xFFFF, env_from, proc)) return code;
        uint16_t psp = proc.psp;
        m.write(psp, 0x100, image.data(), image.size());
        m.code_changed(psp, 0x100, uint32_t(image.size()));
        // The stack at the top of the segment, or of the block when that is smaller; a near RET
        // leads to the INT 20h at PSP:0000.
        uint16_t sp = proc.paras >= 0x1000 ? 0xFFFE : uint16_t(proc.paras * 16 - 2);
        m.wr16(psp, sp, 0);
        start.cs = start.ds = start.es = start.ss = psp;
        start.ip = 0x100;
        start.sp = sp;
        start.ax = proc.fcb_ax;
        start.cx = 0x00FF;
        start.dx = psp;
        start.si = 0x100;
        start.di = sp;
        return 0;
    }
    // The header: bytes in the last page, pages, relocations, header paragraphs, minimum and
    // maximum extra paragraphs, SS, SP, checksum, IP, CS, the relocation table's offset.
    uint32_t header = 0, bytes = 0;
    if (!exe_module(image, header, bytes)) return ERR_BAD_FORMAT;
    uint32_t image_paras = (bytes + 15) / 16;
    uint16_t min_extra = w(image, 0x0A), max_extra = w(image, 0x0C);
    uint32_t need = image_paras + 0x10 + min_extra;
    if (need > 0xFFFF) return ERR_NO_MEMORY;
    uint32_t want = std::min<uint32_t>(image_paras + 0x10 + max_extra, 0xFFFF);
    bool high = min_extra == 0 && max_extra == 0; // loaded at the top of its block
    if (uint16_t code =
            dos.new_process(dos_path, tail, uint16_t(need), high ? 0xFFFF : uint16_t(want), env_from, proc))
        return code;
    uint16_t psp = proc.psp;
    uint16_t load = high ? uint16_t(psp + proc.paras - image_paras) : uint16_t(psp + 0x10);
    place_module(m, image, header, bytes, load, load);
    start.cs = uint16_t(w(image, 0x16) + load);
    start.ip = w(image, 0x14);
    start.ss = uint16_t(w(image, 0x0E) + load);
    start.sp = w(image, 0x10);
    start.ds = start.es = psp;
    start.ax = proc.fcb_ax;
    start.dx = psp;
    return 0;
}

program_exit run_process(machine& m, const dos_kernel::loaded& proc, const regs& start) {
    machine::impl& p = m.internals();
    cpu_state saved = p.save();
    bool top = !p.program_running;
    struct running {
        machine::impl& p;
        cpu_state saved;
        bool top;
        size_t watched_calls;
        ~running() {
            if (top) p.program_running = false;
            p.restore(saved);
            watch_unwind(p, watched_calls);
        }
    } guard{p, saved, top, p.watch.calls.size()};
    if (top) {
        p.program_running = true;
        p.start_budget();
    }
    p.write_regs(start);
    watch_program_start(p, proc.psp);
    program_exit how{0, false, 0, 0};
    try {
        p.run_program();
    } catch (const program_exit& e) {
        how = e;
    } catch (...) {
        watch_program_end(p, proc.psp, nullptr);
        p.dos->end_process(proc.psp, how, false);
        throw;
    }
    watch_program_end(p, proc.psp, &how);
    p.dos->end_process(proc.psp, how);
    return how;
}

void dos_exec_install(machine& m, dos_kernel& dos) {
    // 4B00h: DS:DX the program, ES:BX the parameter block (environment segment, command tail,
    // two FCBs). The child gets the parent's handles and runs to its end inside the call.
    dos.set_int21(0x4B, [&m, &dos](dos_call& c) {
        if (c.al() != 0x00 && c.al() != 0x03) return c.fail(ERR_FUNCTION);
        dos_name q;
        std::string text = m.read_asciiz(c.r.ds, c.r.dx, 128);
        if (uint16_t code = qualify(m, text, wildcards::refused, q)) return c.fail(code);
        if (!q.named) return c.fail(ERR_NOT_FOUND);
        std::vector<uint8_t> image;
        if (uint16_t code = read_dos_file(m, q.path, image)) return c.fail(code);
        if (c.al() == 0x03) {
            // An overlay: the load module at the block's segment, relocated by its factor; no
            // process, nothing run.
            uint16_t seg = m.rd16(c.r.es, c.r.bx), factor = m.rd16(c.r.es, uint16_t(c.r.bx + 2));
            uint32_t header = 0, bytes = uint32_t(image.size());
            if (is_exe(image) && !exe_module(image, header, bytes)) return c.fail(ERR_BAD_FORMAT);
            place_module(m, image, header, bytes, seg, factor);
            return c.ok();
        }
        uint16_t env = m.rd16(c.r.es, c.r.bx);
        uint32_t tail_at = m.rd32(c.r.es, uint16_t(c.r.bx + 2));
        uint16_t tseg = uint16_t(tail_at >> 16), toff = uint16_t(tail_at);
        uint8_t len = std::min<uint8_t>(m.rd8(tseg, toff), 126);
        std::string tail;
        for (uint16_t i = 0; i < len; i++) tail += char(m.rd8(tseg, uint16_t(toff + 1 + i)));
        uint16_t parent = dos.cur_psp();
        dos_kernel::loaded proc{};
        regs start{};
        if (uint16_t code = load_program(m, image, q.path, tail, env, proc, start)) return c.fail(code);
        // The FCBs come from the caller, and with them the drive checks in AL and AH.
        start.ax = 0;
        for (int k = 0; k < 2; k++) {
            uint32_t f = m.rd32(c.r.es, uint16_t(c.r.bx + 6 + 4 * k));
            uint16_t to = k ? PSP_FCB2 : PSP_FCB1;
            for (uint16_t i = 0; i < 16; i++)
                m.wr8(proc.psp, uint16_t(to + i), m.rd8(uint16_t(f >> 16), uint16_t(uint16_t(f) + i)));
            uint8_t drive = m.rd8(proc.psp, to);
            if (drive && !(dos.drive_flags(uint8_t(drive - 1)) & CDS_INUSE))
                start.ax = uint16_t(start.ax | (k ? 0xFF00 : 0xFF));
        }
        // The parent's stack, as DOS keeps it in the parent's PSP during the child's run.
        m.wr16(parent, PSP_STACK, c.r.sp);
        m.wr16(parent, uint16_t(PSP_STACK + 2), c.r.ss);
        run_process(m, proc, start);
        c.ok();
    });
}

} // namespace vpc
