#pragma once
// DOS names for host names, and DOS-style pattern matching. The rule that maps a directory's
// host names to the DOS names the guest sees is written out in names.cpp.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "host/code_pages.h"

namespace hostfs {

// The 11-byte packed 8+3 form, upper-cased: base in bytes 0-7, extension in 8-10, blank-padded.
using dos_packed = std::array<char, 11>;

// Whether a name in the code page's bytes is a DOS 8.3 name (any case).
bool dos_valid_83(std::string_view name);
bool dos_device_name(std::string_view name);            // base names a DOS device (CON, NUL, LPT1 ...)
std::string dos_upper(std::string_view s, codepage cp); // as DOS upper-cases names in cp
// A host name's own DOS name: the name in the code page, upper-cased, when that is an 8.3 name;
// "" when the name needs an alias.
std::string dos_short_name(std::string_view host, codepage cp);
std::string dos_alias(std::string_view host, unsigned probe);

// The DOS names of all the entries of one directory (no "." or ".."), in the order given.
std::vector<std::string> dos_assign_names(const std::vector<std::string>& hosts, codepage cp);

// Packs a DOS name or a search pattern; "*" fills the rest of its field with "?".
dos_packed dos_pack(std::string_view name);
// "?" matches any character, the blank padding included; anything else must be equal.
bool dos_match(const dos_packed& pattern, const dos_packed& name);

// ---- long names ----
// Whether a name in the code page's bytes is one DOS can hold as a long name: 1 to 255 bytes,
// none of them a control character (below 20h, or 7Fh) or one of \ / : * ? " < > |, and not
// "." or "..". With `pattern`, * and ? are allowed too.
bool dos_long_valid(std::string_view name, bool pattern = false);
// A host name's long name: the name in the code page, its case and blanks kept, when the code
// page has all its characters and DOS can hold it; "" when the entry is shown by its DOS name.
std::string dos_long_name(std::string_view host, codepage cp);
// A pattern of a long search matched against a name (both in the code page), without regard to
// case: * matches any run of characters, ? any one character or none at the end of the name or
// before a dot, and a dot followed by nothing but wildcards matches the end of the name too, so
// that "*.*" matches every name, "README.*" README too.
bool dos_long_match(std::string_view pattern, std::string_view name, codepage cp);

// The volume label naming an export, as NAME.EXT text (at most 8 + 1 + 3 characters).
std::string dos_label(std::string_view export_name);

} // namespace hostfs
