// The command interpreter's built-in commands beyond ECHO and EXIT (vpc/interpreter.cpp), registered
// with machine::add_command: DIR, TYPE, COPY, MD, RD, CD, DEL, REN, ATTRIB and the drive change
// "D:". Every one works through INT 21h, as a DOS program would, so that a network drive's files
// are reached through its redirector and nothing else; texts and layouts follow DOS's command
// processor.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "vpc/dos_kernel.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

// The command interpreter's buffer (SHELL_PSP:SHELL_BUF) as the commands use it. shell_print
// copies its text to the start of the buffer, so what must survive a print lies above 5000h.
constexpr uint16_t DATA = 0x5000; // file data
constexpr uint16_t DATA_SIZE = 0x8000;
constexpr uint16_t PATH1 = 0xD000; // path arguments, 128 bytes each
constexpr uint16_t PATH2 = 0xD080;
constexpr uint16_t OUT = 0xD100; // answers: truename, current directory
constexpr uint16_t DTA = 0xD180; // the search of DIR, COPY, DEL, ATTRIB
static_assert(SHELL_BUF <= DATA && DATA + DATA_SIZE <= PATH1 && DTA + 43 <= SHELL_BUF + SHELL_BUF_SIZE);

constexpr uint16_t A_RDONLY = 0x01, A_HIDDEN = 0x02, A_SYSTEM = 0x04, A_LABEL = 0x08, A_DIR = 0x10,
                   A_ARCHIVE = 0x20;
constexpr uint16_t DTA_ATTR = 0x15, DTA_TIME = 0x16, DTA_DATE = 0x18, DTA_SIZE = 0x1A, DTA_NAME = 0x1E;

std::string format(const char* fmt, auto... args) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// What the command processor says for a DOS error code.
std::string error_text(uint16_t code) {
    switch (code) {
    case 2:
    case 18: return "File not found";
    case 3: return "Path not found";
    case 4: return "Too many open files";
    case 5: return "Access denied";
    case 6: return "Invalid handle";
    case 15: return "Invalid drive specification";
    case 16: return "Attempt to remove current directory";
    case 17: return "Not same device";
    case 21: return "Drive not ready";
    case 32: return "Sharing violation";
    case 33: return "Lock violation";
    case 50: return "Network request not supported";
    case 80: return "File exists";
    default: return "General failure";
    }
}

// The text of a command: words split at blanks; a '/' starts a switch, even inside a word.
struct arguments {
    std::vector<std::string> words;
    std::string switches; // the letters, upper case
};

arguments parse(const std::string& text) {
    arguments a;
    std::string word;
    bool in_switch = false;
    auto flush = [&] {
        if (!word.empty()) a.words.push_back(word);
        word.clear();
    };
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            flush();
            in_switch = false;
        } else if (c == '/') {
            flush();
            in_switch = true;
        } else if (in_switch) {
            a.switches += char(std::toupper(static_cast<unsigned char>(c)));
            in_switch = false;
        } else {
            word += c;
        }
    }
    flush();
    return a;
}

// INT 21h from the command interpreter, with its buffer for the data the calls take.
struct dos_api {
    machine& m;

