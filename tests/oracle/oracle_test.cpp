// The kernel as the oracle: every real kernel that HOSTBRIDGE_DOS_IMAGES lists runs the same
// command lines (corpus.txt) over the same tree twice, once on a FAT floppy of its own in B:
// and once on D:, the host directory that BRIDGE maps. The two transcripts, with only what must
// differ made equal (the rules in normalise()), and the two trees afterwards must be the same
// but for the differences that differences.md lists; a listed difference that is gone fails too,
// so that the list stays true. What the kernel does on its own drive is the expectation.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "vpc/machine.h"

namespace fs = std::filesystem;
using test_support::run_command;
using test_support::shell_quote;

namespace {

std::string file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<std::string> dos_images() {
    const char* env = std::getenv("HOSTBRIDGE_DOS_IMAGES");
    std::string list = env ? env : DOS_IMAGES, item;
    std::vector<std::string> out;
    for (char c : list + ";") {
        if (c != ';' && c != '|') {
            item += c;
            continue;
        }
        if (!item.empty()) out.push_back(item);
        item.clear();
    }
    return out;
}

// ---- the tree both drives start from ----

// Bytes of a given size that no two offsets of a small file share by accident.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + seed + i / 251) & 0xFF);
    return s;
}

struct seed_entry {
    const char* path; // DOS path below the root, '\' between names; a trailing '\' is a directory
    std::string bytes;
    const char* attrs; // "R" read-only, "H" hidden
};

const std::vector<seed_entry>& seed() {
    // In the order the host file server lists a directory (its names' byte order), so that both
    // drives' directories start in the same order; what a run creates then goes where each puts it.
    static const std::vector<seed_entry> tree = {
        {"BAT\\", "", ""},
        {"BAT\\SUB.BAT", "ECHO in SUB with %1\r\nIF EXIST README.TXT ECHO SUB sees README.TXT\r\n", ""},
        {"BIG.DAT", pattern(20000, 2), ""},
        {"DATA.BIN", pattern(600, 1), ""},
        {"DOCS\\", "", ""},
        {"DOCS\\A.TXT", "alpha\r\n", ""},
        {"DOCS\\B.TXT", "bravo x\r\n", ""},
        {"DOCS\\DEEP\\", "", ""},
        {"DOCS\\DEEP\\C.TXT", "charlie\r\n", ""},
        {"DOCS\\NOTE.DOC", "a note\r\n", ""},
        {"EMPTY.TXT", "", ""},
        {"EMPTYDIR\\", "", ""},
        {"HID.TXT", "hidden\r\n", "H"},
        {"README.TXT", "The oracle's tree.\r\nSecond line.\r\n", ""},
        {"RO.TXT", "read only\r\n", "R"},
        {"RUN.BAT", "@ECHO OFF\r\nECHO in RUN with %1\r\nCALL BAT\\SUB.BAT from-run\r\nECHO back in RUN\r\n", ""},
        {"SORTME.TXT", "pear\r\napple\r\nfig x\r\n", ""},
    };
    return tree;
}

