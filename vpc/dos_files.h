// The file side of the DOS kernel model: qualified DOS paths, the file table and handles, the
// calls into the network redirector (INT 2Fh AX=11xxh) that a DOS 3.x kernel makes for drives
// marked `net` in the drive table, and the FCB table. Shared by vpc/dos_path.cpp,
// vpc/dos_files.cpp and vpc/dos_fcb.cpp; the command interpreter (vpc/shell.cpp) uses only
// INT 21h.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "vpc/dos_kernel.h"

namespace vpc {

// ---- DOS error codes the file functions give ----
inline constexpr uint16_t ERR_FUNCTION = 1, ERR_NOT_FOUND = 2, ERR_PATH = 3, ERR_TOO_MANY = 4, ERR_ACCESS = 5,
                          ERR_HANDLE = 6, ERR_ACCESS_CODE = 12, ERR_DRIVE = 15, ERR_CURRENT_DIR = 16,
                          ERR_NOT_SAME_DEVICE = 17, ERR_NO_MORE = 18, ERR_SHARING = 32, ERR_LOCK = 33,
                          ERR_NET_UNSUPPORTED = 50, ERR_EXISTS = 80;

// ---- file table entry fields beyond those of vpc/dos_kernel.h ----
inline constexpr uint16_t SF_DEVPTR = 0x07;
inline constexpr uint16_t SF_TIME = 0x0D;
inline constexpr uint16_t SF_DATE = 0x0F;
inline constexpr uint16_t SF_SIZE = 0x11;
inline constexpr uint16_t SF_POSN = 0x15;
inline constexpr uint16_t SF_FCBID = 0x1B;
inline constexpr uint16_t SF_FID = 0x1D;
inline constexpr uint16_t SFT_ISFCB = 0x8000;    // sf_mode: opened through an FCB
inline constexpr uint16_t SF_REMOTE = 0x8000;    // sf_devinfo: a redirector's file
inline constexpr uint16_t SF_UNWRITTEN = 0x4000; // sf_devinfo: not written since the open
inline constexpr uint16_t SF_ISDEVICE = 0x0080;  // sf_devinfo: a character device
inline constexpr uint16_t SF_REFS_BUSY = 0xFFFF; // sf_refs while an open is in progress

// ---- the find area and the program's DTA after find first / next ----
inline constexpr uint16_t SRCH_BLOCK_SIZE = 21; // kept in the program's DTA between calls
inline constexpr uint16_t SRCH_REMOTE = 0x80;   // drive byte bit 7: a redirector's search
inline constexpr uint16_t FIND_NAME = 0x15;     // dir_entry: packed 8+3 name
inline constexpr uint16_t FIND_ATTR = 0x20;
inline constexpr uint16_t FIND_TIME = 0x2B;
inline constexpr uint16_t FIND_DATE = 0x2D;
inline constexpr uint16_t FIND_SIZE = 0x31;
inline constexpr uint16_t DTA_ATTR = 0x15; // the documented 43-byte DTA layout
inline constexpr uint16_t DTA_TIME = 0x16;
inline constexpr uint16_t DTA_DATE = 0x18;
inline constexpr uint16_t DTA_SIZE = 0x1A;
inline constexpr uint16_t DTA_NAME = 0x1E; // NUL-terminated NAME.EXT, 13 bytes

// ---- FCBs ----
inline constexpr uint16_t FCB_DRIVE = 0x00; // 0 = default, 1 = A:
inline constexpr uint16_t FCB_NAME = 0x01;  // 8 + 3, blank-padded
inline constexpr uint16_t FCB_BLOCK = 0x0C; // current block (128 records)
inline constexpr uint16_t FCB_RECSIZE = 0x0E;
inline constexpr uint16_t FCB_FILESIZE = 0x10;
inline constexpr uint16_t FCB_DATE = 0x14;
inline constexpr uint16_t FCB_TIME = 0x16;
inline constexpr uint16_t FCB_SFT = 0x18;    // reserved area: index in the FCB table
inline constexpr uint16_t FCB_SERIAL = 0x19; // reserved area: which open of that entry
inline constexpr uint16_t FCB_CURREC = 0x20;
inline constexpr uint16_t FCB_RANDOM = 0x21;
inline constexpr uint16_t FCB_EXTENDED = 0xFF; // first byte of an extended FCB
inline constexpr uint16_t XFCB_ATTR = 0x06;    // its attribute byte
inline constexpr uint16_t XFCB_HEADER = 0x07;  // the FCB proper follows

// A path as DOS qualifies it: "D:\DIR\NAME.EXT", upper case, every component in 8.3 form with
// a '*' turned into '?' fill.
struct dos_name {
    uint8_t drive = 0; // 0 = A:
    std::string path;
    bool wild = false;  // '?' in the last component
    bool named = false; // the text ended in a name (not in a separator, "." or "..")
    bool root() const { return path.size() == 3; }
};

// What qualify() accepts in the last component.
enum class wildcards { refused, allowed };

// Qualifies `text` against the default drive and the drive's current directory (its drive table
// entry). Returns 0, ERR_PATH for a malformed path, a wildcard where none may be, a ".." above the
// root or a result longer than the drive table's 67 bytes, or ERR_DRIVE for a drive that is
// beyond LASTDRIVE or not in use.
uint16_t qualify(machine& m, const std::string& text, wildcards wild, dos_name& out);

// One component in 8.3 form ("*.TXT" -> "????????.TXT"); false for a malformed one.
bool name_83(const std::string& component, std::string& out);

// The 11-byte packed form of a directory entry as NAME.EXT ("README  TXT" -> "README.TXT").
std::string unpack_83(const uint8_t* packed11);

// The mapping between DOS error codes and the class, suggested action and locus INT 21h AH=59h
// reports.
struct error_info {
    uint8_t err_class, action, locus;
};
error_info error_details(uint16_t code, bool network);

// The state of the file functions beyond what DOS keeps in guest memory.
class dos_files {
public:
    dos_files(machine& m, dos_kernel& dos);
    // Installs the functions; each holds `self`, the state they share.
    void install(const std::shared_ptr<dos_files>& self);

