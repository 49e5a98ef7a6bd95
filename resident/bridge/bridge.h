// File operations: the redirector handlers, the DOS kernel structures they work on, and the
// translation of DOS paths into host paths.
#pragma once
#include "platform/platform.h"
#include "resident/servif/servif.h"
#include "runtime/text.h"

// ---- DOS kernel data, file table entry and find area ----
enum : uint16_t {
    DOS_FCBS = 0x044, DOS_ERR_LOCUS = 0x2D1, DOS_ERR_CODE = 0x2D2, DOS_ERR_ACTION = 0x2D4,
    DOS_ERR_CLASS = 0x2D5, DOS_DTA = 0x2DA, DOS_CALL_AX = 0x2E6, DOS_PID = 0x2E8,
    DOS_ERR_ALLOW = 0x2F7, DOS_SRCH_ATTR = 0x508, DOS_USER_REGS = 0x51E, DOS_CUR_SFT = 0x536,
    DOS_NAME1 = 0x54A, DOS_NAME2 = 0x54C
};
const uint8_t DOS_DATA_MAGIC = 0xE9;

// Offsets within an SFT entry.
enum : uint16_t {
    SF_REFS = 0x00, SF_MODE = 0x02, SF_ATTR = 0x04, SF_DEVINFO = 0x05, SF_DEVPTR = 0x07,
    SF_TIME = 0x0D, SF_DATE = 0x0F, SF_SIZE = 0x11, SF_POSN = 0x15, SF_FCBID = 0x1B,
    SF_FID = 0x1D, SF_NAME = 0x20, SF_OWNER = 0x31
};
const uint16_t SF_ACCESS = 0x0007, SF_SHARE = 0x0070, SFT_ISFCB = 0x8000;
const uint16_t SF_REMOTE = 0x8000, SF_UNWRITTEN = 0x4000;

// Offsets within the 53-byte find area (srch_block, then dir_entry).
enum : uint16_t {
    SB_DRIVE = 0x00, SB_KEY = 0x01, SB_ATTR = 0x0C, SB_STATE1 = 0x0D, SB_STATE3 = 0x0F,
    SB_STATE2 = 0x11, DE_NAME = 0x15, DE_ATTR = 0x20, DE_TIME = 0x2B, DE_DATE = 0x2D,
    DE_CLUSTER = 0x2F, DE_SIZE = 0x31
};

extern uint8_t quiet_flag;
extern char share_msg[80];

uint16_t dos_fcbs();
far_ptr dos_dta();
uint16_t dos_call_ax();
uint16_t dos_pid();
uint16_t dos_srch_attr();
uint32_t dos_caller_addr();
far_ptr dos_cur_sft();
uint32_t dos_now();
uint8_t dos_crit_error(uint16_t ax, uint16_t code);
bool sharing_prompt(const char* name);
// Called on a process end: gives the own stack back in full when a critical-error prompt is
// outstanding, since the ending process's interrupted calls are dead (the user aborted it).
void dos_crit_abandon();
// Called first for every served call: true, with the error set, when the call arrives nested in
// a prompt that left too little of the own stack to serve it.
bool dos_crit_refused();

// Fields of an SFT entry or the find area, by offset.
inline uint8_t sft_rd8(far_ptr sft, uint16_t field) { return far_rd8(far_add(sft, field)); }
inline uint16_t sft_rd16(far_ptr sft, uint16_t field) { return far_rd16(far_add(sft, field)); }
inline uint32_t sft_rd32(far_ptr sft, uint16_t field) { return far_rd32(far_add(sft, field)); }
inline void sft_wr8(far_ptr sft, uint16_t field, uint8_t v) { far_wr8(far_add(sft, field), v); }
inline void sft_wr16(far_ptr sft, uint16_t field, uint16_t v) { far_wr16(far_add(sft, field), v); }
inline void sft_wr32(far_ptr sft, uint16_t field, uint32_t v) { far_wr32(far_add(sft, field), v); }

// ---- paths and names ----
const uint16_t PATH_BUF = 84;
const uint16_t PREFIX_SLOTS = 8;
const uint16_t PREFIX_LEN = 80;
extern char path_buf1[PATH_BUF];
extern char path_buf2[PATH_BUF];
uint16_t prefix_set(far_ptr text);
uint16_t prefix_clear(uint16_t drive);
uint16_t prefix_get(uint16_t drive, far_ptr out);
const char* prefix_of(uint16_t drive);     // the drive's prefix in its slot, or null
void prefix_reset();
// A host path never goes out cut short: a cut path can name another file. The operations that
// would have to cut one fail instead (prefix_apply gives 3, the others a null pointer), and the
// handlers answer DOS with error 3, path not found.
const uint16_t ERR_PATH = 3;
const uint16_t ERR_INVALID_FUNCTION = 1;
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
void op_create();
void op_close();
void op_read();
void op_write();
void op_lock(uint8_t lock);
void op_seek_end();
void op_ffirst();
void op_fnext();
void op_dir(uint16_t (*request)(const char*), const char* label);
void op_mkdir();
void op_delete();
void op_rename();
void op_fileinfo();
void op_setattr();
void op_diskinfo();
void op_procexit();

// The host's reply records, shared by the handlers rather than kept on the small own stack. No
// handler needs one across a point where another handler can run in between (the one nesting,
// a critical-error prompt, comes after open and create are done with theirs).
extern srv_statrec stat_rec;
extern srv_findrec find_rec;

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
void sft_set_posn(far_ptr sft, uint32_t posn);
uint16_t posn_sync(far_ptr sft);

// Helpers of the namespace handlers, open for tests.
uint16_t wild_delete(char* path);
uint16_t wild_rename(char* oldp, char* newp);
