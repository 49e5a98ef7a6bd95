// The DOS fields the fuzz harnesses set up and check, at their offsets written out here as the
// tests' own independent record of the layout.
#pragma once
#include <cstdint>

namespace fuzz {

// The kernel data segment.
inline constexpr uint16_t DOS_ERR_LOCUS = 0x2D1, DOS_ERR_CLASS = 0x2D5, DOS_DTA = 0x2DA, DOS_CALL_AX = 0x2E6,
                          DOS_PID = 0x2E8, DOS_ERR_ALLOW = 0x2F7, DOS_SRCH_ATTR = 0x508,
                          DOS_USER_REGS = 0x51E, DOS_CUR_SFT = 0x536, DOS_NAME1 = 0x54A, DOS_NAME2 = 0x54C;
// The find area: the search block, then the directory entry.
inline constexpr uint16_t SB_DRIVE = 0x00, SB_KEY = 0x01, SB_ATTR = 0x0C, SB_STATE1 = 0x0D, SB_STATE3 = 0x0F,
                          SB_STATE2 = 0x11, DE_NAME = 0x15, DE_ATTR = 0x20, DE_TIME = 0x2B, DE_DATE = 0x2D,
                          DE_CLUSTER = 0x2F, DE_SIZE = 0x31;
// The list of lists.
inline constexpr uint16_t LOL_CDS = 0x16, LOL_LASTDRIVE = 0x21;
inline constexpr uint16_t ERR_PATH = 3;

} // namespace fuzz
