// The assertion reports of the resident program, in one table.
//
// These are fixed output, not references into this source: users and tests know each report by
// its condition text, module name and line number exactly as written here ("###ASSERT failed
// '<cond>' file <module> line <line>..."). Moving or rewording the code that raises one must not
// change them, and nobody should "correct" a line number to match this source.
#pragma once
#include <stdint.h>

struct pinned_assert {
    const char* cond;
    const char* module;
    uint16_t line;
};

// The host channel: a transaction larger than the payload area.
inline constexpr pinned_assert ASSERT_TRANSFER_SIZE = {"txlen <= MAXDATA && rxmax <= MAXDATA ", "servif", 93};
// The file operations.
inline constexpr pinned_assert ASSERT_POSITION = {"posn == sfp -> sf_posn ", "bridge", 153};
inline constexpr pinned_assert ASSERT_FCB_MODE = {"sfp -> sf_mode & SFT_ISFCB ", "bridge", 175};
inline constexpr pinned_assert ASSERT_NOT_FCB_LOCK = {"! (sfp -> sf_mode & SFT_ISFCB )", "bridge", 1045};
// The FCB cache.
inline constexpr pinned_assert ASSERT_SHUT_IN_USE = {"ff -> fcb_inuse ", "fcbs", 119};
inline constexpr pinned_assert ASSERT_VICTIM_IN_USE = {"victim-> fcb_inuse ", "fcbs", 167};
inline constexpr pinned_assert ASSERT_REOPEN_IN_USE = {"ff -> fcb_inuse ", "fcbs", 240};
inline constexpr pinned_assert ASSERT_FOUND_OPEN = {"ff -> fcb_isopen ", "fcbs", 413};
inline constexpr pinned_assert ASSERT_NEW_CLOSED = {"! ff -> fcb_isopen ", "fcbs", 447};
