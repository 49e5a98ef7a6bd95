// Booting: the boot sector to 0000:7C00 as INT 19h loads it, and the run of a booted PC, which
// types the command lines whenever the guest waits for a key.
#include <filesystem>

#include "vpc/bios/pc_bios.h"
#include "vpc/impl.h"

namespace vpc {

std::string config::default_floppy_b(const std::string& dos_dir) {
    std::error_code ec;
    std::filesystem::path img = std::filesystem::path(dos_dir).parent_path() / "hostbridge.img";
    return std::filesystem::is_regular_file(img, ec) ? img.lexically_normal().string() : "";
}

// From A: when it holds a disk, otherwise from the hard disk, whose master boot record must end
// in the signature 55AAh; DL names the drive booted from.
void boot_load(machine::impl& p, regs& r) {
    bios::drives& d = p.boot->drives;
    bios::disk_image* disk = d.floppy[0] ? d.floppy[0].get() : d.hard.get();
    if (!disk) throw failure("no disk to boot from");
    uint8_t sector[bios::SECTOR];
    disk->read(0, 1, sector);
    if (!disk->floppy() && (sector[510] != 0x55 || sector[511] != 0xAA))
        throw failure("the hard disk image " + disk->path() + " has no boot record (no 55AAh at its end)");
    p.m.write(0, 0x7C00, sector, sizeof sector);
    p.m.code_changed(0, 0x7C00, sizeof sector);
    r = regs{};
    r.ip = 0x7C00;
    r.sp = 0x7C00;
    r.dx = disk->floppy() ? 0x00 : 0x80;
    r.flags = FLAG_IF;
}

int machine::boot(std::function<bool(std::string& line)> next_line) {
    impl& p = *p_;
    if (!p.boot) throw failure("this virtual PC runs its DOS model and boots no disk");
    if (p.boot->started) throw failure("this virtual PC has booted already");
    p.boot->started = true;
    p.boot->next_line = std::move(next_line);
    regs r{};
    boot_load(p, r);
    p.write_regs(r);
    p.start_budget();
    try {
        for (;;) {
            p.step();
            watch_boot_scan(p);
        }
    } catch (const boot_finished&) {
        return 0;
    }
}

namespace {

// Runs the booted guest until it waits for a command line (key_wanted).
void run_to_wait(machine::impl& p) {
    boot_pc& b = *p.boot;
    b.waiting = false;
    p.start_budget();
    while (!b.waiting) {
        p.step();
        watch_boot_scan(p);
    }
}

} // namespace

// run_line on a booted PC: the line typed at the guest's prompt as a person types it.
int boot_run_line(machine& m, const std::string& line) {
    machine::impl& p = m.internals();
    boot_pc& b = *p.boot;
    if (b.started && !b.line_mode) throw failure("this virtual PC was booted with machine::boot");
    b.line_mode = true;
    if (!b.started) {
        regs r{};
        boot_load(p, r);
        p.write_regs(r);
        b.keys_pending = false; // config::keys answer what the first line's programs ask
        run_to_wait(p);
        b.started = true;
        if (!line_wait(p))
            throw failure("the booted DOS waits for a key, not at its prompt: \"" + cursor_text(p) + "\"");
        m.queue_keys(p.cfg.keys);
    }
    // The line goes before keys queued already: those answer what the line's programs ask.
    std::string typed = line + "\r";
    for (auto c = typed.rbegin(); c != typed.rend(); ++c) {
        size_t before = p.keys.size();
        m.queue_keys(std::string(1, *c));
        if (p.keys.size() == before + 1) {
            uint16_t k = p.keys.back();
            p.keys.pop_back();
            p.keys.push_front(k);
        }
    }
    b.exit_code = 0;
    b.wait.key_seen();
    run_to_wait(p);
    p.status = b.exit_code;
    return b.exit_code;
}

} // namespace vpc
