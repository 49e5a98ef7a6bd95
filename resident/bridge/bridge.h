// File operations: the redirector handlers, the DOS kernel structures they work on, and the
// translation of DOS paths into host paths.
#pragma once
#include "dosdefs/attr.h"
#include "dosdefs/errors.h"
#include "dosdefs/find.h"
#include "dosdefs/kernel.h"
#include "dosdefs/sda4.h"
#include "dosdefs/sft.h"
#include "platform/far_field.h"
#include "platform/platform.h"
#include "resident/servif/servif.h"
#include "runtime/text.h"

// ---- DOS kernel data, file table entry and find area ----
// Every field is reached through its declaration (dosdefs/, platform/far_field.h), which gives
// its offset and the width of the access: sft_get(sft, sf_fid), sft_put(sft, sf_posn, v),
// srch_get(area, sb_attr), dirent_put(area, de_size, v); the kernel data through the
// accessors below.
extern uint16_t dos_seg; // the segment of DOS's data that the handlers use
#define sft_get(sft, field) far_get_at<decltype(sft_entry::field), offsetof(sft_entry, field)>(sft)
#define sft_put(sft, field, v) far_put_at<decltype(sft_entry::field), offsetof(sft_entry, field)>((sft), (v))
#define srch_get(area, field) FAR_GET(area, srch_block, field)
#define srch_put(area, field, v) FAR_PUT(area, srch_block, field, v)
#define dirent_put(area, field, v) FAR_PUT(area, find_area, fa_dirent.field, v)

// Where the kernel keeps the fields the handlers use: their offsets in dos_seg, chosen once at
// installation for the kernel's layout, DOS 3.x's kernel data (dosdefs/kernel.h) or DOS 4.0's
// swappable data area (dosdefs/sda4.h). A field's width comes from its declaration, the same in
// both. A kernel without the extended open (DOS 3.x) has ext_action 0: it also keeps its drives'
// current directories from being removed itself.
// The layout holds one offset per group of fields that lie at the same distances from each other
// in both kernels (checked in install.cpp): the others are reached from their group's first,
// the distance folded into the access, and a group's fields used together load its offset once
// (64 resident bytes less than an offset per field, with clang and with g++).
struct dos_layout {
    uint16_t err_locus, call_ax, pid, srch_attr, user_regs, cur_sft, ext_action;
};
// Each field's group: err_code, err_action, err_class and dta follow err_locus; err_allow
// follows call_ax (pid has an offset of its own, moved on FreeDOS); name1, name2 and cur_cds
// (DOS 4.0 only) follow cur_sft; ext_attr and ext_mode follow ext_action.
#define DOS_GROUP_err_locus err_locus
#define DOS_GROUP_err_code err_locus
#define DOS_GROUP_err_action err_locus
#define DOS_GROUP_err_class err_locus
#define DOS_GROUP_dta err_locus
#define DOS_GROUP_call_ax call_ax
#define DOS_GROUP_err_allow call_ax
#define DOS_GROUP_pid pid
#define DOS_GROUP_srch_attr srch_attr
#define DOS_GROUP_user_regs user_regs
#define DOS_GROUP_cur_sft cur_sft
#define DOS_GROUP_name1 cur_sft
#define DOS_GROUP_name2 cur_sft
#define DOS_GROUP_cur_cds cur_sft
#define DOS_GROUP_ext_action ext_action
#define DOS_GROUP_ext_attr ext_action
#define DOS_GROUP_ext_mode ext_action
#define DOS_GROUP(field) DOS_GROUP_##field
// A field's distance from its group's first field (that of DOS 4.0's area).
#define DOS_FROM_(group, field) (uint16_t)(offsetof(dos4_sda, sda_##field) - offsetof(dos4_sda, sda_##group))
#define DOS_FROM2_(group, field) DOS_FROM_(group, field)
#define DOS_FROM(field) DOS_FROM2_(DOS_GROUP(field), field)
extern dos_layout dos_at;
extern const dos_layout LAYOUT3, LAYOUT4; // offsets from DOS 3.x's kernel data, DOS 4.0's area
// Sets dos_at from a layout whose area starts at `base` in dos_seg (installation).
void dos_layout_use(const dos_layout* table, uint16_t base);
#define DOS_BASE_(group) far_make(dos_seg, dos_at.group)
#define DOS_BASE(field) DOS_BASE_(DOS_GROUP(field))
#define DOS_GET(field) far_get_at<decltype(dos4_sda::sda_##field), DOS_FROM(field)>(DOS_BASE(field))
#define DOS_PUT(field, v) far_put_at<decltype(dos4_sda::sda_##field), DOS_FROM(field)>(DOS_BASE(field), (v))
// The same through a group's far address held at hand (DOS_BASE): one load of it for the group.
#define DOS_GET_IN(base, field) far_get_at<decltype(dos4_sda::sda_##field), DOS_FROM(field)>(base)
#define DOS_PUT_IN(base, field, v) far_put_at<decltype(dos4_sda::sda_##field), DOS_FROM(field)>((base), (v))
// The kernel makes DOS 4.0's calls: the extended open, the lock's parameter block.
inline bool dos4_calls() { return dos_at.ext_action != 0; }

