// The host path prefixes of the drives: eight slots, and for each drive letter a reference to the
// slot that holds its prefix.
#include "resident/bridge/bridge.h"

char prefix_slots[PREFIX_SLOTS][PREFIX_LEN + 1];
uint8_t prefix_drive[26]; // 0: no prefix; otherwise the slot number + 1

static uint16_t prefix_drive_of(uint8_t letter) {
    if (letter >= 'A' && letter <= 'Z') letter = (uint8_t)(letter + ('a' - 'A'));
    return (uint8_t)(letter - 'a');
}

const char* prefix_of(uint16_t drive) {
    if (drive >= 26 || !prefix_drive[drive]) return 0;
    return prefix_slots[prefix_drive[drive] - 1];
}

uint16_t prefix_clear(uint16_t drive) {
    if (drive >= 26 || !prefix_drive[drive]) return 0;
    prefix_slots[prefix_drive[drive] - 1][0] = 0;
    prefix_drive[drive] = 0;
    return 1;
}

// A map text is the drive letter, a colon and the prefix. A prefix that does not fit its slot is
// refused rather than cut: a cut prefix would quietly name another host directory.
uint16_t prefix_set(far_ptr text) {
    uint8_t letter = far_rd8(text);
    if (!letter || far_rd8_at<1>(text) != ':') return 0;
    uint16_t drive = prefix_drive_of(letter);
    if (drive >= 26) return 0;
    far_ptr src = far_add(text, 2);
    uint16_t len = 0;
    while (len <= PREFIX_LEN && far_rd8(far_add(src, len))) len++;
    if (len > PREFIX_LEN) return 0;

    prefix_clear(drive);
    uint16_t slot = 0;
    while (slot < PREFIX_SLOTS && prefix_slots[slot][0]) slot++;
    if (slot == PREFIX_SLOTS) return 0;
    char* p = prefix_slots[slot];
    for (uint16_t i = 0; i < len; i++) p[i] = (char)far_rd8(far_add(src, i));
    p[len] = 0;
    if (len && (p[len - 1] == '\\' || p[len - 1] == '/')) p[--len] = 0;
    prefix_drive[drive] = (uint8_t)(slot + 1);
    // Nothing left, or only the root: the drive simply has no prefix.
    if (!len || (len == 1 && p[0] == '\\')) prefix_clear(drive);
    return 1;
}

uint16_t prefix_get(uint16_t drive, far_ptr out) {
    const char* p = prefix_of(drive);
    if (!p) {
        far_wr8(out, 0);
        return 0;
    }
    uint16_t i = 0;
    for (; i < PREFIX_LEN && p[i]; i++) far_wr8(far_add(out, i), (uint8_t)p[i]);
    far_wr8(far_add(out, i), 0);
    return 1;
}

void prefix_reset() {
    for (uint16_t d = 0; d < 26; d++) prefix_drive[d] = 0;
    for (uint16_t s = 0; s < PREFIX_SLOTS; s++) prefix_slots[s][0] = 0;
}
