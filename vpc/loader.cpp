// Running programs: files of the host or of a DOS drive (loaded by vpc/dos_exec.cpp), and the
// built programs by name.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vpc/dos_memory.h"
#include "vpc/impl.h"

namespace vpc {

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
    dos_kernel::loaded proc{};
    regs start{};
    uint16_t code = load_program(*this, image, dos_path, tail, 0, proc, start);
    if (code == ERR_BAD_FORMAT) throw failure("the program " + dos_path + " is not a valid .EXE file");
    if (code) throw failure("not enough memory to load " + dos_path);
    return run_process(*this, proc, start).code;
}

int machine::exec_dos(const std::string& dos_path, const std::string& tail) {
    std::vector<uint8_t> image;
    if (uint16_t code = read_dos_file(*this, dos_path, image)) return -int(code);
    return exec_image(image, dos_path, tail);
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