extern uint8_t quiet_flag;
extern char share_msg[80];
// The error code of the sharing report: one DOS's command processor has no text of its own for,
// so that it asks INT 2Fh AH=05h for share_msg.
const uint8_t SHARE_TEXT_CODE = 0x90;

far_ptr dos_dta();
uint16_t dos_pid();
// Each read at one place: inline, since a call would cost more than the read.
__attribute__((always_inline)) inline uint16_t dos_call_ax() { return DOS_GET(call_ax); }
__attribute__((always_inline)) inline uint16_t dos_srch_attr() { return DOS_GET(srch_attr); }
// The INT 21h caller's return address, from the register block DOS saved for it: a far pointer
// read as one number, since it is only ever printed.
__attribute__((always_inline)) inline uint32_t dos_caller_addr() {
    return far_rd32_at<DOS_UREGS_RETURN>(DOS_GET(user_regs));
}
far_ptr dos_cur_sft();
// An extended open's result in CX (EXT_OPENED and the others), in the redirector's CX, which
// FreeDOS gives the program, and in the CX that DOS saved for the caller, which MS-DOS 4.00
// gives back unchanged when a redirector served the call.
void dos_ext_action(uint16_t action);
uint32_t dos_now();
uint8_t dos_crit_error(uint16_t ax, uint16_t code);
bool sharing_prompt(const char* name);
// Enhanced DR-DOS raises a critical error itself for a redirector's "not ready", but names no
// drive in it (its failing drive is a private field that it sets to 1Fh, no drive, for every
// redirector call: "Not ready error reading drive `"). There BRIDGE raises it instead, for the
// drive of the call's name, and the kernel gets "fail on INT 24h" when the user fails it: true
// when the user chose Retry. Elsewhere, and for a call on a handle (no name), false.
extern uint8_t not_ready_prompts;
bool not_ready_prompt();
// Called on a process end: gives the own stack back in full when a critical-error prompt is
// outstanding, since the ending process's interrupted calls are dead (the user aborted it).
void dos_crit_abandon();
// Called first for every served call: true, with the error set, when the call arrives nested in
// a prompt that left too little of the own stack to serve it.
bool dos_crit_refused();

// ---- paths and names ----
const uint16_t PATH_BUF = 84;
const uint16_t PREFIX_SLOTS = 8;
const uint16_t PREFIX_LEN = 80;
extern char path_buf1[PATH_BUF];
extern char path_buf2[PATH_BUF];
uint16_t prefix_set(far_ptr text);
uint16_t prefix_clear(uint16_t drive);
uint16_t prefix_get(uint16_t drive, far_ptr out);
const char* prefix_of(uint16_t drive); // the drive's prefix in its slot, or null
void prefix_reset();
// A host path never goes out cut short: a cut path can name another file. The operations that
// would have to cut one fail instead (prefix_apply gives ERR_PATH_NOT_FOUND, the others a null
// pointer), and the handlers answer DOS with ERR_PATH_NOT_FOUND.
uint16_t prefix_apply(char* buf);
char* host_path(char* buf);
char* get_name1();
char* get_name2();
char* path_base(char* path);
bool has_wildcard(const char* path);
void pack_name(char* out11, const char* name);
void unpack_name(char* out13, const char* packed11);
void wild_apply(const char* pattern, char* name);