// Every seeded file carries this time on both drives (local time, as DIR shows it).
time_t seed_time() {
    std::tm t{};
    t.tm_year = 1994 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 10;
    t.tm_min = 30;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

std::string unix_path(std::string dos) {
    for (char& c : dos)
        if (c == '\\') c = '/';
    if (!dos.empty() && dos.back() == '/') dos.pop_back();
    return dos;
}

void sh(const std::string& cmd) {
    test_support::command_result r = run_command("MTOOLS_SKIP_CHECK=1 " + cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
}

// The tree in the host directory `dir` (the share of D:), with the seed's time, read-only as
// the owner's write bit and hidden in user.DOSATTRIB as the host file server keeps it.
void seed_host(const fs::path& dir) {
    for (const seed_entry& e : seed()) {
        fs::path p = dir / unix_path(e.path);
        if (std::string(e.path).back() == '\\') {
            fs::create_directories(p);
            continue;
        }
        std::ofstream(p, std::ios::binary) << e.bytes;
        utimbuf times{seed_time(), seed_time()};
        ASSERT_EQ(::utime(p.c_str(), &times), 0);
        if (std::string(e.attrs).find('H') != std::string::npos) {
            ASSERT_EQ(::setxattr(p.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0) << "extended attributes on " << p;
        }
    }
}

// The same tree on a fresh FAT12 floppy image, written by mtools from the host tree's files
// (mcopy -m keeps their time) before anything changed them.
void seed_fat(const fs::path& image, const fs::path& from) {
    sh("mformat -C -f 1440 -i " + shell_quote(image) + " ::");
    for (const seed_entry& e : seed()) {
        std::string dos = "::/" + unix_path(e.path);
        if (std::string(e.path).back() == '\\')
            sh("mmd -i " + shell_quote(image) + " " + shell_quote(dos));
        else
            sh("mcopy -m -i " + shell_quote(image) + " " + shell_quote(from / unix_path(e.path)) + " " +
               shell_quote(dos));
        for (const char* a = e.attrs; *a; a++)
            sh("mattrib -i " + shell_quote(image) + " +" + std::string(1, char(*a + 'a' - 'A')) + " " +
               shell_quote(dos));
    }
    for (const seed_entry& e : seed())
        if (std::string(e.attrs).find('R') != std::string::npos)
            fs::permissions(from / unix_path(e.path), fs::perms::owner_write | fs::perms::group_write |
                                                          fs::perms::others_write,
                            fs::perm_options::remove);
}

// ---- the trees afterwards, one line an entry: path, size or <DIR>, attributes, a hash ----

std::string fnv(const std::string& bytes) {
    uint32_t h = 2166136261u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", h);
    return text;
}

std::string entry_line(const std::string& path, bool dir, const std::string& attrs, const std::string& bytes) {
    if (dir) return path + "\\ <DIR> " + attrs;
    return path + " " + std::to_string(bytes.size()) + " " + attrs + " " + fnv(bytes);
}

// "RHSA" as present, '-' for each bit that is not.
std::string attr_letters(bool r, bool h, bool s, bool a) {
    return std::string(1, r ? 'R' : '-') + (h ? 'H' : '-') + (s ? 'S' : '-') + (a ? 'A' : '-');
}

std::vector<std::string> fat_tree(const fs::path& image) {
    std::vector<std::string> out;
    test_support::command_result list = run_command("MTOOLS_SKIP_CHECK=1 mattrib -/ -i " + shell_quote(image) + " ::/");
    EXPECT_EQ(list.status, 0) << list.err;
    test_support::command_result dirs =
        run_command("MTOOLS_SKIP_CHECK=1 mdir -/ -a -b -i " + shell_quote(image) + " ::/");
    std::istringstream lines(list.out);
    for (std::string l; std::getline(lines, l);) {
        size_t at = l.find("::/");
        if (at == std::string::npos || l.size() == at + 3) continue;
        std::string flags = l.substr(0, at), name = l.substr(at + 3);
        std::string dos = name;
        for (char& c : dos)
            if (c == '/') c = '\\';
        bool dir = dirs.out.find("::/" + name + "/\n") != std::string::npos;
        auto has = [&](char c) { return flags.find(c) != std::string::npos; };
        std::string attrs = attr_letters(has('R'), has('H'), has('S'), has('A'));
        std::string bytes;
        if (!dir) {
            test_support::command_result t =
                run_command("MTOOLS_SKIP_CHECK=1 mtype -i " + shell_quote(image) + " " + shell_quote("::/" + name));
            bytes = t.out;
        }
        out.push_back(entry_line(dos, dir, attrs, bytes));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> host_tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string(), dos;
        for (char c : rel) dos += c == '/' ? '\\' : char(std::toupper((unsigned char)c));
        bool dir = e.is_directory();
        char value[32] = {};
        ssize_t n = ::getxattr(e.path().c_str(), "user.DOSATTRIB", value, sizeof value - 1);
        unsigned kept = n > 2 ? unsigned(std::strtoul(value + 2, nullptr, 16)) : (dir ? 0u : 0x20u);
        bool ro = (e.status().permissions() & fs::perms::owner_write) == fs::perms::none;
        out.push_back(entry_line(dos, dir, attr_letters(ro, kept & 2, kept & 4, kept & 0x20),
                                 dir ? "" : file_text(e.path())));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- the corpus ----

struct kernel_id {
    std::string name;  // "FreeDOS 2040", "MS-DOS 4.00", as differences.md names kernels
    std::string shell; // freecom, msdos, drdos
};

// From what the boot and VER printed.
kernel_id identify(const std::string& out) {
    kernel_id k;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("FreeDOS kernel[^\\n]*?\\b(20[0-9][0-9])\\b")))
        k.name = "FreeDOS " + m[1].str();
    else if (std::regex_search(out, m, std::regex("MS-DOS Version ([0-9.]+)")))
        k.name = "MS-DOS " + m[1].str();
    else if (out.find("DR-DOS") != std::string::npos || out.find("DR DOS") != std::string::npos)
        k.name = "Enhanced DR-DOS";
    else
        k.name = "unknown";
    if (out.find("FreeCom") != std::string::npos)
        k.shell = "freecom";
    else if (out.find("MS-DOS Version") != std::string::npos)
        k.shell = "msdos";
    else
        k.shell = "drdos";
    return k;
}

// A file in the root of a FAT image, by its directory entry ("XCOPY   EXE").
bool image_has(const std::string& image_bytes, const std::string& name) {
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    base.resize(8, ' ');
    ext.resize(3, ' ');
    return image_bytes.find(base + ext) != std::string::npos;
}

// The corpus lines that this kernel and floppy run, with @ the drive's letter.
std::vector<std::string> corpus_for(const kernel_id& k, const std::string& image_bytes, char drive) {
    std::vector<std::string> lines;
    std::istringstream in(file_text(CORPUS));
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] == '#') continue;
        bool wanted = true;
        if (l[0] == '[') {
            size_t end = l.find("] ");
            std::string conds = l.substr(1, end - 1);
            l = l.substr(end + 2);
            std::istringstream cs(conds);
            for (std::string cond; std::getline(cs, cond, ',');) {
                bool any = false;
                std::istringstream ws(cond);
                for (std::string w; std::getline(ws, w, '|');)
                    any |= w.find('.') != std::string::npos ? image_has(image_bytes, w) : w == k.shell;
                wanted &= any;
            }
        }
        if (!wanted) continue;
        for (char& c : l)
            if (c == '@') c = drive;
        lines.push_back(l);
    }
    return lines;
}

