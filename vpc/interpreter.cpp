// The command interpreter: run_line, the interactive loop, and the built-in commands table (ECHO
// and EXIT here; the others come from vpc/shell.cpp).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "vpc/impl.h"

namespace vpc {

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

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

    const shell_command* cmd = find_command(name);
    if (!cmd && !com_file) {
        // The command processor ends a built-in command's name at a dot or a backslash too:
        // "CD..", "CD\".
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
