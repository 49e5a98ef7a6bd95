#include "host/names.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <unordered_set>

#include "host/wire.h"

// How host names become DOS names, one directory at a time:
//
// 1. A host name is taken into the guest's code page (437 or 850): UTF-8 characters become the
//    code page's bytes, e.g. "Müller.txt" -> "M\x81ller.txt" in 437. When every character has a
//    byte and the result is a DOS 8.3 name, it is shown upper-cased as DOS upper-cases in that code
//    page ("M\x9aLLER.TXT", MÜLLER.TXT). An 8.3 name is a base of 1 to 8 characters, optionally a
//    dot and an extension of 1 to 3, every character one of A-Z a-z 0-9 ! # $ % & ' ( ) - @ ^ _ `
//    { } ~ or a byte from 80h to FEh (FFh is a blank, and E5h may not come first: DOS marks
//    deleted directory entries with it), and a base that is not a DOS device name (CON, PRN, AUX,
//    NUL, COM1-COM4, LPT1-LPT3, CLOCK$), since DOS would open the device instead.
// 2. When several host names give the same DOS name, the smallest in byte order keeps it and the
//    others are handled as in 3, so that every DOS name of a directory is unique.
// 3. Every other name gets an alias: up to 4 characters of its cleaned base, "~", 3 base-36
//    characters of a 64-bit FNV-1a hash of the whole host name, then "." and up to 3 characters
//    of its cleaned extension, e.g. "longname.text" -> "LONG~Q7Z.TEX". Cleaning drops leading
//    dots, takes the extension after the last dot, upper-cases letters, drops dots and blanks,
//    and turns every run of other characters DOS does not allow (bytes above 0x7E included,
//    whatever the code page) into one "_".
// 4. Aliases are given in byte order of the host names. An alias that is already taken in the
//    directory (ignoring case) is hashed again with the next probe number.
//
// An alias therefore depends only on its host name, unless its hash collides with another
// name of the same directory: deleting or adding an unrelated file never renumbers it, and the
// same directory contents always give the same aliases. Every request that takes a path looks
// each component up first by its exact host name, then by its DOS name ignoring case; a name
// that does not exist yet (a file being created) is taken from the code page into UTF-8.

namespace hostfs {

namespace {

// The ASCII characters of DOS names: the only ones an alias is made of.
bool ascii_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '-':
    case '@':
    case '^':
    case '_':
    case '`':
    case '{':
    case '}':
    case '~': return true;
    default: return false;
    }
}

bool dos_char(unsigned char c) { return ascii_char(c) || (c >= 0x80 && c != 0xFF); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Upper-cases, drops dots and blanks, and folds runs of forbidden bytes into one "_".
std::string clean(std::string_view s) {
    std::string out;
    bool in_bad = false;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '.' || c == ' ') continue;
        if (ascii_char(c)) {
            out += upper(ch);
            in_bad = false;
        } else if (!in_bad) {
            out += '_';
            in_bad = true;
        }
    }
    return out;
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

void pack_field(std::string_view s, std::size_t& i, char* out, std::size_t width, bool stop_at_dot) {
    std::size_t n = 0;
    while (i < s.size() && !(stop_at_dot && s[i] == '.')) {
        char c = s[i++];
        if (c == '*') {
            while (n < width) out[n++] = '?';
        } else if (n < width) {
            out[n++] = upper(c);
        }
    }
}

} // namespace

std::string dos_upper(std::string_view s, codepage cp) {
    std::string out(s);
    // ASCII upper-cases alike in both code pages; only the bytes above need the table.
    for (char& c : out)
        c = static_cast<unsigned char>(c) < 0x80 ? upper(c) : char(cp_upper(cp, std::uint8_t(c)));
    return out;
}

bool dos_device_name(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    for (char& c : base) c = upper(c);
    static const char* const DEVICES[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                          "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
    for (const char* d : DEVICES)
        if (base == d) return true;
    return false;
}

bool dos_valid_83(std::string_view name) {
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string_view::npos && ext.empty()) return false; // "NAME." is no DOS name
    if (static_cast<unsigned char>(base[0]) == 0xE5) return false;
    for (char c : base)
        if (!dos_char(static_cast<unsigned char>(c))) return false;
    for (char c : ext)
        if (!dos_char(static_cast<unsigned char>(c))) return false; // a second dot fails here
    return !dos_device_name(name);
}

std::string dos_short_name(std::string_view host, codepage cp) {
    std::string name;
    if (!cp_from_utf8(cp, host, name) || !dos_valid_83(name)) return {};
    return dos_upper(name, cp);
}

