// Placeholders for the file operations and the FCB cache, so that the redirector links and its
// core can be exercised before they exist. Every definition here is weak: the real one, linked
// from its own module, takes its place.
#include "resident/core/core.h"
#include "resident/bridge/bridge.h"
#include "resident/fcbs/fcbs.h"

#define PENDING __attribute__((weak))

PENDING void op_open() { set_error(1); }
PENDING void op_create() { set_error(1); }
PENDING void op_close() { set_error(1); }
PENDING void op_read() { set_error(1); }
PENDING void op_write() { set_error(1); }
PENDING void op_lock(uint8_t) { set_error(1); }
PENDING void op_seek_end() { set_error(1); }
PENDING void op_ffirst() { set_error(1); }
PENDING void op_fnext() { set_error(1); }
PENDING void op_dir(uint16_t (*)(const char*), const char*) { set_error(1); }
PENDING void op_mkdir() { set_error(1); }
PENDING void op_delete() { set_error(1); }
PENDING void op_rename() { set_error(1); }
PENDING void op_fileinfo() { set_error(1); }
PENDING void op_setattr() { set_error(1); }
PENDING void op_diskinfo() { set_error(1); }
PENDING void op_procexit() { set_error(1); }

PENDING void fcb_init() {}
PENDING void fcb_eulogy(uint16_t) {}

PENDING uint8_t quiet_flag;
PENDING char path_buf1[PATH_BUF];
PENDING uint16_t dos_fcbs() { return far_rd16(far_add(dos_data, DOS_FCBS)); }
