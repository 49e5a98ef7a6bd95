// DOS paths as the kernel qualifies them before it hands them to a redirector, names in 8.3 form,
// and the extended-error details of the error codes.
#include <cctype>
#include <vector>

#include "vpc/dos_files.h"
#include "vpc/impl.h"

namespace vpc {

namespace {

// Characters a DOS file name may not hold (besides the control characters).
bool bad_name_char(char c) {
    static const std::string bad = " \"+,/:;<=>[\\]|.";
    return static_cast<unsigned char>(c) < 0x20 || bad.find(c) != std::string::npos;
}

// Appends up to `width` characters of a name part to `out`; a '*' fills the rest with '?' and
// ends the part. False for a character no name may hold.
bool take_part(const std::string& s, size_t& i, size_t width, std::string& out) {
    bool filled = false;
    while (i < s.size() && s[i] != '.') {
        char c = s[i++];
        if (filled) continue;
        if (c == '*') {
            out.append(width - out.size(), '?');
            filled = true;
            continue;
        }
        if (c != '?' && bad_name_char(c)) return false;
        if (out.size() < width) out += c; // DOS drops what is beyond the 8.3 form
    }
    return true;
}

} // namespace

bool name_83(const std::string& component, std::string& out) {
    std::string s = upper(component);
    if (s.empty() || s[0] == '.') return false;
    size_t i = 0;
    std::string base, ext;
    if (!take_part(s, i, 8, base)) return false;
    if (i < s.size()) {
        i++; // the dot
        if (!take_part(s, i, 3, ext)) return false;
        if (i < s.size()) return false; // a second dot
    }
    if (base.empty()) return false;
    out = ext.empty() ? base : base + "." + ext;
    return true;
}

std::string unpack_83(const uint8_t* packed) {
    std::string base, ext;
    for (int i = 0; i < 8 && packed[i]; i++) base += char(packed[i]);
    for (int i = 8; i < 11 && packed[i]; i++) ext += char(packed[i]);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

uint16_t qualify(machine& m, const std::string& text, wildcards wild, dos_name& out) {
    dos_kernel& dos = m.dos();
    std::string s = text;
    uint8_t drive = dos.default_drive();
    if (s.size() >= 2 && s[1] == ':') {
        char letter = char(std::toupper(static_cast<unsigned char>(s[0])));
        if (letter < 'A' || letter > 'Z') return ERR_DRIVE;
        drive = uint8_t(letter - 'A');
        s = s.substr(2);
    }
    if (!(dos.drive_flags(drive) & CDS_INUSE)) return ERR_DRIVE;
    uint16_t cds = dos.cds(drive);

    std::vector<std::string> parts;
    if (s.empty() || (s[0] != '\\' && s[0] != '/')) {
        // Relative to the drive's current directory, which its drive table entry holds already
        // qualified after the root backslash.
        std::string cur = m.read_asciiz(DOS_SEG, uint16_t(cds + CDS_PATH), 67);
        uint16_t root = m.rd16(DOS_SEG, uint16_t(cds + CDS_ENDPTR));
        std::string part;
        for (size_t i = root + 1u; i < cur.size(); i++) {
            if (cur[i] == '\\') {
                if (!part.empty()) parts.push_back(part);
                part.clear();
            } else {
                part += cur[i];
            }
        }
        if (!part.empty()) parts.push_back(part);
    }
    std::vector<std::string> given;
    std::string part;
    for (char c : s) {
        if (c == '\\' || c == '/') {
            given.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    given.push_back(part);
    bool wild_last = false;
    for (size_t i = 0; i < given.size(); i++) {
        const std::string& g = given[i];
        bool last = i + 1 == given.size();
        if (g.empty() || g == ".") continue;
        if (g == "..") {
            if (parts.empty()) return ERR_PATH;
            parts.pop_back();
            continue;
        }
        std::string n;
        if (!name_83(g, n)) return ERR_PATH;
        bool w = n.find('?') != std::string::npos;
        if (w && (!last || wild == wildcards::refused)) return ERR_PATH;
        wild_last = w;
        parts.push_back(n);
    }
    std::string path = std::string(1, char('A' + drive)) + ":\\";
    for (size_t i = 0; i < parts.size(); i++) path += (i ? "\\" : "") + parts[i];
    if (path.size() > 66) return ERR_PATH; // the drive table's 67 bytes with the NUL
    const std::string& tail = given.back();
    out.drive = drive;
    out.path = path;
    out.wild = wild_last;
    out.named = !tail.empty() && tail != "." && tail != "..";
    return 0;
}

error_info error_details(uint16_t code, bool network) {
    // class: 1 out of resource, 3 authorization, 7 application, 8 not found, 10 locked,
    // 12 already exists, 13 unknown; action: 2 retry later, 3 ask the user, 4 abort;
    // locus: 1 unknown, 2 block device, 3 network.
    uint8_t disk = network ? 3 : 2;
    switch (code) {
    case ERR_FUNCTION: return {7, 4, 1};
    case ERR_NOT_FOUND:
    case ERR_PATH:
    case ERR_DRIVE:
    case ERR_NO_MORE: return {8, 3, disk};
    case ERR_TOO_MANY: return {1, 4, 1};
    case ERR_ACCESS: return {3, 3, disk};
    case ERR_HANDLE:
    case ERR_ACCESS_CODE: return {7, 4, 1};
    case ERR_CURRENT_DIR:
    case ERR_NOT_SAME_DEVICE: return {13, 3, disk};
    case ERR_SHARING:
    case ERR_LOCK: return {10, 2, disk};
    case ERR_NET_UNSUPPORTED: return {13, 3, 3};
    case ERR_EXISTS: return {12, 3, disk};
    default: return {13, 4, disk};
    }
}

} // namespace vpc
