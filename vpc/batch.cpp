// The command interpreter's environment and batch files: SET and PATH, the search of PATH for a
// program, and a .BAT file run line by line as COMMAND.COM 3.3 runs it: its parameters %0-%9 and
// SHIFT, %NAME% from the environment, ECHO ON/OFF and @, REM, :labels and GOTO, IF [NOT]
// ERRORLEVEL / EXIST / ==, CALL, PAUSE, and another batch file run without CALL in its place.
#include <algorithm>
#include <cctype>

#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

constexpr int BATCH_DEPTH = 16; // CALLs within CALLs: a batch file that calls itself ends there

std::vector<std::string> read_env(machine& m) {
    std::vector<std::string> env;
    uint16_t off = 0;
    while (off < SHELL_ENV_SIZE && m.rd8(SHELL_ENV_SEG, off)) {
        std::string s = m.read_asciiz(SHELL_ENV_SEG, off, SHELL_ENV_SIZE - off);
        off = uint16_t(off + s.size() + 1);
        env.push_back(s);
    }
    return env;
}

// Whether the environment string s sets NAME (upper case), in any case.
bool sets(const std::string& s, const std::string& name) {
    return s.size() > name.size() && s[name.size()] == '=' && upper(s.substr(0, name.size())) == name;
}

std::string env_value(machine& m, const std::string& name) {
    for (const std::string& s : read_env(m))
        if (sets(s, name)) return s.substr(name.size() + 1);
    return "";
}

// Sets NAME to value (an empty value removes it); false when the block has no room for it.
bool set_env(machine& m, const std::string& name, const std::string& value) {
    std::vector<std::string> env = read_env(m);
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& s) { return sets(s, name); }),
              env.end());
    if (!value.empty()) env.push_back(name + "=" + value);
    size_t need = 1;
    for (const std::string& s : env) need += s.size() + 1;
    if (need > SHELL_ENV_SIZE) return false;
    uint16_t off = 0;
    for (const std::string& s : env) {
        m.write_asciiz(SHELL_ENV_SEG, off, s);
        off = uint16_t(off + s.size() + 1);
    }
    m.wr8(SHELL_ENV_SEG, off, 0);
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The first word of s (ended by a blank) and what follows it, blanks skipped.
std::pair<std::string, std::string> split_word(const std::string& s) {
    std::string t = trim(s);
    size_t end = std::min(t.find_first_of(" \t"), t.size());
    return {t.substr(0, end), trim(t.substr(end))};
}

struct batch {
    std::vector<std::string> lines, params; // params[0]: the name it was started by
    size_t shift = 0, next = 0;
    bool done = false;
};

std::string param(const batch& b, size_t n) {
    return b.shift + n < b.params.size() ? b.params[b.shift + n] : "";
}

// %% is a percent sign, %0-%9 the parameters after SHIFTs, %NAME% the environment's NAME.
std::string expand(machine& m, const batch& b, const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != '%' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        char c = line[i + 1];
        if (c == '%') {
            out += '%';
            i++;
        } else if (c >= '0' && c <= '9') {
            out += param(b, size_t(c - '0'));
            i++;
        } else if (size_t end = line.find('%', i + 1); end != std::string::npos) {
            out += env_value(m, upper(line.substr(i + 1, end - i - 1)));
            i = end;
        }
    }
    return out;
}

// One line of a batch file, expanded; commands only a batch file knows are served here.
void batch_line(machine& m, batch& b, const std::string& text) {
    machine::impl& p = m.internals();
    auto [word, rest] = split_word(text);
    std::string cmd = upper(word);
    if (cmd == "REM") return;
    if (cmd == "GOTO") {
        std::string label = upper(split_word(rest).first);
        if (!label.empty() && label[0] == ':') label.erase(0, 1);
        label = label.substr(0, 8);
        for (size_t i = 0; i < b.lines.size(); i++) {
            std::string l = trim(b.lines[i]);
            if (l.size() > 1 && l[0] == ':' && upper(split_word(l.substr(1)).first).substr(0, 8) == label) {
                b.next = i + 1;
                return;
            }
        }
        shell_print(m, "Label not found\r\n");
        b.done = true;
        return;
    }
    if (cmd == "SHIFT") {
        b.shift++;
        return;
    }
    if (cmd == "PAUSE") {
        shell_print(m, "Strike a key when ready . . . ");
        regs r{};
        r.ax = 0x0800;
        r.flags = FLAG_IF;
        m.interrupt(0x21, r);
        shell_print(m, "\r\n");
        return;
    }
    if (cmd == "IF") {
        bool negate = false;
        std::string cond = rest;
        if (upper(split_word(cond).first) == "NOT") {
            negate = true;
            cond = split_word(cond).second;
        }
        auto [kind, after] = split_word(cond);
        bool truth;
        std::string then;
        if (upper(kind) == "ERRORLEVEL") {
            auto [level, tail] = split_word(after);
            truth = !level.empty() && std::all_of(level.begin(), level.end(), ::isdigit) &&
                    p.status >= std::stoi(level.substr(0, 5));
            then = tail;
        } else if (upper(kind) == "EXIST") {
            auto [name, tail] = split_word(after);
            std::string found;
            truth = find_file(m, name, found);
            then = tail;
        } else if (size_t eq = cond.find("=="); eq != std::string::npos) {
            std::string left = trim(cond.substr(0, eq));
            auto [right, tail] = split_word(cond.substr(eq + 2));
            truth = left == right;
            then = tail;
        } else {
            shell_print(m, "Syntax error\r\n");
            return;
        }
        if (truth != negate && !then.empty()) batch_line(m, b, then);
        return;
    }
    if (cmd == "CALL") {
        p.batch_call = true; // a batch file it names runs within this one and comes back
        m.run_line(rest);
        p.batch_call = false;
        return;
    }
    m.run_line(text); // a batch file it names takes this one's place (batch_pending)
}

