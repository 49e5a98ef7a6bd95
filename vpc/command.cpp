// Program loading and the command interpreter: run_line, the interactive loop, and the built-in
// commands table (ECHO and EXIT here; the others come from vpc/shell.cpp).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr size_t COM_MAX = 0xFF00;                     // a .COM image fits its segment above the PSP

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- program loading ----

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
        ~running() {
            p.program_running = false;
            p.restore(rest);
        }
    } guard{p, rest};
    p.program_running = true;
    p.start_budget();
    try {
        p.run_program();
    } catch (const program_exit& e) {
        how = e;
    } catch (...) {
        p.dos->end_process(proc.psp, how, false);
        throw;
    }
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
    return exec(c.dos_dir + "/" + n + ".COM", tail, dos_path);
}

// ---- the command interpreter ----

int machine::run_line(const std::string& text) {
    impl& p = *p_;
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return 0;
    size_t e = text.find_last_not_of(" \t\r\n");
    std::string line = text.substr(b, e - b + 1);
    // A first word naming a .COM file is a host path, slashes and all; otherwise the command
    // name ends at a blank or a switch, as in DIR/W.
    size_t word_end = std::min(line.find_first_of(" \t"), line.size());
    bool com_file = ends_with(upper(line.substr(0, word_end)), ".COM");
    size_t name_end = com_file ? word_end : std::min(line.find_first_of(" \t/"), line.size());
    std::string name = upper(line.substr(0, name_end));
    std::string rest = line.substr(name_end);          // the command tail: leading blank included
    std::string args = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t")));

    if (const shell_command* cmd = find_command(name)) {
        int rc = cmd->fn(*this, args);
        if (rc != 0) p.status = 1;
        return rc;
    }
    std::string base = ends_with(name, ".COM") ? name.substr(0, name.size() - 4) : name;
    if (base == "BRIDGE" || base == "HOSTDISK" || base == "ANNEX") {
        p.status = run_program(base, rest);
        return p.status;
    }
    std::string host_path = line.substr(0, name_end);
    if (ends_with(name, ".COM") && std::filesystem::is_regular_file(host_path)) {
        p.status = exec(host_path, rest);
        return p.status;
    }
    shell_print(*this, "Bad command or file name\r\n");
    p.status = 1;
    return 1;
}

int machine::status() const { return p_->status; }
bool machine::exit_requested() const { return p_->exit_req; }
void machine::request_exit() { p_->exit_req = true; }

std::string machine::prompt() {
    return read_asciiz(DOS_SEG, uint16_t(dos().cds(dos().default_drive()) + CDS_PATH), 67) + ">";
}

void machine::run_shell(std::FILE* in) {
    bool echo = !isatty(fileno(in));
    while (!exit_requested()) {
        for (char c : prompt()) console_out(uint8_t(c));
        std::string line;
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') line += char(c);
        if (c == EOF && line.empty()) {
            console_out('\r');
            console_out('\n');
            break;
        }
        if (echo)
            for (char ch : line + "\r\n") console_out(uint8_t(ch));
        run_line(line);
    }
}

void machine::add_command(const std::string& name, std::function<int(machine&, const std::string& args)> fn) {
    std::string n = upper(name);
    p_->commands[n] = shell_command{n, std::move(fn)};
}

const shell_command* machine::find_command(const std::string& name) const {
    auto it = p_->commands.find(upper(name));
    return it == p_->commands.end() ? nullptr : &it->second;
}

void command_install(machine& m) {
    m.add_command("ECHO", [](machine& mm, const std::string& args) {
        shell_print(mm, args.empty() ? std::string("ECHO is on\r\n") : args + "\r\n");
        return 0;
    });
    m.add_command("EXIT", [](machine& mm, const std::string&) {
        mm.request_exit();
        return 0;
    });
}

}  // namespace vpc
