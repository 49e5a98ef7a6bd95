// The FCB handle cache. Programs that use File Control Blocks open files and rarely close them,
// so their host files are kept here under ids of the cache's own: at most fcb_maxopen open on the
// host at once and MAXFCBS slots, both limits kept by least-recent use on a 16-bit clock. A slot's
// cycle is part of every id handed out for it, so an id whose slot went to another file is seen
// to be stale. A parked file (slot kept, host file closed) is re-opened by name on its next use.
#include "resident/fcbs/fcbs.h"
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

fcb_entry fcb_list[MAXFCBS];
uint16_t fcb_maxopen = 5;
uint16_t fcb_nopen;
uint16_t fcb_clock = 1;

static_assert(FCB_NAMELEN >= PREFIX_LEN, "every host path that translation gives out fits a slot");

INSTALL_CODE(fcb_init) void fcb_init() {
    fcb_clock = 1;
    fcb_nopen = 0;
    fcb_maxopen = 5;
    for (uint16_t i = 0; i < MAXFCBS; i++) {
        fcb_list[i].fcb_inuse = 0;
        fcb_list[i].fcb_isopen = 0;
        fcb_list[i].fcb_age = 0;
        fcb_list[i].fcb_owner = 0;
        fcb_list[i].fcb_purged = 0;
        fcb_list[i].fcb_refs = 0;
    }
}

static void fcb_touch(fcb_entry* e) {
    if (e->fcb_age == fcb_clock) return;
    e->fcb_age = ++fcb_clock;
    if (fcb_clock != 0x8000) return;
    // Rebase every age by half the range; the order among recent entries is kept, and every
    // entry older than that becomes the oldest possible (1), never "unused" (0).
    TRACE("LRU clock roll-over\n");
    fcb_clock -= 0x4000;
    for (uint16_t i = 0; i < MAXFCBS; i++) {
        uint16_t age = fcb_list[i].fcb_age;
        if (age) fcb_list[i].fcb_age = age > 0x4000 ? age - 0x4000 : 1;
    }
}

static uint16_t fcb_mkid(uint16_t index, uint8_t cycle) { return index + cycle * 256; }

static fcb_entry* fcb_lookup(uint16_t id) {
    uint16_t index = id & 0xFF;
    if (index >= MAXFCBS) {
        msg_printf("###bad fcb_fid %x\n", index);
        return nullptr;
    }
    fcb_entry* e = &fcb_list[index];
    if ((id >> 8) == e->fcb_cycle && e->fcb_inuse) return e;
    msg_printf("###bad fcb cycle %x (%x)...\n", id, e->fcb_cycle);
    key_wait();
    return nullptr;
}

// Closes the entry's host file and keeps the slot.
static uint16_t fcb_shut(fcb_entry* e) {
    if (!e->fcb_inuse) assert_fail(ASSERT_SHUT_IN_USE);
    if (!e->fcb_isopen) return 0;
    uint16_t code = srv_close(e->fcb_rmt);
    if (code) {
        msg_printf("###FCB cache close failed %x...\n", code);
        key_wait();
    }
    e->fcb_isopen = 0;
    e->fcb_rmt = 0xFFFF;
    fcb_nopen--;
    return code;
}

// The least recently used entry among those in use (or, with `open_only`, those open on the
// host); on equal ages the lowest index. Null when there is none.
static fcb_entry* fcb_oldest(bool open_only) {
    fcb_entry* victim = nullptr;
    for (uint16_t i = 0; i < MAXFCBS; i++) {
        fcb_entry* e = &fcb_list[i];
        if (!(open_only ? e->fcb_isopen : e->fcb_inuse)) continue;
        if (!victim || e->fcb_age < victim->fcb_age) victim = e;
    }
    return victim;
}

// Makes room for one more open host file, when the limit is reached, by parking the least
// recently used one.
static void fcb_shed() {
    if (fcb_nopen < fcb_maxopen) return;
    fcb_entry* victim = fcb_oldest(true);
    if (!victim) return;
    if (!victim->fcb_inuse) assert_fail(ASSERT_VICTIM_IN_USE);
    uint16_t code = fcb_shut(victim);
    TRACE("Too many open: closed %s %x\n", victim->fcb_name, code);
}

static uint16_t fcb_free(fcb_entry* e) {
    if (!e->fcb_inuse) return 0;
    uint16_t code = fcb_shut(e);
    // A purged opener's FCB still holds its id: the cycle never comes round to it again, or that
    // FCB would reach the file the slot holds then.
    e->fcb_cycle++;
    if (e->fcb_purged == (0x100 | e->fcb_cycle)) e->fcb_cycle++;
    e->fcb_inuse = 0;
    e->fcb_owner = 0;
    e->fcb_refs = 0;
    return code;
}

// A free slot, purging the least recently used one when all are taken.
static uint16_t fcb_slot() {
    for (uint16_t i = 0; i < MAXFCBS; i++)
        if (!fcb_list[i].fcb_inuse) return i;
    fcb_entry* victim = fcb_oldest(false);
    msg_printf("###Slots exhausted - purging oldest %s age=%x\n", victim->fcb_name, victim->fcb_age);
    key_wait();
    victim->fcb_purged = 0x100 | victim->fcb_cycle;
    fcb_free(victim);
    return (uint16_t)(victim - fcb_list);
}