// ---- running ----

const char* const PROMPT = "ORACLE>";

struct run_result {
    std::string out;
    kernel_id kernel;
    double cpu_seconds = 0;
    uint64_t instructions = 0;
};

double cpu_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Boots `c`, types VER, then `setup`, the prompt and the corpus for drive `drive`.
run_result run(const vpc::config& c, const std::vector<std::string>& setup, char drive,
               const std::string& image_bytes) {
    run_result r;
    vpc::machine m(c);
    std::vector<std::string> lines = {"VER"};
    size_t next = 0;
    double start = cpu_now();
    std::string failure;
    try {
        m.boot([&](std::string& line) {
            if (next == 1) {
                r.kernel = identify(m.output());
                lines.insert(lines.end(), setup.begin(), setup.end());
                lines.push_back(std::string("PROMPT ") + "ORACLE$G");
                for (const std::string& l : corpus_for(r.kernel, image_bytes, drive)) lines.push_back(l);
            }
            if (next == lines.size()) return false;
            line = lines[next++];
            return true;
        });
    } catch (const vpc::failure& e) {
        failure = e.what();
    }
    r.cpu_seconds = cpu_now() - start;
    r.instructions = m.instructions();
    for (char ch : m.output())
        if (ch != '\r') r.out += ch;
    EXPECT_EQ(failure, "") << r.out;
    for (const std::string& v : m.watched().violations) ADD_FAILURE() << v;
    return r;
}

// ---- comparing ----