    regs call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
        regs r{};
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        return call_with(r);
    }
    // A call that also takes SI or DI; DS and ES are the command interpreter's.
    regs call_with(regs r) {
        r.ds = r.es = SHELL_PSP;
        r.flags = FLAG_IF;
        m.interrupt(0x21, r);
        return r;
    }
    static bool failed(const regs& r) { return r.flags & FLAG_CF; }
    // 0 or the error code of a call.
    static uint16_t code(const regs& r) { return failed(r) ? r.ax : 0; }

    uint16_t put(uint16_t at, const std::string& text) {
        m.write_asciiz(SHELL_PSP, at, text.substr(0, 127));
        return at;
    }
    void print(const std::string& text) { shell_print(m, text); }
    void line(const std::string& text) { print(text + "\r\n"); }

    uint8_t current_drive() { return uint8_t(call(0x1900).ax); }
    // The fully qualified form of a path (INT 21h AH=60h); 0 or the error code.
    uint16_t truename(const std::string& path, std::string& out) {
        regs r{};
        r.ax = 0x6000;
        r.si = put(PATH1, path);
        r.di = OUT;
        r = call_with(r);
        if (failed(r)) return r.ax;
        out = m.read_asciiz(SHELL_PSP, OUT, 128);
        return 0;
    }
    // INT 21h AX=4300h: 0 or the error code; the attributes in attr.
    uint16_t attributes(const std::string& path, uint16_t& attr) {
        regs r = call(0x4300, 0, 0, put(PATH1, path));
        attr = r.cx;
        return code(r);
    }
    bool is_directory(const std::string& path) {
        uint16_t attr = 0;
        return attributes(path, attr) == 0 && (attr & A_DIR);
    }
    void set_dta() { call(0x1A00, 0, 0, DTA); }
    uint16_t find_first(const std::string& pattern, uint16_t attr) {
        set_dta();
        return code(call(0x4E00, 0, attr, put(PATH1, pattern)));
    }
    uint16_t find_next() {
        set_dta();
        return code(call(0x4F00));
    }
    std::string found_name() { return m.read_asciiz(SHELL_PSP, DTA + DTA_NAME, 13); }
    uint8_t found_attr() { return m.rd8(SHELL_PSP, DTA + DTA_ATTR); }
    uint16_t found_time() { return m.rd16(SHELL_PSP, DTA + DTA_TIME); }
    uint16_t found_date() { return m.rd16(SHELL_PSP, DTA + DTA_DATE); }
    uint32_t found_size() { return m.rd32(SHELL_PSP, DTA + DTA_SIZE); }
};

// The directory part of a qualified path, with its backslash ("D:\SUB\", "D:\").
std::string directory_of(const std::string& full) {
    size_t cut = full.find_last_of('\\');
    return cut == std::string::npos ? full : full.substr(0, cut + 1);
}

