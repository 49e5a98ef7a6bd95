// Character devices named on a mapped drive. FreeDOS, MS-DOS 4.00 and Enhanced DR-DOS hand the
// redirector a path whose last component is a device's name (NUL, CON.TXT, LPT1, any character
// device in DOS's chain) when a directory of the drive comes before it: D:\SUB\NUL. On their own
// drives that name is the device in any directory that exists (the batch idiom IF EXIST
// D:\SUB\NUL asks whether D:\SUB exists), so here too: an open or create gives the kernel a file
// table entry on the device, which the kernel then reads, writes, asks (IOCTL) and closes through
// the driver itself, never through the redirector; a find first finds the device, and the find
// next after it nothing; the other calls fail as the kernel's own drive fails them; a missing
// directory gives ERR_PATH_NOT_FOUND.
#include "dosdefs/device.h"
#include "dosdefs/redir.h"
#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"

far_ptr dev_chain; // 0:0 until installation: no devices
// MS-DOS 4.00's answers until installation chooses the kernel's (resident/core/install.cpp).
dev_answer_set dev_answers = {
    {0, 0, ERR_FILE_NOT_FOUND, ERR_ACCESS_DENIED, ERR_ACCESS_DENIED, ERR_NO_MORE_FILES, EXT_OPENED, 0}};

// The search id of a find first that found a device: no host search has it.
const uint32_t DEV_SEARCH = 0xFFFFFFFF;
// The host file id of an entry on a device: none, and none whose position is kept.
const uint16_t DEV_FID = 0xFFFF;

// The device the last component of `path` names (its name before any extension), or 0:0.
static far_ptr dev_named(const char* path) {
    const char* base = path_base((char*)path);
    // DOS gives the name qualified, in upper case, as the drivers' names are.
    char name[8];
    for (uint16_t n = 0; n < 8; n++) name[n] = ' ';
    for (uint16_t n = 0; base[n] && base[n] != '.'; n++) {
        if (n == 8) return far_make(0, 0);
        name[n] = base[n];
    }
    dev_header h;
    far_ptr dev = dev_chain;
    // Bounded: a chain that a broken driver looped can not hang the call.
    for (uint16_t left = 64; left && dev.off != 0xFFFF && !far_is_null(dev); left--) {
        far_copy(far_near(&h), dev, sizeof h);
        uint16_t i = 0;
        while (i < 8 && h.dh_name[i] == (uint8_t)name[i]) i++;
        if (i == 8 && (h.dh_attr & DEV_CHAR)) return dev;
        dev = far_make(h.dh_next.seg, h.dh_next.off);
    }
    return far_make(0, 0);
}

// 0 when the directory that holds the path's last component exists (the root always does).
static uint16_t dev_dir_check(char* path) {
    char* base = path_base(path);
    if (base - path < 2) return 0;
    char sep = base[-1];
    base[-1] = 0;
    uint16_t code = srv_name_req(SRV_CHKDIR, path) ? ERR_PATH_NOT_FOUND : 0;
    base[-1] = sep;
    return code;
}

uint16_t dev_find(char* pattern, srv_findrec* rec) {
    if (far_is_null(dev_named(pattern))) return DEV_NONE;
    uint16_t code = dev_dir_check(pattern);
    if (code) return code;
    // One entry, found at once; the search id tells find next that nothing follows.
    mem_zero(rec, sizeof *rec);
    const char* base = path_base(pattern);
    for (uint16_t i = 0; base[i] && base[i] != '.'; i++) rec->fr_name[i] = base[i];
    rec->fr_search_id = DEV_SEARCH;
    rec->fr_entry_attr = ATTR_DEVICE;
    uint32_t now = dos_now();
    rec->fr_time = (uint16_t)now;
    rec->fr_date = (uint16_t)(now >> 16);
    return 0;
}

// The file table entry, as the kernels fill one for a device of their own: attribute 0, no
// size, the time of the open, the device's name; the device bit, not at its end, the driver's
// low attribute bits. Not remote, so that the kernel itself serves every call on the handle from
// then on. `name` is the path, whose last component loses its extension here.
static void dev_open(far_ptr dev, char* name) {
    far_ptr sft = dos_cur_sft();
    char* base = path_base(name);
    while (*base && *base != '.') base++;
    *base = 0;
    sft_fill_new(sft, name, DEV_FID, 0);
    uint16_t attr = FAR_GET(dev, dev_header, dh_attr);
    sft_put(sft, sf_devinfo, (uint16_t)((attr & DEV_ID_BITS) | SF_ISDEVICE | SF_NOT_EOF));
    sft_put(sft, sf_devptr, dev);
}

// Which of dev_answers each redirector function from 0Dh (set attributes) to 18h (create) gets.
static const uint8_t DEV_CALLS[] = {
    DEV_SET_ATTR,  DEV_SET_ATTR,  // 0Dh, 0Eh set attributes
    DEV_FILE_INFO, DEV_FILE_INFO, // 0Fh, 10h get attributes
    DEV_CHANGE,    DEV_CHANGE,    // 11h, 12h rename
    DEV_CHANGE,    DEV_CHANGE,    // 13h, 14h delete
    DEV_OPEN,      DEV_OPEN,      // 15h, 16h open
    DEV_CREATE,    DEV_CREATE,    // 17h, 18h create
};
static_assert(REDIR_SETATTR == 0x0D && REDIR_SEQ_CREATE == 0x18, "the calls in DEV_CALLS");

bool dev_served(uint8_t fn) {
    if (fn == REDIR_FNEXT || fn == REDIR_SEQ_FNEXT) {
        if (srch_get(dos_dta(), sb_state2) != DEV_SEARCH) return false;
        set_error(dev_answers.code[DEV_FIND_NEXT]);
        return true;
    }
    uint8_t call = (uint8_t)(fn - REDIR_SETATTR);
    bool ext = fn == REDIR_EXT_OPEN && dos4_calls();
    if (ext)
        call = (DOS_GET(ext_action) & EXT_IF_EXISTS) == EXT_EXISTS_FAIL ? DEV_CREATE : DEV_OPEN;
    else if (call >= sizeof DEV_CALLS)
        return false;
    else
        call = DEV_CALLS[call];
    // A create with DOS's "must not exist" is a create new.
    if (call == DEV_CREATE && !ext && !(caller_word() >> 8)) call = DEV_OPEN;
    bool rename = fn == REDIR_RENAME || fn == REDIR_SEQ_RENAME;
    char* name = get_name1();
    char* to = rename ? get_name2() : name;
    if (!name || !to) return false; // the handler answers that
    uint8_t ah = (uint8_t)(dos_call_ax() >> 8);
    if (dev_answers.code[DEV_WILDCARD] && (has_wildcard(name) || has_wildcard(to)) && ah != 0x13 &&
        ah != 0x17) { // not the FCB calls, whose names may have them
        set_error(dev_answers.code[DEV_WILDCARD]);
        return true;
    }
    far_ptr dev = dev_named(name);
    if (far_is_null(dev)) {
        name = to;
        dev = dev_named(name);
    }
    if (far_is_null(dev)) return false;
    if (ext) dos_ext_action(dev_answers.code[DEV_EXT_ACTION]);
    uint16_t code = dev_dir_check(name);
    if (!code) code = dev_answers.code[call];
    if (!code) {
        dev_open(dev, name);
        frame_ok();
    }
    set_error(code);
    return true;
}
