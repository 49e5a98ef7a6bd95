// Running programs: files of the host or of a DOS drive (loaded by vpc/dos_exec.cpp), and the
// built programs by name.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vpc/dos_memory.h"
#include "vpc/impl.h"

namespace vpc {

int machine::exec(const std::string& host_path, const std::string& tail, const std::string& dos_path) {
    p_->exec_path = host_path;
    std::ifstream in(host_path, std::ios::binary);
    if (!in) throw failure("cannot read the program " + host_path);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string path = dos_path;
    if (path.empty()) path = "C:\\" + upper(std::filesystem::path(host_path).filename().string());
    return exec_image(image, path, tail);
}

int machine::exec_image(const std::vector<uint8_t>& image, const std::string& dos_path,
                        const std::string& tail) {
    impl& p = *p_;
    std::string host_path = std::move(p.exec_path); // set by exec, for this image only
    p.exec_path.clear();
    if (p.program_running) throw failure("a program is already running");
    dos_kernel::loaded proc{};
    regs start{};
    uint16_t code = load_program(*this, image, dos_path, tail, 0, proc, start);
    if (code == ERR_BAD_FORMAT) throw failure("the program " + dos_path + " is not a valid .EXE file");
    if (code) throw failure("not enough memory to load " + dos_path);
    program_exit how = run_process(*this, proc, start);
    if (how.resident) p.note_resident(host_path, proc.psp);
    return how.code;
}

int machine::exec_dos(const std::string& dos_path, const std::string& tail) {
    std::vector<uint8_t> image;
    if (uint16_t code = read_dos_file(*this, dos_path, image)) return -int(code);
    return exec_image(image, dos_path, tail);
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
        // ld.lld's map: VMA, LMA, size, alignment, then the input section as FILE:(SECTION).
        unsigned long at, lma, size, align;
        int end = 0;
        if (std::sscanf(line.c_str(), " %lx %lx %lx %lu %*[^:]:(.data.first)%n", &at, &lma, &size, &align,
                        &end) == 4 &&
            end && at >= 0x100 && at + size <= 0x10000) {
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

} // namespace vpc