// What must differ between the two runs, made equal; each rule is as narrow as its reason.
std::string normalise(std::string s) {
    // The drive under test is B: on the kernel's own run and D: on the mapped one; the client
    // programs' labels name D: on both.
    s = std::regex_replace(s, std::regex("\\b[BD]:"), "@:");
    s = std::regex_replace(s, std::regex("\\b([Dd]rive) [BD]\\b"), "$1 @");
    // The volumes differ: the floppy has no label, the host's is the redirector's; a serial
    // number belongs to a disk.
    s = std::regex_replace(s, std::regex("(Volume in drive @)[^\\n]*"), "$1");
    s = std::regex_replace(s, std::regex("[^\\n]*Volume Serial Number is[^\\n]*\\n"), "");
    s = std::regex_replace(s, std::regex("(Directory PATH listing) for Volume [^\\n]*"), "$1");
    // The free space is each disk's own.
    s = std::regex_replace(s, std::regex("[ \\t]*[0-9][0-9,.]*[KMG]? +((Mega|Kilo|Giga) )?bytes free"), " N bytes free");
    // Stamps: an entry made during the run has the time of that run's clock; a directory's is
    // its creation on FAT but its last change on the host. The seed's stamp (06-15-94 10:30a)
    // stays, so that a copy that keeps its source's time is still checked.
    std::string out;
    std::istringstream lines(s);
    static const std::regex stamp("\\b[0-9]{1,2}-[0-9]{1,2}-[0-9]{2,4} +[0-9]{1,2}:[0-9]{2}[ap]?");
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_search(l, m, stamp)) {
            bool seeded = std::regex_search(m.str(), std::regex("^0?6-15-(19)?94 +10:30a?$"));
            if (!seeded || l.find("<DIR>") != std::string::npos) {
                // The blanks before it too: DIR right-aligns an hour of one digit.
                std::string before = m.prefix().str();
                while (!before.empty() && before.back() == ' ') before.pop_back();
                l = before + " <stamp>" + m.suffix().str();
            }
        }
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
        // Code page 437's line drawing (TREE) as \xNN, so that differences.md stays plain text.
        for (unsigned char c : l) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += c < 0x80 ? std::string(1, char(c)) : std::string(hex);
        }
        out += "\n";
    }
    return out;
}

// The normalised transcript cut at each corpus line typed at the prompt (`typed`, with @ the
// drive), from the line to the next, one entry per line typed ("" where it was not typed at the
// prompt): what a line runs echoes at the prompt (FreeCOM's FOR) stays in its section, and a
// line typed as the answer to a question is in the section of the line that asked.
std::vector<std::string> sections(const std::string& out, const std::vector<std::string>& typed) {
    std::vector<size_t> starts(typed.size(), std::string::npos);
    size_t at = out.find(PROMPT);
    for (size_t i = 0; i < typed.size() && at != std::string::npos; i++) {
        size_t found = out.find(std::string(PROMPT) + typed[i] + "\n", at);
        if (found == std::string::npos) continue;
        starts[i] = found + std::strlen(PROMPT);
        at = found + 1;
    }
    std::vector<std::string> s(typed.size());
    for (size_t i = 0; i < typed.size(); i++) {
        if (starts[i] == std::string::npos) continue;
        size_t end = std::string::npos;
        for (size_t j = i + 1; j < typed.size() && end == std::string::npos; j++)
            if (starts[j] != std::string::npos) end = starts[j] - std::strlen(PROMPT);
        s[i] = out.substr(starts[i], end == std::string::npos ? std::string::npos : end - starts[i]);
    }
    return s;
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// A line diff: ' ', '-' (the kernel's own drive only), '+' (D: only) and the line.
std::vector<std::string> diff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1));
    for (size_t i = a.size(); i-- > 0;)
        for (size_t j = b.size(); j-- > 0;)
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    std::vector<std::string> out;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            out.push_back(" " + a[i++]);
            j++;
        } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
            out.push_back("+" + b[j++]);
        } else {
            out.push_back("-" + a[i++]);
        }
    }
    return out;
}

// differences.md: the table's rows, | kernel | command | own drive | D: | reading |; the lines in
// a cell separated by <br>, each in backquotes, "(none)" for none, \| for a bar.
struct listed {
    std::string kernel, command;
    std::vector<std::string> own, mapped;
    bool seen = false;
};