std::string dos_alias(std::string_view host, unsigned probe) {
    std::string_view rest = host;
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    std::size_t dot = rest.rfind('.');
    std::string base = clean(rest.substr(0, dot));
    std::string ext = dot == std::string_view::npos ? std::string{} : clean(rest.substr(dot + 1));
    std::uint64_t h = mix(fnv1a(host) + probe * 0x9E3779B97F4A7C15ull);
    static const char DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out = base.substr(0, 4) + '~';
    for (int i = 0; i < 3; ++i) {
        out += DIGITS[h % 36];
        h /= 36;
    }
    if (!ext.empty()) out += '.' + ext.substr(0, 3);
    return out;
}

std::vector<std::string> dos_assign_names(const std::vector<std::string>& hosts, codepage cp) {
    std::vector<std::size_t> order(hosts.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return hosts[a] < hosts[b]; });

    std::vector<std::string> names(hosts.size());
    std::unordered_set<std::string> taken;
    std::vector<std::size_t> need_alias;
    for (std::size_t i : order) {
        std::string name = dos_short_name(hosts[i], cp);
        if (!name.empty() && taken.insert(name).second)
            names[i] = std::move(name);
        else
            need_alias.push_back(i);
    }
    for (std::size_t i : need_alias) {
        for (unsigned probe = 0;; ++probe) {
            std::string a = dos_alias(hosts[i], probe);
            if (taken.insert(a).second) {
                names[i] = std::move(a);
                break;
            }
        }
    }
    return names;
}

dos_packed dos_pack(std::string_view name) {
    dos_packed p;
    p.fill(' ');
    if (name == "." || name == "..") {
        std::copy(name.begin(), name.end(), p.begin());
        return p;
    }
    std::size_t i = 0;
    pack_field(name, i, p.data(), 8, true);
    if (i < name.size() && name[i] == '.') ++i;
    pack_field(name, i, p.data() + 8, 3, false);
    return p;
}

bool dos_match(const dos_packed& pattern, const dos_packed& name) {
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

bool dos_long_valid(std::string_view name, bool pattern) {
    if (name.empty() || name.size() > SRV_LONG_NAME_MAX || name == "." || name == "..") return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
        case '\\':
        case '/':
        case ':':
        case '"':
        case '<':
        case '>':
        case '|': return false;
        case '*':
        case '?':
            if (!pattern) return false;
            break;
        default: break;
        }
    }
    return true;
}

std::string dos_long_name(std::string_view host, codepage cp) {
    std::string name;
    if (!cp_from_utf8(cp, host, name) || !dos_long_valid(name)) return {};
    return name;
}

bool dos_long_match(std::string_view pattern, std::string_view name, codepage cp) {
    // What a DIR asks for most: every name, with no need to look at it.
    if (pattern.find_first_not_of('*') == std::string_view::npos && !pattern.empty()) return true;
    if (pattern == "*.*") return true;
    std::string p = dos_upper(pattern, cp), n = dos_upper(name, cp);
    // The pattern positions the name read so far can have reached, one flag each: a walk over
    // the name that never backtracks, at most pattern x name steps whatever the wildcards.
    std::vector<char> at(p.size() + 1, 0), next(p.size() + 1, 0);
    // What may match nothing: *, a ? before a dot or at the end, and a dot before the end of the
    // pattern when only wildcards follow it, at the end of the name.
    auto spread = [&](std::vector<char>& v, bool name_end, bool before_dot) {
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (!v[i]) continue;
            bool empty = p[i] == '*' || (p[i] == '?' && (name_end || before_dot));
            if (p[i] == '.' && name_end) empty = p.find_first_not_of("*?.", i + 1) == std::string::npos;
            if (empty) v[i + 1] = 1;
        }
    };
    at[0] = 1;
    for (std::size_t k = 0; k <= n.size(); ++k) {
        bool end = k == n.size();
        spread(at, end, !end && n[k] == '.');
        if (end) break;
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (!at[i]) continue;
            if (p[i] == '*')
                next[i] = 1;
            else if (p[i] == '?' || p[i] == n[k])
                next[i + 1] = 1;
        }
        at.swap(next);
    }
    return at[p.size()] != 0;
}

std::string dos_label(std::string_view export_name) {
    std::string s = clean(export_name);
    if (s.empty()) s = "HOST";
    s = s.substr(0, 11);
    if (s.size() > 8) s = s.substr(0, 8) + '.' + s.substr(8);
    return s;
}

} // namespace hostfs
