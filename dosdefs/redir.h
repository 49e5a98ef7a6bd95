// The network redirector functions: AL of the INT 2Fh AX=11xxh calls that DOS makes for a drive
// marked CDS_NET. Most come in two numbers that the redirector serves alike.
#pragma once
#include <stdint.h>

enum : uint8_t {
    REDIR_INSTALL_CHECK = 0x00,
    REDIR_RMDIR = 0x01,
    REDIR_SEQ_RMDIR = 0x02,
    REDIR_MKDIR = 0x03,
    REDIR_SEQ_MKDIR = 0x04,
    REDIR_CHDIR = 0x05,
    REDIR_CLOSE = 0x06,
    REDIR_COMMIT = 0x07,
    REDIR_READ = 0x08,
    REDIR_WRITE = 0x09,
    REDIR_LOCK = 0x0A,
    REDIR_UNLOCK = 0x0B,
    REDIR_DISKINFO = 0x0C,
    REDIR_SETATTR = 0x0D,
    REDIR_SEQ_SETATTR = 0x0E,
    REDIR_FILEINFO = 0x0F,
    REDIR_SEQ_FILEINFO = 0x10,
    REDIR_RENAME = 0x11,
    REDIR_SEQ_RENAME = 0x12,
    REDIR_DELETE = 0x13,
    REDIR_SEQ_DELETE = 0x14,
    REDIR_OPEN = 0x15,
    REDIR_SEQ_OPEN = 0x16,
    REDIR_CREATE = 0x17,
    REDIR_SEQ_CREATE = 0x18,
    REDIR_SEQ_FFIRST = 0x19,
    REDIR_SEQ_FNEXT = 0x1A,
    REDIR_FFIRST = 0x1B,
    REDIR_FNEXT = 0x1C,
    REDIR_PROCESS_END = 0x1D,
    REDIR_ASSIGN = 0x1E,
    REDIR_PRINTER_SETUP = 0x1F,
    REDIR_FLUSH = 0x20,
    REDIR_SEEK_END = 0x21,
    REDIR_EXT_OPEN = 0x2E, // DOS 4.0 and later: INT 21h AH=6Ch
};
