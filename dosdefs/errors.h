// DOS error codes (the numbering of INT 21h AH=59h) that the programs give, look for or pass on.
#pragma once
#include <stdint.h>

const uint16_t ERR_INVALID_FUNCTION = 1;
const uint16_t ERR_FILE_NOT_FOUND = 2;
const uint16_t ERR_PATH_NOT_FOUND = 3;
const uint16_t ERR_ACCESS_DENIED = 5;
const uint16_t ERR_NO_MEMORY = 8;    // insufficient memory
const uint16_t ERR_CURRENT_DIR = 16; // attempt to remove the current directory
const uint16_t ERR_NO_MORE_FILES = 18;
const uint16_t ERR_NOT_READY = 21;
const uint16_t ERR_SHARING = 32; // sharing violation
const uint16_t ERR_FILE_EXISTS = 80;
const uint16_t ERR_FAIL_I24 = 83; // the user answered a critical error with Fail
