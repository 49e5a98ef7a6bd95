// The command interpreter: run_line, the interactive loop, and the built-in commands table (ECHO
// and EXIT here; SET and PATH in vpc/batch.cpp; the others come from vpc/shell.cpp).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "vpc/bios/pc_bios.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

bool find_file(machine& m, const std::string& path, std::string& found) {
    m.write_asciiz(SHELL_PSP, SHELL_BUF, path.substr(0, 127));
    regs r{};
    r.ax = 0x4E00;
    r.ds = SHELL_PSP;
    r.dx = SHELL_BUF;
    r.flags = FLAG_IF;
    m.interrupt(0x21, r);
    if (r.flags & FLAG_CF) return false;
    uint32_t dta = m.dos().dta();
    std::string name = m.read_asciiz(uint16_t(dta >> 16), uint16_t(uint16_t(dta) + DTA_NAME), 13);
    if (name.empty()) return false;
    size_t dir_end = path.find_last_of(":\\/");
    found = (dir_end == std::string::npos ? "" : path.substr(0, dir_end + 1)) + name;
    return true;
}

int machine::run_line(const std::string& text) {
    impl& p = *p_;
    if (p.boot) return boot_run_line(*this, text);
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return 0;
    size_t e = text.find_last_not_of(" \t\r\n");
    std::string line = text.substr(b, e - b + 1);
    // A first word naming a .COM or .EXE file may be a host path, slashes and all; otherwise the
    // command name ends at a blank or a switch, as in DIR/W.
    size_t word_end = std::min(line.find_first_of(" \t"), line.size());
    std::string first = upper(line.substr(0, word_end));
    bool com_file = ends_with(first, ".COM") || ends_with(first, ".EXE"); // a program file
    size_t name_end = com_file ? word_end : std::min(line.find_first_of(" \t/"), line.size());
    std::string name = upper(line.substr(0, name_end));
    std::string rest = line.substr(name_end); // the command tail: leading blank included
    std::string args = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t")));

    const shell_command* cmd = find_command(name);
    if (!cmd && !com_file && name.find(':') == std::string::npos) {
        // The command processor ends a built-in command's name at a dot or a backslash too:
        // "CD..", "CD\"; not a drive's name, which begins a program's path ("D:\TOOLS\X").
        size_t cut = name.find_first_of(".\\");
        if (cut != std::string::npos && cut > 0 && (cmd = find_command(name.substr(0, cut)))) {
            rest = line.substr(cut);
            args = rest;
        }
    }
    if (cmd) {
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
    if (com_file && std::filesystem::is_regular_file(host_path)) {
        p.status = exec(host_path, rest);
        return p.status;
    }
    // A program or batch file on a DOS drive, any drive: the name as given when it ends in .COM,
    // .EXE or .BAT, otherwise NAME.COM, NAME.EXE, then NAME.BAT, found (4Eh) in the drive's
    // current directory and then, for a bare name, in each directory of PATH, as the command
    // processor finds it.
    std::string word = line.substr(0, name_end);
    size_t base_at = word.find_last_of(":\\/");
    std::string last = upper(word.substr(base_at == std::string::npos ? 0 : base_at + 1));
    std::vector<std::string> exts;
    if (last.find('.') == std::string::npos)
        exts = {".COM", ".EXE", ".BAT"};
    else if (ends_with(last, ".COM") || ends_with(last, ".EXE") || ends_with(last, ".BAT"))
        exts = {""};
    std::vector<std::string> dirs = {""};
    if (base_at == std::string::npos && !exts.empty())
        for (std::string d : path_dirs(*this))
            dirs.push_back(d.back() == '\\' || d.back() == ':' ? d : d + "\\");
    std::vector<std::string> tries;
    for (const std::string& d : dirs)
        for (const std::string& ext : exts) tries.push_back(d + word + ext);
    for (const std::string& pattern : tries) {
        std::string t;
        if (!find_file(*this, pattern, t)) continue;
        if (ends_with(upper(t), ".BAT")) {
            p.status = run_batch(*this, t, word, args);
            return p.status;
        }
        std::vector<uint8_t> image;
        dos_kernel::loaded proc{};
        regs start{};
        uint16_t code = read_dos_file(*this, t, image);
        dos_name q;
        if (!code && qualify(*this, t, wildcards::refused, q)) code = ERR_PATH;
        if (!code) code = load_program(*this, image, q.path, rest, 0, proc, start);
        if (code) {
            shell_print(*this, code == ERR_NO_MEMORY    ? "Program too big to fit in memory\r\n"
                               : code == ERR_BAD_FORMAT ? "Error in EXE file\r\n"
                               : code == ERR_ACCESS     ? "Access denied\r\n"
                                                        : "Bad command or file name\r\n");
            p.status = 1;
            return 1;
        }
        p.status = run_process(*this, proc, start).code;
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
    // ECHO OFF and ON set whether a batch file's lines are shown; "ECHO." prints an empty line.
    m.add_command("ECHO", [](machine& mm, const std::string& args) {
        machine::impl& p = mm.internals();
        std::string word = upper(args);
        if (word == "OFF" || word == "ON")
            p.echo = word == "ON";
        else if (args.empty())
            shell_print(mm, p.echo ? "ECHO is on\r\n" : "ECHO is off\r\n");
        else
            shell_print(mm, (args[0] == '.' ? args.substr(1) : args) + "\r\n");
        return 0;
    });
    m.add_command("EXIT", [](machine& mm, const std::string&) {
        mm.request_exit();
        return 0;
    });
}

} // namespace vpc