// Makes sure the entry's host file is open, re-opening a parked one by name.
static uint16_t fcb_reopen(fcb_entry* e) {
    if (!e->fcb_inuse) assert_fail(ASSERT_REOPEN_IN_USE);
    if (e->fcb_isopen) return 0;
    fcb_shed();
    uint16_t fid = 0;
    uint16_t code = srv_open(e->fcb_name, e->fcb_mode, &fid);
    TRACE("Re-open %s rmt=%x\n", e->fcb_name, fid);
    if (code) {
        msg_printf("###Reopen failed %x %s...\n", code, e->fcb_name);
        key_wait();
        fcb_free(e);
        return code;
    }
    fcb_nopen++;
    e->fcb_isopen = 1;
    e->fcb_rmt = fid;
    // The fresh host file stands at 0, whatever an earlier file of the same id left recorded.
    posn_record(fid, 0);
    return 0;
}

uint16_t fcb_find(uint16_t id) {
    fcb_entry* e = fcb_lookup(id);
    if (!e) return 0xFFFF;
    fcb_touch(e);
    if (fcb_reopen(e)) return 0xFFFF;
    return e->fcb_rmt;
}

// One more FCB holds the slot's id (at most 255 count: beyond, the end of the process frees it).
static void fcb_ref(fcb_entry* e) {
    if (e->fcb_refs != 0xFF) e->fcb_refs++;
}

// Fills a slot with a host file just opened or created; gives the slot's id.
static uint16_t fcb_fill(uint16_t index, uint16_t fid, const char* path, uint8_t mode) {
    fcb_entry* e = &fcb_list[index];
    fcb_ref(e);
    fcb_nopen++;
    e->fcb_inuse = 1;
    e->fcb_isopen = 1;
    e->fcb_rmt = fid;
    text_copy(e->fcb_name, path, FCB_NAMELEN);
    e->fcb_mode = mode;
    posn_record(fid, 0);
    fcb_touch(e);
    return fcb_mkid(index, e->fcb_cycle);
}

uint16_t fcb_open(const char* path, uint8_t mode, uint16_t owner, uint16_t* id) {
    // A parked file is re-opened by its stored name, so a name that does not fit is refused
    // rather than stored cut, which would re-open some other file.
    if (text_len(path) > FCB_NAMELEN) return ERR_PATH_NOT_FOUND;
    for (uint16_t i = 0; i < MAXFCBS; i++) {
        fcb_entry* e = &fcb_list[i];
        if (!e->fcb_inuse || !text_eq(e->fcb_name, path)) continue;
        // The file is cached already: both openers share the slot, and the host file starts
        // afresh at position 0 for the new one.
        TRACE("Fcb open: merging\n");
        fcb_ref(e);
        fcb_shut(e);
        fcb_touch(e);
        uint16_t code = fcb_reopen(e);
        if (code) return code;
        if (!e->fcb_isopen) assert_fail(ASSERT_FOUND_OPEN);
        uint32_t posn = 0;
        code = srv_seek(e->fcb_rmt, &posn);
        if (code) {
            msg_printf("###fcb open-seek to 0 failed\n");
            key_wait();
        }
        *id = fcb_mkid(i, e->fcb_cycle);
        return code;
    }
    fcb_shed();
    uint16_t fid = 0;
    uint16_t code = srv_open(path, mode, &fid);
    if (code) return code;
    uint16_t index = fcb_slot();
    fcb_entry* e = &fcb_list[index];
    if (e->fcb_isopen) assert_fail(ASSERT_NEW_CLOSED);
    e->fcb_owner = owner;
    *id = fcb_fill(index, fid, path, mode);
    return 0;
}

uint16_t fcb_create(const char* path, uint8_t attr, uint16_t owner, uint16_t* id) {
    if (text_len(path) > FCB_NAMELEN) return ERR_PATH_NOT_FOUND;
    // Every cached opener of the path loses its host file (the create truncates it anyway); a
    // slot of the same owner is taken over, so the ids it handed out now mean the new file.
    uint16_t where = MAXFCBS;
    for (uint16_t i = 0; i < MAXFCBS; i++) {
        fcb_entry* e = &fcb_list[i];
        if (!e->fcb_inuse || !text_eq(e->fcb_name, path)) continue;
        fcb_shut(e);
        if (e->fcb_owner == owner) where = i;
    }
    fcb_shed();
    uint16_t fid = 0;
    uint16_t code = srv_create(path, attr, 0, &fid);
    if (code) return code;
    if (where == MAXFCBS) {
        where = fcb_slot();
        fcb_list[where].fcb_owner = owner;
    }
    *id = fcb_fill(where, fid, path, SF_RDWR);
    return 0;
}

// A close: the slot stays while another FCB's open shares it.
uint16_t fcb_release(uint16_t id) {
    fcb_entry* e = fcb_lookup(id);
    if (!e) return 0;
    if (e->fcb_refs > 1) {
        e->fcb_refs--;
        return 0;
    }
    return fcb_free(e);
}

void fcb_eulogy(uint16_t owner) {
    for (uint16_t i = 0; i < MAXFCBS; i++) {
        fcb_entry* e = &fcb_list[i];
        if (!e->fcb_inuse || e->fcb_owner != owner) continue;
        uint16_t code = fcb_free(e);
        if (code) {
            msg_printf("###Eulogy close failed %x %s\n", code, e->fcb_name);
            key_wait();
        }
        TRACE("Eulogy close %s\n", e->fcb_name);
    }
}

// Before the redirector goes: every slot freed and its host file closed. A slot outlasts DOS's
// file table entry until its process ends where a kernel's FCB close does not reach the
// redirector, and the host must keep no file of a redirector that is gone.
void fcb_close_all() {
    for (uint16_t i = 0; i < MAXFCBS; i++) fcb_free(&fcb_list[i]);
}