std::string last_component(const std::string& path) {
    size_t cut = path.find_last_of("\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool has_wildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

bool ends_in_separator(const std::string& s) {
    return !s.empty() && (s.back() == '\\' || s.back() == '/' || s.back() == ':');
}

// A directory named where a command takes files stands for all the files in it.
std::string all_files_if_directory(dos_api& dos, const std::string& pattern) {
    if (ends_in_separator(pattern)) return pattern + "*.*";
    if (!has_wildcard(pattern) && dos.is_directory(pattern)) return pattern + "\\*.*";
    return pattern;
}

// A name in the 11-character form of a directory entry, and back.
std::string pack(const std::string& name) {
    std::string base = name, ext;
    size_t dot = name.find('.');
    if (dot != std::string::npos && name != "." && name != "..") {
        base = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    base.resize(8, ' ');
    ext.resize(3, ' ');
    return base.substr(0, 8) + ext.substr(0, 3);
}

std::string unpack(const std::string& packed) {
    std::string base = packed.substr(0, 8), ext = packed.substr(8, 3);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

// A qualified pattern's last component applied to a name: '?' keeps the name's character.
std::string apply_pattern(const std::string& pattern, const std::string& name) {
    std::string p = pack(pattern), n = pack(name);
    for (size_t i = 0; i < 11; i++)
        if (p[i] != '?') n[i] = p[i];
    return unpack(n);
}

std::string dos_date(uint16_t date) {
    return format("%2u-%02u-%02u", (date >> 5) & 15u, date & 31u, (1980u + (date >> 9)) % 100);
}

std::string dos_time(uint16_t time) {
    unsigned hour = time >> 11, minute = (time >> 5) & 63;
    unsigned h12 = hour % 12 ? hour % 12 : 12;
    return format("%2u:%02u%c", h12, minute, hour < 12 ? 'a' : 'p');
}

// ---- DIR ----

int cmd_dir(machine& m, const std::string& text) {
    dos_api dos{m};
    arguments a = parse(text);
    bool wide = a.switches.find('W') != std::string::npos;
    std::string pattern = a.words.empty() ? "" : a.words[0];
    if (pattern.empty() || ends_in_separator(pattern)) {
        pattern += "*.*";
    } else if (!has_wildcard(pattern) && dos.is_directory(pattern)) {
        pattern += "\\*.*";
    } else if (last_component(pattern).find('.') == std::string::npos) {
        pattern += ".*"; // DIR NAME lists NAME.*
    }
    std::string full;
    if (uint16_t e = dos.truename(pattern, full)) {
        dos.line(error_text(e));
        return 1;
    }
    char drive = full[0];
    std::string dir = directory_of(full);
    if (dir.size() > 3) dir.pop_back();
    std::string label;
    if (dos.find_first(std::string(1, drive) + ":\\*.*", A_LABEL) == 0 && (dos.found_attr() & A_LABEL)) {
        label = dos.found_name();
        if (size_t dot = label.find('.'); dot != std::string::npos) label.erase(dot, 1);
    }
    dos.print("\r\n");
    dos.line(label.empty() ? format(" Volume in drive %c has no label", drive)
                           : format(" Volume in drive %c is %s", drive, label.c_str()));
    dos.line(" Directory of  " + dir);
    dos.print("\r\n");
    uint16_t e = dos.find_first(full, A_DIR);
    if (e) {
        dos.line(error_text(e));
        return 1;
    }
    unsigned files = 0, column = 0;
    do {
        std::string name = dos.found_name();
        if (dos.found_attr() & A_LABEL) continue;
        std::string packed = pack(name);
        std::string entry = packed.substr(0, 8) + " " + packed.substr(8, 3);
        files++;
        if (wide) {
            std::string before = column % 5 ? "    " : "";
            column++;
            dos.print(before + entry + (column % 5 ? "" : "\r\n"));
            continue;
        }
        std::string size = (dos.found_attr() & A_DIR)
                               ? std::string("  <DIR>   ")
                               : format("%10lu", static_cast<unsigned long>(dos.found_size()));
        dos.line(entry + size + "  " + dos_date(dos.found_date()) + "  " + dos_time(dos.found_time()));
    } while (dos.find_next() == 0);
    if (wide && column % 5) dos.print("\r\n");
    regs free = dos.call(0x3600, 0, 0, uint16_t(drive - 'A' + 1));
    unsigned long bytes = free.ax == 0xFFFF ? 0 : static_cast<unsigned long>(free.ax) * free.bx * free.cx;
    dos.line(format("%9u File(s) %9lu bytes free", files, bytes));
    return 0;
}

// ---- TYPE ----

int cmd_type(machine& m, const std::string& text) {
    dos_api dos{m};
    arguments a = parse(text);
    if (a.words.empty()) {
        dos.line("Required parameter missing");
        return 1;
    }
    regs r = dos.call(0x3D00, 0, 0, dos.put(PATH1, a.words[0]));
    if (dos.failed(r)) {
        dos.line(has_wildcard(a.words[0]) ? "Invalid filename or file not found" : error_text(r.ax));
        return 1;
    }
    uint16_t handle = r.ax;
    // A device (CON) gives what it has at each read: read on until it ends or gives a Ctrl-Z.
    bool device = dos.call(0x4400, handle).dx & 0x80;
    int rc = 0;
    for (;;) {
        r = dos.call(0x3F00, handle, DATA_SIZE, DATA);
        if (dos.failed(r)) {
            dos.line(error_text(r.ax));
            rc = 1;
            break;
        }
        uint16_t n = r.ax;
        uint16_t shown = 0;
        while (shown < n && m.rd8(SHELL_PSP, uint16_t(DATA + shown)) != 0x1A) shown++;
        if (shown) dos.call(0x4000, 1, shown, DATA);
        if (shown < n || n == 0 || (!device && n < DATA_SIZE)) break; // the end, or Ctrl-Z
    }
    dos.call(0x3E00, handle);
    return rc;
}

// ---- COPY ----

// Copies one file, byte for byte, with its date and time; appends when `append`. 0 or the code.
uint16_t copy_file(dos_api& dos, const std::string& from, const std::string& to, bool append) {
    regs r = dos.call(0x3D00, 0, 0, dos.put(PATH1, from));
    if (dos.failed(r)) return r.ax;
    uint16_t in = r.ax;
    r = append ? dos.call(0x3D01, 0, 0, dos.put(PATH2, to)) : dos.call(0x3C00, 0, 0, dos.put(PATH2, to));
    if (dos.failed(r)) {
        dos.call(0x3E00, in);
        return r.ax;
    }
    uint16_t out = r.ax;
    if (append) dos.call(0x4202, out, 0, 0);
    uint16_t code = 0;
    for (;;) {
        r = dos.call(0x3F00, in, DATA_SIZE, DATA);
        if ((code = dos.code(r))) break;
        uint16_t n = r.ax;
        if (!n) break;
        r = dos.call(0x4000, out, n, DATA);
        if ((code = dos.code(r))) break;
        if (r.ax < n) {
            code = 0xFFFF; // the disk took less: it is full
            break;
        }
    }
    if (!code && !append) {
        regs t = dos.call(0x5700, in);
        dos.call(0x5701, out, t.cx, t.dx);
    }
    dos.call(0x3E00, in);
    regs closed = dos.call(0x3E00, out);
    return code ? code : dos.code(closed);
}

int cmd_copy(machine& m, const std::string& text) {
    dos_api dos{m};
    arguments a = parse(text);
    auto copied = [&](unsigned n, int rc) {
        dos.line(format("%9u File(s) copied", n));
        return rc;
    };
    if (a.words.empty()) {
        dos.line("Required parameter missing");
        return copied(0, 1);
    }
    std::string src = all_files_if_directory(dos, a.words[0]);
    std::string src_full;
    if (uint16_t e = dos.truename(src, src_full)) {
        dos.line(error_text(e));
        return copied(0, 1);
    }
    bool many = has_wildcard(src_full);
    std::string dst = a.words.size() > 1 ? a.words[1] : "";
    bool into_dir = dst.empty() || ends_in_separator(dst) || (!has_wildcard(dst) && dos.is_directory(dst));
    // A directory is qualified through a name in it, so that "E:" or "" mean its current one.
    std::string dst_probe = dst;
    if (into_dir) dst_probe += dst.empty() || ends_in_separator(dst) ? "X" : "\\X";
    std::string dst_full;
    if (uint16_t e = dos.truename(dst_probe, dst_full)) {
        dos.line(error_text(e));
        return copied(0, 1);
    }
    std::string dst_dir = directory_of(dst_full);
    std::string dst_name = into_dir ? "" : last_component(dst_full);
    bool concatenate = !into_dir && !has_wildcard(dst_name) && many;

    std::string src_dir = directory_of(src_full);
    uint16_t e = dos.find_first(src_full, 0);
    if (e) {
        dos.line(error_text(e));
        return copied(0, 1);
    }
    unsigned n = 0;
    do {
        std::string name = dos.found_name();
        std::string from = src_dir + name;
        std::string to = dst_dir + (into_dir                 ? name
                                    : has_wildcard(dst_name) ? apply_pattern(dst_name, name)
                                                             : dst_name);
        std::string to_full;
        if (dos.truename(to, to_full) == 0 && to_full == from) {
            dos.line("File cannot be copied onto itself");
            return copied(n, 1);
        }
        if (many) dos.line(from);
        // The search's state is in the DTA, which the copy does not touch.
        uint16_t code = copy_file(dos, from, to, concatenate && n > 0);
        if (code) {
            dos.line(code == 0xFFFF ? "Insufficient disk space" : error_text(code));
            return copied(n, 1);
        }
        n++;
    } while (dos.find_next() == 0);
    return copied(concatenate ? 1 : n, 0);
}

// ---- MD, RD, CD ----

// MD and RD: one path, one call, and one text for whatever makes it fail.
int directory_command(machine& m, const std::string& text, uint16_t ax, const char* failure) {
    dos_api dos{m};
    arguments a = parse(text);
    if (a.words.empty()) {
        dos.line("Required parameter missing");
        return 1;
    }
    if (dos.failed(dos.call(ax, 0, 0, dos.put(PATH1, a.words[0])))) {
        dos.line(failure);
        return 1;
    }
    return 0;
}

int cmd_md(machine& m, const std::string& text) {
    return directory_command(m, text, 0x3900, "Unable to create directory");
}

int cmd_rd(machine& m, const std::string& text) {
    return directory_command(m, text, 0x3A00, "Invalid path, not directory,\r\nor directory not empty");
}

int cmd_cd(machine& m, const std::string& text) {
    dos_api dos{m};
    arguments a = parse(text);
    std::string arg = a.words.empty() ? "" : a.words[0];
    if (arg.empty() || (arg.size() == 2 && arg[1] == ':')) {
        // Show the current directory of the drive.
        uint8_t drive = arg.empty() ? dos.current_drive()
                                    : uint8_t(std::toupper(static_cast<unsigned char>(arg[0])) - 'A');
        regs r{};
        r.ax = 0x4700;
        r.dx = uint16_t(drive + 1);
        r.si = OUT;
        if (dos.failed(dos.call_with(r))) {
            dos.line("Invalid drive specification");
            return 1;
        }
        dos.line(std::string(1, char('A' + drive)) + ":\\" + m.read_asciiz(SHELL_PSP, OUT, 64));
        return 0;
    }
    if (dos.failed(dos.call(0x3B00, 0, 0, dos.put(PATH1, arg)))) {
        dos.line("Invalid directory");
        return 1;
    }
    return 0;
}

// ---- DEL, REN, ATTRIB ----

int cmd_del(machine& m, const std::string& text) {
    dos_api dos{m};
    arguments a = parse(text);
    if (a.words.empty()) {
        dos.line("Required parameter missing");
        return 1;
    }
    std::string pattern = all_files_if_directory(dos, a.words[0]);
    std::string full;
    if (uint16_t e = dos.truename(pattern, full)) {
        dos.line(error_text(e));
        return 1;
    }
    if (last_component(full) == "????????.???") {
        // Everything in a directory: ask first, as the command processor does.
        dos.print("Are you sure (Y/N)?");
        char answer;
        do answer = char(std::toupper(dos.call(0x0100).ax & 0xFF));
        while (answer != 'Y' && answer != 'N');
        dos.print("\r\n");
        if (answer == 'N') return 0;
    }
    regs r = dos.call(0x4100, 0, 0, dos.put(PATH1, full));
    if (dos.failed(r)) {
        dos.line(error_text(r.ax));
        return 1;
    }
    return 0;
}

int cmd_ren(machine& m, const std::string& text) {
    dos_api dos{m};
    arguments a = parse(text);
    if (a.words.size() < 2) {
        dos.line("Required parameter missing");
        return 1;
    }
    const std::string& to = a.words[1];
    if (to.find_first_of(":\\") != std::string::npos) {
        dos.line("Invalid parameter");
        return 1;
    }
    // The new name stays in the directory of the old one.
    std::string from = a.words[0];
    size_t cut = from.find_last_of("\\:");
    std::string target = (cut == std::string::npos ? "" : from.substr(0, cut + 1)) + to;
    regs r{};
    r.ax = 0x5600;
    r.dx = dos.put(PATH1, from);
    r.di = dos.put(PATH2, target);
    r = dos.call_with(r);
    if (dos.failed(r)) {
        dos.line(r.ax == 3 ? "Path not found" : "Duplicate file name or File not found");
        return 1;
    }
    return 0;
}

// ATTRIB [+R|-R] [+H|-H] [+S|-S] [+A|-A] [pattern]: shows or changes the attributes of the
// files the pattern finds, hidden and system ones included.
int cmd_attrib(machine& m, const std::string& text) {
    dos_api dos{m};
    uint16_t set = 0, clear = 0;
    std::string pattern;
    for (const std::string& w : parse(text).words) {
        std::string u = upper(w);
        const std::string letters = "RHSA";
        const uint16_t bits[] = {A_RDONLY, A_HIDDEN, A_SYSTEM, A_ARCHIVE};
        if (u.size() == 2 && (u[0] == '+' || u[0] == '-') && letters.find(u[1]) != std::string::npos) {
            uint16_t bit = bits[letters.find(u[1])];
            (u[0] == '+' ? set : clear) |= bit;
            (u[0] == '+' ? clear : set) &= uint16_t(~bit);
        } else if (pattern.empty() && u[0] != '+' && u[0] != '-') {
            pattern = w;
        } else {
            dos.line("Invalid parameter");
            return 1;
        }
    }
    if (pattern.empty()) pattern = "*.*";
    std::string full;
    if (uint16_t e = dos.truename(pattern, full)) {
        dos.line(error_text(e));
        return 1;
    }
    std::string dir = directory_of(full);
    uint16_t e = dos.find_first(full, A_HIDDEN | A_SYSTEM | A_RDONLY);
    if (e) {
        dos.line(error_text(e));
        return 1;
    }
    int rc = 0;
    do {
        std::string path = dir + dos.found_name();
        uint16_t attr = dos.found_attr();
        if (!set && !clear) {
            auto flag = [attr](uint16_t bit, char c) { return attr & bit ? c : ' '; };
            dos.line(std::string(1, flag(A_ARCHIVE, 'A')) + "  " + flag(A_SYSTEM, 'S') + flag(A_HIDDEN, 'H') +
                     flag(A_RDONLY, 'R') + "     " + path);
            continue;
        }
        uint16_t now = 0;
        uint16_t code = dos.attributes(path, now);
        if (!code) {
            uint16_t want = uint16_t((now | set) & ~clear & (A_RDONLY | A_HIDDEN | A_SYSTEM | A_ARCHIVE));
            code = dos.code(dos.call(0x4301, 0, want, dos.put(PATH1, path)));
        }
        if (code) {
            dos.line(error_text(code) + " - " + path);
            rc = 1;
        }
    } while (dos.find_next() == 0);
    return rc;
}

// ---- D: ----

int change_drive(machine& m, uint8_t drive) {
    dos_api dos{m};
    dos.call(0x0E00, 0, 0, drive);
    if (dos.current_drive() != drive) {
        dos.line("Invalid drive specification");
        return 1;
    }
    return 0;
}

} // namespace

void shell_install(machine& m) {
    m.add_command("DIR", cmd_dir);
    m.add_command("TYPE", cmd_type);
    m.add_command("COPY", cmd_copy);
    m.add_command("MD", cmd_md);
    m.add_command("MKDIR", cmd_md);
    m.add_command("RD", cmd_rd);
    m.add_command("RMDIR", cmd_rd);
    m.add_command("CD", cmd_cd);
    m.add_command("CHDIR", cmd_cd);
    m.add_command("DEL", cmd_del);
    m.add_command("ERASE", cmd_del);
    m.add_command("REN", cmd_ren);
    m.add_command("RENAME", cmd_ren);
    m.add_command("ATTRIB", cmd_attrib);
    for (uint8_t d = 0; d < 26; d++)
        m.add_command(std::string(1, char('A' + d)) + ":",
                      [d](machine& mm, const std::string&) { return change_drive(mm, d); });
}

} // namespace vpc