    // ---- the kernel's helpers ----
    bool net_drive(uint8_t drive); // in use and marked `net`
    // Calls the redirector: INT 2Fh AX=11xxh on DOS's stack with `pushed` words, the carry set
    // beforehand so that a call nobody serves reads as ERR_NET_UNSUPPORTED. Returns 0 or the
    // error code; r holds the registers the redirector returned.
    uint16_t redirector(uint8_t fn, regs& r, std::initializer_list<uint16_t> pushed = {});
    void set_name1(const std::string& path);
    void set_name2(const std::string& path);
    void set_cur_sft(uint16_t entry);
    // Calls the redirector for the file table entry `entry`: the kernel's current entry and ES:DI
    // point at it; the other registers of r go in as they are.
    uint16_t redirector_on(uint16_t entry, uint8_t fn, regs& r, std::initializer_list<uint16_t> pushed = {});
    void fail(dos_call& c, uint16_t code, bool network);

    // ---- the file table ----
    uint16_t jft_size();
    uint32_t jft();                                          // seg << 16 | off of the current PSP's JFT
    uint16_t handle_entry(uint16_t handle, uint16_t& entry); // 0 or ERR_HANDLE
    bool remote(uint16_t entry);
    bool device(uint16_t entry);
    bool console(uint16_t entry); // a device entry of CON (vpc/dos_devices.cpp)
    void clear_entry(uint16_t entry);
    // A free entry among the `count` file table entries from `first`; 0 when all are taken.
    uint16_t free_entry(uint16_t first, uint16_t count);
    // Opens `path` (1116h) or creates it (1117h with `create_word` pushed) into the free entry
    // `entry`, made fresh with sf_mode `mode` and the current process as owner. sf_refs marks
    // the entry taken while the redirector works and is 1 after a success, 0 otherwise.
    uint16_t open_remote(uint16_t entry, const std::string& path, uint16_t mode, bool create,
                         uint16_t create_word);
    // The same with the redirector function `fn` (1116h, 1117h, 112Eh) and the word pushed for it;
    // r holds the registers the redirector returned.
    uint16_t open_remote_with(uint16_t entry, const std::string& path, uint16_t mode, uint8_t fn,
                              uint16_t word, regs& r);
    // Closes a redirector's entry (1106h); the redirector lowers sf_refs itself.
    uint16_t close_remote(uint16_t entry);
    int free_handle();                 // -1: the JFT is full
    void mark_written(uint16_t entry); // after a write of at least one byte
    void forget_entry(uint16_t entry);

    // ---- devices, handle and drive control (vpc/dos_devices.cpp) ----
    void install_devices(const std::shared_ptr<dos_files>& self);
    static bool device_name(const std::string& text); // an open of `text` opens a device
    // ---- names, FCB delete and rename, the redirection list (vpc/dos_names.cpp) ----
    void install_names(const std::shared_ptr<dos_files>& self);
    // ---- console input, clock, flags, commit, handle count, the gaps (vpc/dos_misc.cpp) ----
    void install_misc(const std::shared_ptr<dos_files>& self);
    // Runs the INT 21h function now installed for AH = r.ax >> 8 on the caller's frame, as
    // DOS's own functions call each other; r gets its results, the carry is returned.
    bool call_int21(dos_call& c, regs& r);

    // ---- the FCB table (vpc/dos_fcb.cpp) ----
    void install_fcb(const std::shared_ptr<dos_files>& self);
    void fcb_drop(uint16_t entry); // the entry free, its FCB bookkeeping gone
    void fcb_process_end(uint16_t psp);

    machine& m;
    dos_kernel& dos;
    uint16_t fcb_table = 0; // offset of the FCB table's first entry
    uint16_t fcb_count = 0;
    std::set<uint16_t> date_set; // entries whose date and time 5701h set
    uint16_t lock_region = 0;    // DOS 4.0's lock call: the region's offset and length (kernel memory)
    std::map<uint16_t, uint16_t> fcb_serial; // FCB table entry -> serial of its open
    std::map<uint16_t, uint64_t> fcb_used;   // FCB table entry -> last use, for LRU
    uint16_t next_serial = 1;
    uint16_t share_retries = 3, share_delay = 1; // IOCTL 440Bh
    uint8_t verify = 0;                          // 2Eh / 54h
    uint8_t break_check = 0;                     // 33h
    uint64_t use_clock = 0;
};

} // namespace vpc