std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::string cell;
    for (size_t i = 1; i < row.size(); i++) {
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            cell += '|';
            i++;
        } else if (row[i] == '|') {
            out.push_back(cell);
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return out;
}

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b + 1 - a);
}

std::string unquoted(const std::string& s) {
    std::string t = trimmed(s);
    return t.size() >= 2 && t.front() == '`' && t.back() == '`' ? t.substr(1, t.size() - 2) : t;
}

std::vector<std::string> cell_lines(const std::string& cell) {
    std::vector<std::string> out;
    if (trimmed(cell) == "(none)") return out;
    std::string c = cell;
    for (size_t at; (at = c.find("<br>")) != std::string::npos;) {
        out.push_back(unquoted(c.substr(0, at)));
        c = c.substr(at + 4);
    }
    out.push_back(unquoted(c));
    return out;
}

std::vector<listed> listed_differences() {
    std::vector<listed> out;
    std::istringstream in(file_text(DIFFERENCES));
    bool table = false;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("| kernel |", 0) == 0) {
            table = true;
            continue;
        }
        if (!table || l.rfind("|---", 0) == 0) continue;
        if (l.empty() || l[0] != '|') {
            table = false;
            continue;
        }
        std::vector<std::string> c = cells(l);
        if (c.size() < 5) continue;
        out.push_back({trimmed(c[0]), unquoted(c[1]), cell_lines(c[2]), cell_lines(c[3])});
    }
    return out;
}

std::string cell_text(const std::vector<std::string>& lines) {
    if (lines.empty()) return "(none)";
    std::string s;
    for (const std::string& l : lines) {
        std::string q;
        for (char c : l) q += c == '|' ? std::string("\\|") : std::string(1, c);
        s += (s.empty() ? "`" : "<br>`") + q + "`";
    }
    return s;
}

std::string quoted_command(const std::string& command) {
    std::string q;
    for (char c : command) q += c == '|' ? std::string("\\|") : std::string(1, c);
    return "`" + q + "`";
}

// Compares one command's output (or the trees, command "(tree)") and reports what the list
// does not give.
void compare(const std::string& kernel, const std::string& command, const std::vector<std::string>& own,
             const std::vector<std::string>& mapped, std::vector<listed>& list) {
    std::vector<std::string> d = diff(own, mapped), only_own, only_mapped;
    for (const std::string& l : d) {
        if (l[0] == '-') only_own.push_back(l.substr(1));
        if (l[0] == '+') only_mapped.push_back(l.substr(1));
    }
    if (only_own.empty() && only_mapped.empty()) return;
    bool has_entry = false;
    for (listed& e : list) {
        if (kernel.rfind(e.kernel, 0) != 0 || e.command != command) continue;
        has_entry = true;
        if (e.own == only_own && e.mapped == only_mapped) {
            e.seen = true;
            return;
        }
    }
    std::string text;
    for (const std::string& l : d) text += l + "\n";
    ADD_FAILURE() << kernel << ": " << command << (has_entry ? ": not the difference listed" : ": a difference not listed")
                  << " (- the kernel's own drive, + D:)\n"
                  << text << "as a row of differences.md:\n| " << kernel << " | " << quoted_command(command)
                  << " | " << cell_text(only_own) << " | " << cell_text(only_mapped) << " | |";
}

struct temp_dir {
    fs::path path;
    temp_dir() {
        char tmpl[] = "/tmp/oracle-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~temp_dir() {
        // The read-only seed files must be writable again to go.
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(path))
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
        fs::remove_all(path);
    }
};

} // namespace