// ---- handlers ----
void op_open();
void op_ext_open();
void op_create();
void op_close();
void op_read();
void op_write();
void op_lock();
void op_unlock();
void op_seek_end();
void op_ffirst();
void op_fnext();
void op_rmdir();
void op_chdir();
void op_mkdir();
void op_delete();
void op_rename();
void op_fileinfo();
void op_setattr();
void op_diskinfo();
void op_procexit();

// The host's reply records, shared by the handlers rather than kept on the small own stack. No
// handler needs one across a point where another handler can run in between (the one nesting,
// a critical-error prompt, comes after open and create are done with theirs). No handler needs
// both, so they share their memory.
union srv_records {
    srv_statrec stat; // open, create, file information
    srv_findrec find; // find first and next, the wildcard delete and rename
};
extern srv_records reply_recs;
inline srv_statrec& stat_rec = reply_recs.stat;
inline srv_findrec& find_rec = reply_recs.find;

// ---- position bookkeeping ----
// posn_cache holds where each host file id below 128 stands, as far as the redirector knows;
// posn_known tells which entries are known at all (one bit per id). After a transfer that
// failed part-way the host file may stand anywhere, so its entry is forgotten and the next
// transfer seeks first.
const uint16_t POSN_IDS = 128;
extern uint32_t posn_cache[POSN_IDS];
extern uint8_t posn_known[POSN_IDS / 8];
void posn_record(uint16_t fid, uint32_t posn);
void posn_forget(uint16_t fid);
void sft_fcb_refresh(far_ptr sft);
// Fills the entry of a file just made, or of a device: attribute attr, size 0, the time now;
// the name is the packed form of the path's last component.
void sft_fill_new(far_ptr sft, const char* name, uint16_t fid, uint8_t attr);
void sft_set_posn(far_ptr sft, uint32_t posn);
uint16_t posn_sync(far_ptr sft);

// ---- character devices named on a mapped drive (device.cpp) ----
extern far_ptr dev_chain; // the NUL device's header in the list of lists: the chain's first
// How the kernel's own drive answers the calls on a device's name that do not reach the device,
// measured on each kernel and chosen at installation: an error code, or 0 where the call opens
// the device; and CX of an extended open that opened it.
enum : uint8_t {
    DEV_OPEN,       // an open or create: 0
    DEV_CREATE,     // a create new (AH=5Bh, 6Ch failing if it exists)
    DEV_FILE_INFO,  // AX=4300h
    DEV_SET_ATTR,   // AX=4301h
    DEV_CHANGE,     // a delete or rename of the name, or a rename to it
    DEV_FIND_NEXT,  // the find next after a find first found the device
    DEV_EXT_ACTION, // CX of an extended open that opened the device
    DEV_WILDCARD,   // a handle call's name with a wildcard, which the kernel passes on: 0 serves it
    DEV_ANSWERS
};
struct dev_answer_set {
    uint8_t code[DEV_ANSWERS];
};
extern dev_answer_set dev_answers;
// Serves a path call whose name is a character device's (true), with `fn` the redirector
// function; false leaves the call to its handler.
bool dev_served(uint8_t fn);
// Find first's part of it: 0 with the device's entry in rec, or an error; DEV_NONE when the
// pattern names no device.
const uint16_t DEV_NONE = 0xFFFF;
uint16_t dev_find(char* pattern, srv_findrec* rec);

// Helpers of the namespace handlers, open for tests.
uint16_t wild_delete(char* path, uint8_t attr); // attr: the hidden and system bits that match
uint16_t wild_rename(char* oldp, char* newp);
