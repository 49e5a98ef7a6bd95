// Program loading: .COM images from the host into a new process, and the built programs by name.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr size_t COM_MAX = 0xFF00;                     // a .COM image fits its segment above the PSP

}  // namespace

int machine::exec(const std::string& host_path, const std::string& tail, const std::string& dos_path) {
    p_->exec_path = host_path;
    std::ifstream in(host_path, std::ios::binary);
    if (!in) throw failure("cannot read the program " + host_path);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string path = dos_path;
    if (path.empty()) path = "C:\\" + upper(std::filesystem::path(host_path).filename().string());
    return exec_image(image, path, tail);
}

int machine::exec_image(const std::vector<uint8_t>& image, const std::string& dos_path, const std::string& tail) {
    impl& p = *p_;
    std::string host_path = std::move(p.exec_path);     // set by exec, for this image only
    p.exec_path.clear();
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
    if (how.resident) p.note_resident(host_path, proc.psp);
    return how.code;
}

// With VPC_STACK_LOG=FILE, a resident program whose linker map beside its .COM names an own
// stack in `.data.first` (BRIDGE.COM's own_stack, filled with 55h) has that stack's high-water
// mark appended to FILE when the machine goes, with the test the process runs: the benchmarks
// take the deepest use over a whole test suite from it.
void machine::impl::note_resident(const std::string& host_path, uint16_t psp) {
    if (!std::getenv("VPC_STACK_LOG") || host_path.size() < 4) return;
    std::ifstream map(host_path.substr(0, host_path.size() - 4) + ".map");
    std::string line;
    while (std::getline(map, line)) {
        unsigned long at, size;
        if (std::sscanf(line.c_str(), " .data.first %lx %lx", &at, &size) == 2 && at >= 0x100 && at + size <= 0x10000) {
            stacks.push_back({psp, uint16_t(at), uint16_t(size)});
            return;
        }
    }
}

void machine::impl::log_stack_use() {
    const char* file = std::getenv("VPC_STACK_LOG");
    if (!file || stacks.empty()) return;
    std::string test;
    std::ifstream cmdline("/proc/self/cmdline");
    for (std::string arg; std::getline(cmdline, arg, '\0');)
        if (arg.rfind("--gtest_filter=", 0) == 0) test = arg.substr(15);
    if (std::FILE* f = std::fopen(file, "a")) {
        for (const stack_area& a : stacks) {
            uint16_t untouched = 0;
            while (untouched < a.size && mem[linear(a.seg, uint16_t(a.off + untouched))] == 0x55) untouched++;
            std::fprintf(f, "%u %s\n", unsigned(a.size - untouched), test.empty() ? "-" : test.c_str());
        }
        std::fclose(f);
    }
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