// Each kernel's transcripts and trees, its own FAT drive B: against D:.
TEST(OracleEmulated, TheMappedDriveDoesWhatTheKernelsOwnDriveDoes) {
    std::vector<std::string> images = dos_images();
    if (images.empty()) GTEST_SKIP() << "no DOS boot image: set HOSTBRIDGE_DOS_IMAGES (;-separated floppy images)";
    std::vector<listed> list = listed_differences();
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        temp_dir tmp;
        fs::path share = tmp.path / "share", empty = tmp.path / "empty", fat = tmp.path / "b.img";
        fs::create_directories(share);
        fs::create_directories(empty);
        seed_host(share);
        seed_fat(fat, share);
        if (HasFatalFailure()) return;
        const std::string image_bytes = file_text(image);
        // A: is a copy of the boot floppy with the client programs for the drive under test, and
        // BRIDGE and HOSTDISK: BRIDGE is resident on both runs, so that programs load at the
        // same addresses (DEBUG shows its segment).
        auto boot_copy = [&](const std::string& name, char drive) {
            fs::path a = tmp.path / name;
            fs::copy_file(image, a);
            fs::permissions(a, fs::perms::owner_write, fs::perm_options::add);
            for (const char* p : {"STDIO.COM", "SEEKEND.COM", "FILEOPS.COM", "DEVICES.COM"})
                sh("mcopy -i " + shell_quote(a) + " " +
                   shell_quote(fs::path(PROGRAM_DIR) / std::string(1, drive) / p) + " ::/" + p);
            for (const char* p : {"BRIDGE.COM", "HOSTDISK.COM"})
                sh("mcopy -i " + shell_quote(a) + " " + shell_quote(fs::path(vpc::default_dos_dir()) / p) + " ::/" + p);
            return a.string();
        };

        vpc::config own;
        own.boot_floppy = boot_copy("a-own.img", 'B');
        own.floppy_b = fat.string();
        own.write_images = true; // the tree is read back from the file afterwards
        own.share = empty.string();
        own.watch = vpc::watch_mode::record;
        own.timeout = 300;
        vpc::config mapped = own;
        mapped.boot_floppy = boot_copy("a-mapped.img", 'D');
        mapped.floppy_b = "none";
        mapped.write_images = false;
        mapped.share = share.string();
        if (HasFatalFailure()) return;

        run_result a = run(own, {"A:\\BRIDGE"}, 'B', image_bytes);
        run_result b = run(mapped, {"A:\\BRIDGE", "A:\\HOSTDISK D:"}, 'D', image_bytes);
        EXPECT_NE(a.out.find("Redirector Installed"), std::string::npos) << a.out;
        const std::string kernel = a.kernel.name;
        std::printf("%s (%s): own drive %.1f s CPU, %.0f million instructions; D: %.1f s CPU, %.0f million "
                    "instructions\n",
                    kernel.c_str(), fs::path(image).filename().c_str(), a.cpu_seconds, double(a.instructions) / 1e6,
                    b.cpu_seconds, double(b.instructions) / 1e6);
        EXPECT_EQ(b.kernel.name, kernel);
        EXPECT_NE(b.out.find("Redirector Installed"), std::string::npos) << b.out;

        // ORACLE_TRANSCRIPTS=DIR keeps both transcripts there, to read a difference in full.
        if (const char* keep = std::getenv("ORACLE_TRANSCRIPTS")) {
            std::string stem = fs::path(image).stem().string();
            std::ofstream(fs::path(keep) / (stem + "-own.txt")) << a.out;
            std::ofstream(fs::path(keep) / (stem + "-mapped.txt")) << b.out;
        }
        std::vector<std::string> commands = corpus_for(a.kernel, image_bytes, '@');
        std::vector<std::string> sa = sections(normalise(a.out), commands), sb = sections(normalise(b.out), commands);
        // Both runs reached the corpus's last line.
        EXPECT_NE(sa.back(), "") << a.out;
        EXPECT_NE(sb.back(), "") << b.out;
        for (size_t i = 0; i < commands.size(); i++)
            if (sa[i] != "" || sb[i] != "")
                compare(kernel, commands[i], split_lines(sa[i]), split_lines(sb[i]), list);
        compare(kernel, "(tree)", fat_tree(fat), host_tree(share), list);
        for (listed& e : list)
            if (!e.seen && kernel.rfind(e.kernel, 0) == 0)
                ADD_FAILURE() << kernel << ": the difference that differences.md lists for " << e.command
                              << " no longer appears (own drive " << cell_text(e.own) << ", D: "
                              << cell_text(e.mapped) << ")";
        for (listed& e : list) e.seen = false;
    }
}
