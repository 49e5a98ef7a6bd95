// Program loading: .COM images from the host into a new process, and the built programs by name.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr size_t COM_MAX = 0xFF00;                     // a .COM image fits its segment above the PSP

}  // namespace

int machine::exec(const std::string& host_path, const std::string& tail, const std::string& dos_path) {
    std::ifstream in(host_path, std::ios::binary);
    if (!in) throw failure("cannot read the program " + host_path);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string path = dos_path;
    if (path.empty()) path = "C:\\" + upper(std::filesystem::path(host_path).filename().string());
    return exec_image(image, path, tail);
}

int machine::exec_image(const std::vector<uint8_t>& image, const std::string& dos_path, const std::string& tail) {
    impl& p = *p_;
    if (p.program_running) throw failure("a program is already running");
    if (image.size() > COM_MAX) throw failure("the program " + dos_path + " is too large for a .COM file");
    // A .COM file gets 64 KiB from its PSP on.
    dos_kernel::loaded proc = p.dos->create_process(dos_path, tail, 0x1000);
    write(proc.psp, 0x100, image.data(), image.size());
    code_changed(proc.psp, 0x100, uint32_t(image.size()));
    wr16(proc.psp, 0xFFFE, 0);                         // a near RET leads to INT 20h at PSP:0000
    regs r{};
    r.cs = r.ds = r.es = r.ss = proc.psp;
    r.ip = 0x100;
    r.sp = 0xFFFE;
    r.cx = 0x00FF;
    r.dx = proc.psp;
    r.si = 0x100;
    r.di = 0xFFFE;
    r.flags = FLAG_IF;
    cpu_state rest = p.save();
    p.write_regs(r);
    program_exit how{0, false, 0, 0};
    struct running {
        impl& p;
        cpu_state rest;
        size_t watched_calls;
        ~running() {
            p.program_running = false;
            p.restore(rest);
            watch_unwind(p, watched_calls);
        }
    } guard{p, rest, p.watch.calls.size()};
    p.program_running = true;
    p.start_budget();
    watch_program_start(p, proc.psp);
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
    return how.code;
}

int machine::run_program(const std::string& name, const std::string& tail) {
    const config& c = p_->cfg;
    std::string n = upper(name);
    if (n != "BRIDGE" && n != "HOSTDISK" && n != "ANNEX") throw failure("no built program named " + name);
    std::string dos_path = "C:\\" + n + ".COM";
    if (c.native) {
        std::string module = n == "BRIDGE" ? "bridge.so" : "hostdisk.so";
        return exec_native(c.native_dir + "/" + module, dos_path, tail);
    }
    // The real BRIDGE is watched from its first instruction on (see machine::watched).
    struct watch_next {
        bool& flag;
        ~watch_next() { flag = false; }
    } next{p_->watch.install_next};
    next.flag = n == "BRIDGE" && c.watch != watch_mode::off;
    return exec(c.dos_dir + "/" + n + ".COM", tail, dos_path);
}

}  // namespace vpc
