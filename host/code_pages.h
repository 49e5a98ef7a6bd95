#pragma once
// The code pages a guest's names are written in: host names (UTF-8) into the bytes DOS shows,
// and back, and the upper case of DOS's names in each.
#include <cstdint>
#include <string>
#include <string_view>

namespace hostfs {

enum class codepage : std::uint16_t { cp437 = 437, cp850 = 850 };

// The character a byte stands for (ASCII below 80h, taken as it is).
char32_t cp_to_unicode(codepage cp, std::uint8_t b);
// The byte of a character; 0 when the code page lacks it.
std::uint8_t cp_from_unicode(codepage cp, char32_t c);
// A byte upper-cased as DOS upper-cases names in the code page: a-z, and every lower-case letter
// to its capital where the code page has one, else to its plain capital (a with a circumflex in
// 437 becomes A); bytes without case stay.
std::uint8_t cp_upper(codepage cp, std::uint8_t b);

// A host name in the code page; false when it is not UTF-8 or has a character the code page lacks.
bool cp_from_utf8(codepage cp, std::string_view utf8, std::string& out);
// A name in the code page as UTF-8.
std::string cp_to_utf8(codepage cp, std::string_view text);

} // namespace hostfs
