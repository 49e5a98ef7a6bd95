#include "host/code_pages.h"

#include <algorithm>
#include <array>
#include <utility>

namespace hostfs {

namespace {

using upper_half = std::array<char16_t, 128>;

// The characters of the bytes 80h-FFh, from the code pages' Unicode mappings.
constexpr upper_half CP437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80h
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90h
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0h
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0h
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0h
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0h
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // E0h
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0h
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr upper_half CP850 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80h
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90h
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0h
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, // B0h
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, // C0h
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, // D0h
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, // E0h
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, // F0h
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

const upper_half& table(codepage cp) { return cp == codepage::cp850 ? CP850 : CP437; }

// The capital of a Latin letter (the only letters DOS upper-cases), or the character itself.
char32_t latin_capital(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20; // Latin-1, the division sign aside
    if (c == 0xFF) return 0x178;                              // y with diaeresis
    if (c == 0x131) return U'I';                              // dotless i
    return c;
}

// The plain capital under an accented one, for a code page that lacks the accented one.
char plain_capital(char32_t c) {
    static const char PLAIN[] = "AAAAAA-CEEEEIIIIDNOOOOO-OUUUUY-"; // C0h-DEh
    if (c == 0x178) return 'Y';
    if (c < 0xC0 || c > 0xDE || PLAIN[c - 0xC0] == '-') return 0;
    return PLAIN[c - 0xC0];
}

struct tables {
    std::array<std::pair<char32_t, std::uint8_t>, 128> by_char; // sorted
    std::array<std::uint8_t, 256> upper;
};

std::uint8_t find(const tables& t, char32_t c) {
    if (c < 0x80) return std::uint8_t(c);
    auto it = std::lower_bound(t.by_char.begin(), t.by_char.end(), std::make_pair(c, std::uint8_t(0)));
    return it != t.by_char.end() && it->first == c ? it->second : 0;
}

tables make_tables(codepage cp) {
    tables t;
    for (int i = 0; i < 128; ++i) t.by_char[i] = {table(cp)[i], std::uint8_t(0x80 + i)};
    std::sort(t.by_char.begin(), t.by_char.end());
    for (int b = 0; b < 256; ++b) {
        char32_t c = cp_to_unicode(cp, std::uint8_t(b));
        char32_t cap = latin_capital(c);
        std::uint8_t up = std::uint8_t(b);
        if (cap != c) {
            if (std::uint8_t in_page = find(t, cap))
                up = in_page;
            else if (char plain = plain_capital(cap))
                up = std::uint8_t(plain);
        }
        t.upper[b] = up;
    }
    return t;
}

const tables& tables_of(codepage cp) {
    static const tables t437 = make_tables(codepage::cp437);
    static const tables t850 = make_tables(codepage::cp850);
    return cp == codepage::cp850 ? t850 : t437;
}

// One character of UTF-8 at `i`, which moves past it; -1 for a malformed, overlong or surrogate
// sequence.
long next_utf8(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int n = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
    if (n < 0 || i + std::size_t(n) >= s.size()) return -1; // no such lead byte, or cut short
    long c = b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
        unsigned char cont = byte(i + std::size_t(k));
        if ((cont & 0xC0) != 0x80) return -1;
        c = (c << 6) | (cont & 0x3F);
    }
    static const long MIN[] = {0, 0x80, 0x800, 0x10000};
    if (c < MIN[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
    i += std::size_t(n) + 1;
    return c;
}

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace

char32_t cp_to_unicode(codepage cp, std::uint8_t b) { return b < 0x80 ? char32_t(b) : table(cp)[b - 0x80]; }

std::uint8_t cp_from_unicode(codepage cp, char32_t c) { return find(tables_of(cp), c); }

std::uint8_t cp_upper(codepage cp, std::uint8_t b) { return tables_of(cp).upper[b]; }

bool cp_from_utf8(codepage cp, std::string_view utf8, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < utf8.size();) {
        long c = next_utf8(utf8, i);
        if (c <= 0) return false;
        std::uint8_t b = cp_from_unicode(cp, char32_t(c));
        if (!b) return false;
        out += char(b);
    }
    return true;
}

std::string cp_to_utf8(codepage cp, std::string_view text) {
    std::string out;
    for (char ch : text) put_utf8(out, cp_to_unicode(cp, static_cast<unsigned char>(ch)));
    return out;
}

} // namespace hostfs