int run_batch_file(machine& m, const std::string& path, const std::string& started_as,
                   const std::string& args) {
    machine::impl& p = m.internals();
    std::vector<uint8_t> bytes;
    if (uint16_t code = read_dos_file(m, path, bytes)) {
        shell_print(m, code == ERR_ACCESS ? "Access denied\r\n" : "Batch file missing\r\n");
        return 1;
    }
    batch b;
    std::string line;
    for (uint8_t c : bytes) {
        if (c == 0x1A) break;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            b.lines.push_back(line);
            line.clear();
        } else {
            line += char(c);
        }
    }
    if (!line.empty()) b.lines.push_back(line);
    b.params.push_back(started_as);
    std::string a = args;
    for (char& c : a)
        if (c == ',' || c == ';' || c == '=' || c == '\t') c = ' ';
    for (std::string w; !(w = split_word(a).first).empty(); a = split_word(a).second) b.params.push_back(w);

    while (!b.done && !p.batch_pending && b.next < b.lines.size() && !m.exit_requested()) {
        std::string text = trim(expand(m, b, b.lines[b.next++]));
        if (text.empty() || text[0] == ':') continue;
        bool quiet = text[0] == '@';
        if (quiet) text = trim(text.substr(1));
        if (text.empty()) continue;
        if (p.echo && !quiet) shell_print(m, m.prompt() + text + "\r\n");
        batch_line(m, b, text);
    }
    return p.status;
}

} // namespace

int run_batch(machine& m, const std::string& path, const std::string& started_as, const std::string& args) {
    machine::impl& p = m.internals();
    if (p.batch_depth > 0 && !p.batch_call) {
        p.batch_next = {path, started_as, args};
        p.batch_pending = true;
        return 0;
    }
    p.batch_call = false;
    if (p.batch_depth >= BATCH_DEPTH) {
        shell_print(m, "Batch files called too deep\r\n");
        return 1;
    }
    p.batch_depth++;
    int rc = run_batch_file(m, path, started_as, args);
    while (p.batch_pending) {
        p.batch_pending = false;
        machine::impl::batch_start next = p.batch_next;
        rc = run_batch_file(m, next.path, next.started_as, next.args);
    }
    if (--p.batch_depth == 0) p.echo = true; // the command line echoes again after a batch file
    return rc;
}

std::vector<std::string> path_dirs(machine& m) {
    std::vector<std::string> dirs;
    std::string path = env_value(m, "PATH");
    for (size_t at = 0; at <= path.size();) {
        size_t end = std::min(path.find(';', at), path.size());
        std::string d = trim(path.substr(at, end - at));
        if (!d.empty()) dirs.push_back(d);
        at = end + 1;
    }
    return dirs;
}

void batch_install(machine& m) {
    m.add_command("SET", [](machine& mm, const std::string& args) {
        std::string a = trim(args);
        if (a.empty()) {
            for (const std::string& s : read_env(mm)) shell_print(mm, s + "\r\n");
            return 0;
        }
        size_t eq = a.find('=');
        if (eq == std::string::npos || eq == 0) {
            shell_print(mm, "Syntax error\r\n");
            return 1;
        }
        if (!set_env(mm, upper(trim(a.substr(0, eq))), a.substr(eq + 1))) {
            shell_print(mm, "Out of environment space\r\n");
            return 1;
        }
        return 0;
    });
    m.add_command("PATH", [](machine& mm, const std::string& args) {
        std::string a = trim(args);
        if (a.empty()) {
            std::string path = env_value(mm, "PATH");
            shell_print(mm, path.empty() ? std::string("No Path\r\n") : "PATH=" + path + "\r\n");
            return 0;
        }
        if (a == ";") a.clear();
        if (!set_env(mm, "PATH", upper(a))) {
            shell_print(mm, "Out of environment space\r\n");
            return 1;
        }
        return 0;
    });
}

} // namespace vpc
