// Compile-time checks of format strings against their arguments, for the two formatters of the
// DOS programs (bridge's msg_printf, hostdisk's out_printf). A format is read as both formatters
// read it: '%', flags out of " +-0", a width, an optional 'l' or 'L', then the conversion. A
// conversion without its argument, an argument of the wrong kind (a far pointer for %x, a number
// for %s, a 32-bit msg_long for a 16-bit %d), a conversion the formatter does not have, or an
// argument left over stops the build at the call.
#pragma once
#include <stdint.h>

namespace fmt {

enum arg_kind : uint8_t { ARG_END, ARG_NUMBER, ARG_TEXT, ARG_LONG, ARG_BAD };

// Integers, characters and enumerations are numbers; char pointers are texts; other pointers and
// structures are nothing a format can show (a formatter specialises kind_of for its own types).
template <class T> struct kind_of { static constexpr arg_kind value = __is_class(T) ? ARG_BAD : ARG_NUMBER; };
template <class T> struct kind_of<T*> { static constexpr arg_kind value = ARG_BAD; };
template <> struct kind_of<char*> { static constexpr arg_kind value = ARG_TEXT; };
template <> struct kind_of<const char*> { static constexpr arg_kind value = ARG_TEXT; };

template <class T> struct identity { using type = T; };

// Called only when a check fails: not being constexpr, it makes the failure a compile error
// whose message names it.
void format_does_not_match_its_arguments();

// The rules of one formatter: what an 'l' conversion takes, and which letters it converts.
struct rules {
    bool long_is_pair;   // 'l' takes a 32-bit ARG_LONG (bridge) or any number (hostdisk)
    bool fold_case;      // conversions in either case (bridge)
    const char* numbers; // the conversion letters that take a number
};
inline constexpr rules BRIDGE_RULES = {true, true, "cdx"};
inline constexpr rules HOSTDISK_RULES = {false, false, "cdux"};

consteval bool has(const char* set, char c) {
    for (; *set; set++)
        if (*set == c) return true;
    return false;
}

consteval void check(const rules& r, const char* f, const arg_kind* arg) {
    for (; *f; f++) {
        if (*f != '%') continue;
        f++;
        while (*f == ' ' || *f == '+' || *f == '-' || *f == '0') f++;
        while (*f >= '0' && *f <= '9') f++;
        bool is_long = *f == 'l' || *f == 'L';
        if (is_long) f++;
        char c = r.fold_case && *f >= 'A' && *f <= 'Z' ? (char)(*f + ('a' - 'A')) : *f;
        if (c == '%') continue;
        arg_kind want = ARG_TEXT;
        if (c == 's')
            want = ARG_TEXT;
        else if (has(r.numbers, c))
            want = is_long && r.long_is_pair ? ARG_LONG : ARG_NUMBER;
        else
            format_does_not_match_its_arguments();
        if (*arg++ != want) format_does_not_match_its_arguments();
    }
    if (*arg != ARG_END) format_does_not_match_its_arguments();
}

// A format string checked against the argument types A: converts from a constant text only.
template <const rules& R, class... A> struct checked {
    const char* text;
    consteval checked(const char* s) : text(s) {
        const arg_kind kinds[] = {kind_of<A>::value..., ARG_END};
        check(R, s, kinds);
    }
};

} // namespace fmt
