// hostdisk (also started as ANNEX): marks DOS drive letters as network drives served by the
// resident redirector `bridge`, tells it each drive's host path prefix, and reports the state.
// It shares no code with bridge and reaches it only through INT 2Fh AH=51h and DOS's drive table.
#pragma once
#include "dosdefs/cds.h"
#include "dosdefs/lol.h"
#include "platform/far_field.h"
#include "platform/platform.h"
#include "protocol/control.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include <stddef.h>
#include <stdint.h>

// Every text buffer holds 81 characters and a NUL.
const uint16_t TEXT_MAX = 81;
const uint16_t TEXT_BUF = TEXT_MAX + 1;

// ---- the control interface of bridge (INT 2Fh AH=51h, AL = subfunction) ----
uint16_t ctl_call(uint8_t func, uint16_t bx, far_ptr esdi);
void ctl_require(); // ends the program with code 1 when bridge is absent

// ---- DOS's list of lists and drive table (dosdefs/lol.h, dosdefs/cds.h) ----
// Their fields are reached through their declarations (platform/far_field.h).
#define lol_get(field) FAR_GET(dos_lol, list_of_lists, field)
#define cds_get(e, field) FAR_GET(e, cds_entry, field)
#define cds_put(e, field, v) FAR_PUT(e, cds_entry, field, v)
// The drive table's entries are 81 bytes long in DOS 3.x, 88 from DOS 4.0 on: cds_init sets
// cds_size from the version DOS gives.
extern uint16_t cds_size;
void cds_init();
uint8_t cds_count();            // entries in the drive table
far_ptr cds_at(uint16_t drive); // entry of a drive index (0 for A:)
bool cds_set(uint16_t drive, bool make);
far_ptr bridge_ifs(); // bridge's file system header for the drive table (dosdefs/cds.h)

// ---- program-wide state ----
extern char prog_name[TEXT_BUF];
extern bool annex_mode;
extern far_ptr dos_lol; // the list of lists, from dos_lists() at start-up
extern bool status_at_exit;
extern bool drive_changed;
extern char prefix_buf[TEXT_BUF];
extern char map_buf[TEXT_BUF];

[[noreturn]] void finish(uint8_t code);
void show_usage();
void handle_switch(char* word);
void drive_word(char* word);
void drive_map(const char* map);
void check_root(const char* map);
void status_report();
void cds_dump();

// ---- host name and environment ----
enum : uint16_t { ENV_OK = 0, ENV_UNKNOWN = 1 };
// dst holds TEXT_BUF bytes; a translation that would not fit ends the program (path_too_long).
uint16_t env_translate(const char* src, char* dst);
uint16_t host_getenv(const char* name, char* value);
void machine_name_get(char* buf); // at least 16 bytes
void machine_name_set(const char* name);
// Prints "Path too long: <text>" and ends the program: a cut path would name another directory.
[[noreturn]] void path_too_long(const char* text);

// ---- strings ----
void far_strncpy(char* dst, far_ptr src, uint16_t n);
void trim_right(char* s);
bool in_set(char c, const char* set);
int16_t last_of(const char* s, const char* set); // -1: none
uint16_t next_word(char* dst, const char* text, uint16_t pos, const char* seps);
void drive_part(char* dst, const char* path);

// ---- output to standard output ----
// out_printf takes %s, %c, %d, %u, %x with optional '0' flag, width and 'l' (e.g. %02d, %04x,
// %08lx). Every argument is carried as a 32-bit number or a string, so the same call is right in
// the 16-bit and the 64-bit build.
struct out_arg {
    uint32_t n;
    const char* s;
};
inline out_arg out_val(const char* s) { return out_arg{0, s}; }
inline out_arg out_val(char* s) { return out_arg{0, s}; }
template <class T> inline out_arg out_val(T v) { return out_arg{(uint32_t)v, nullptr}; }
void out_vprintf(const char* fmt, const out_arg* args, uint16_t count);
// The format is checked against the arguments at compile time (runtime/format.h).
template <class... A>
inline void out_printf(fmt::checked<fmt::HOSTDISK_RULES, typename fmt::identity<A>::type...> fmt, A... a) {
    const out_arg args[sizeof...(A) + 1] = {out_val(a)..., out_arg{0, nullptr}};
    out_vprintf(fmt.text, args, sizeof...(A));
}
