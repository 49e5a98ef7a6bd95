// The DOS kernel model of the virtual PC: the kernel data segment with its fixed fields, the list
// of lists, the file table, the drive table, PSPs and environments, and the INT 21h dispatcher.
//
// Other files extend it: each INT 21h function is an entry of a table indexed by AH
// (set_int21), so a file such as vpc/dos_files.cpp replaces or wraps the functions it serves;
// the command interpreter's built-in commands are a table of their own (machine::add_command).
// Both are filled at start-up by the install functions declared at the end of this header.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vpc/machine.h"

namespace vpc {

// ---- virtual time ----
// The BIOS tick count advances once per TICK_INSNS guest instructions, and the idle step (HLT with
// interrupts enabled, or INT 28h) jumps to the next tick. 364 ticks, the 20 seconds of a host
// time-out, are thus 1.5 million instructions: about a tenth of a second of real time.
inline constexpr uint64_t TICK_INSNS = 4096;
inline constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
// The virtual clock starts on 1 June 1994 at midnight (tick count 0); DOS's date and time follow
// the ticks at 1193180 / 65536 ticks per second.
inline constexpr int CLOCK_YEAR = 1994, CLOCK_MONTH = 6, CLOCK_DAY = 1;

// ---- the memory map (linear addresses are segment * 16 + offset) ----
inline constexpr uint16_t BDA_SEG = 0x0040;       // BIOS data area
inline constexpr uint16_t BDA_COM_PORTS = 0x0000; // COM1-COM4's base ports, a word each (0: none)
inline constexpr uint16_t BDA_EQUIPMENT = 0x0010; // the equipment word (INT 11h)
inline constexpr uint16_t BDA_TICKS = 0x006C;     // 0000:046C, 32 bits
inline constexpr uint16_t BDA_MIDNIGHT = 0x0070;  // 0000:0470, set when the count wraps
inline constexpr uint16_t DOS_SEG = 0x0060;       // the kernel data segment
inline constexpr uint16_t DOS_SEG_SIZE = 0x6000;
inline constexpr uint16_t SHELL_ENV_SEG = 0x0660; // the command interpreter's environment
inline constexpr uint16_t SHELL_ENV_SIZE = 0x200; // its size
inline constexpr uint16_t SHELL_PSP = 0x0680;     // the command interpreter's PSP and 64 KiB
inline constexpr uint16_t SHELL_BUF = 0x0100;     // its buffer for DOS calls of built-ins
inline constexpr uint16_t SHELL_BUF_SIZE = 0xE000;
inline constexpr uint16_t FIRST_PROGRAM_SEG = 0x1680; // programs load from here upward
inline constexpr uint16_t MEMORY_TOP_SEG = 0xA000;    // end of conventional memory
inline constexpr uint16_t SCREEN_SEG = 0xB800;        // 80x25 text, character and attribute
inline constexpr uint16_t ROM_SEG = 0xF000;           // trap stubs from F000:0100 to F000:3FFF
inline constexpr uint16_t ROM_GETENV_OFF = 0x4000;    // the host ROM service F000:4000
inline constexpr uint16_t WINDOW_SEG = 0xF500;        // the shared window F500:0000
inline constexpr uint32_t WINDOW_SIZE = 0x100000 - 0xF5000;
inline constexpr uint16_t DOORBELL_PORT = 0xFCE0;
inline constexpr uint8_t DOORBELL_VALUE = 3;

// ---- the kernel data segment (offsets within DOS_SEG) ----
inline constexpr uint8_t DOS_DATA_MAGIC = 0xE9; // byte 0
inline constexpr uint16_t DOS_LOL = 0x0026;     // the list of lists (INT 21h AH=52h: ES:BX)
inline constexpr uint16_t LOL_SFT = 0x04;       // far pointer to the file table
inline constexpr uint16_t LOL_CDS = 0x16;       // far pointer to the drive table
inline constexpr uint16_t LOL_FCB_TABLE = 0x1A; // far pointer to the FCB file table (0: none)
inline constexpr uint16_t LOL_FCBS = 0x1E;      // = kernel offset 044h
inline constexpr uint16_t LOL_BLOCK_DEVICES = 0x20;
inline constexpr uint16_t LOL_LASTDRIVE = 0x21; // = kernel offset 047h
inline constexpr uint16_t LOL_NUL_DEVICE = 0x22;
inline constexpr uint16_t DOS_FCBS = 0x044;
inline constexpr uint16_t DOS_MACHINE_NAME = 0x0100;    // 15 characters blank-padded + NUL
inline constexpr uint16_t DOS_MACHINE_DEFINED = 0x0110; // byte: a name has been set
inline constexpr uint16_t DOS_MACHINE_NUMBER = 0x0111;  // byte: the NetBIOS number given with it
inline constexpr uint16_t DOS_DEFAULT_DRIVE = 0x0112;   // byte: 0 = A:
inline constexpr uint16_t DOS_DEVICES = 0x0120; // the headers of CON, AUX, PRN and CLOCK$, after NUL's
inline constexpr uint16_t DOS_ERR_LOCUS = 0x2D1;
inline constexpr uint16_t DOS_ERR_CODE = 0x2D2;
inline constexpr uint16_t DOS_ERR_ACTION = 0x2D4;
inline constexpr uint16_t DOS_ERR_CLASS = 0x2D5;
inline constexpr uint16_t DOS_DTA = 0x2DA; // far pointer
inline constexpr uint16_t DOS_CALL_AX = 0x2E6;
inline constexpr uint16_t DOS_PID = 0x2E8; // the current PSP
inline constexpr uint16_t DOS_ERR_ALLOW = 0x2F7;
inline constexpr uint16_t DOS_SRCH_ATTR = 0x508;
inline constexpr uint16_t DOS_USER_REGS = 0x51E; // far pointer to the INT 21h caller's registers
inline constexpr uint16_t DOS_CUR_SFT = 0x536;   // far pointer
inline constexpr uint16_t DOS_NAME1_PTR = 0x54A; // offset of the first file-name buffer
inline constexpr uint16_t DOS_NAME2_PTR = 0x54C; // offset of the second
inline constexpr uint16_t DOS_NAME1 = 0x0550;    // 128 bytes
inline constexpr uint16_t DOS_NAME2 = 0x05D0;    // 128 bytes
inline constexpr uint16_t DOS_NAME_SIZE = 128;
inline constexpr uint16_t DOS_FIND_AREA = 0x0650; // DOS's own 53-byte find area
inline constexpr uint16_t FIND_AREA_SIZE = 53;
inline constexpr uint16_t DOS_SFT = 0x0690;    // file table: header, then the entries
inline constexpr uint16_t SFT_HEADER_SIZE = 6; // next table (far, FFFF:FFFF), count (word)
inline constexpr uint16_t SFT_ENTRY_SIZE = 0x35;
inline constexpr uint16_t SFT_COUNT = 40;
inline constexpr uint16_t DOS_CDS = 0x0EE0; // drive table, 26 entries at most
inline constexpr uint16_t CDS_SIZE = 81;
inline constexpr uint16_t DOS_FREE = 0x1720; // kernel memory for extensions (kernel_alloc)
inline constexpr uint16_t DOS_FREE_END = 0x4000;
inline constexpr uint16_t DOS_STACK_BOTTOM = 0x4000; // DOS's own stack for calls into the
inline constexpr uint16_t DOS_STACK_TOP = 0x6000;    // redirector, nested calls below each other
static_assert(DOS_SFT + SFT_HEADER_SIZE + SFT_COUNT * SFT_ENTRY_SIZE <= DOS_CDS);
static_assert(DOS_CDS + 26 * CDS_SIZE <= DOS_FREE);
static_assert(DOS_NAME2 + DOS_NAME_SIZE <= DOS_FIND_AREA);
static_assert(DOS_FIND_AREA + FIND_AREA_SIZE <= DOS_SFT);
static_assert(DOS_LOL + LOL_FCBS == DOS_FCBS && DOS_LOL + LOL_LASTDRIVE == 0x47 && DOS_LOL + LOL_CDS == 0x3C);
static_assert(DOS_STACK_TOP <= DOS_SEG_SIZE);

// ---- the personalities ----
// DOS 3.30 and MS-DOS 5.0 keep the same things in different places: DOS 4.0 moved the swappable
// data area (INT 21h AX=5D06h) and reordered it, and grew the drive table and file table entries.
// The model reads and writes its fields through the table of the personality chosen at start-up
// (config::dos); the constants above are DOS 3.30's. All offsets are in DOS_SEG.
struct dos_layout {
    uint8_t major, minor;   // INT 21h AH=30h
    uint8_t sda_format;     // kernel byte 04h: 0 the DOS 3.x area, 1 DOS 4.0-6.0's
    uint16_t sda, sda_size; // AX=5D06h: DS:SI and CX, the area swapped while in DOS
    uint16_t sda_always;    // and DX, the part swapped always
    uint16_t indos;         // the InDOS flag (AH=34h)
    uint16_t err_locus, err_code, err_action, err_class;
    uint16_t dta;
    uint16_t pid;     // the PSP of the call, for sharing and the network
    uint16_t cur_psp; // the current PSP (AH=50h) kept apart from it; 0: not kept
    uint16_t call_ax, err_allow;
    uint16_t name1, name2; // the file-name buffers, DOS_NAME_SIZE bytes each
    uint16_t srch_attr, user_regs, cur_sft;
    uint16_t cur_cds;                        // far pointer to the drive's entry; 0: not kept
    uint16_t name1_ptr, name2_ptr;           // offsets of the buffers, as the redirector reads them
    uint16_t ext_action, ext_attr, ext_mode; // AH=6Ch's action, attribute and mode; 0: no AH=6Ch
    uint16_t find_area;                      // DOS's own find area
    uint16_t sft, sft_entry_size;            // the file table (header, then SFT_COUNT entries)
    uint16_t cds, cds_size;                  // the drive table (26 entries at most)
    uint16_t free;                           // kernel memory for extensions from here to DOS_FREE_END
    uint8_t last_function;                   // the highest AH the dispatcher has a function for
    uint16_t lol_boot_drive;                 // list of lists: the boot drive byte (1 = A:); 0: none
};

inline constexpr dos_layout DOS33_LAYOUT = {
    .major = 3,
    .minor = 30,
    .sda_format = 0,
    .sda = 0x2CE,
    .sda_size = DOS_FIND_AREA + FIND_AREA_SIZE - 0x2CE,
    .sda_always = 0x18,
    .indos = 0x2CF,
    .err_locus = DOS_ERR_LOCUS,
    .err_code = DOS_ERR_CODE,
    .err_action = DOS_ERR_ACTION,
    .err_class = DOS_ERR_CLASS,
    .dta = DOS_DTA,
    .pid = DOS_PID,
    .cur_psp = 0,
    .call_ax = DOS_CALL_AX,
    .err_allow = DOS_ERR_ALLOW,
    .name1 = DOS_NAME1,
    .name2 = DOS_NAME2,
    .srch_attr = DOS_SRCH_ATTR,
    .user_regs = DOS_USER_REGS,
    .cur_sft = DOS_CUR_SFT,
    .cur_cds = 0,
    .name1_ptr = DOS_NAME1_PTR,
    .name2_ptr = DOS_NAME2_PTR,
    .ext_action = 0,
    .ext_attr = 0,
    .ext_mode = 0,
    .find_area = DOS_FIND_AREA,
    .sft = DOS_SFT,
    .sft_entry_size = SFT_ENTRY_SIZE,
    .cds = DOS_CDS,
    .cds_size = CDS_SIZE,
    .free = DOS_FREE,
    .last_function = 0x68,
    .lol_boot_drive = 0,
};

// MS-DOS 5.0: the DOS 4.0-6.0 swappable data area at 0320h, where MS-DOS 4.00 and FreeDOS keep
// it (AX=5D06h on both, DX = 1Ah on both), its fields at their offsets in that area (measured on
// MS-DOS 4.00 where a program can see them), 58h-byte drive table entries, 3Bh-byte file table
// entries (MS-DOS 4.00's too).
inline constexpr uint16_t SDA4 = 0x320;
inline constexpr dos_layout DOS50_LAYOUT = {
    .major = 5,
    .minor = 0,
    .sda_format = 1,
    .sda = SDA4,
    .sda_size = 0x645 - SDA4, // to the end of the find area
    .sda_always = 0x1A,
    .indos = SDA4 + 0x01,
    .err_locus = SDA4 + 0x03,
    .err_code = SDA4 + 0x04,
    .err_action = SDA4 + 0x06,
    .err_class = SDA4 + 0x07,
    .dta = SDA4 + 0x0C,
    .pid = SDA4 + 0x1C,
    .cur_psp = SDA4 + 0x10,
    .call_ax = SDA4 + 0x1A,
    .err_allow = SDA4 + 0x2B,
    .name1 = SDA4 + 0x9E,
    .name2 = SDA4 + 0x11E,
    .srch_attr = SDA4 + 0x24D,
    .user_regs = SDA4 + 0x264,
    .cur_sft = SDA4 + 0x27E,
    .cur_cds = SDA4 + 0x282,
    .name1_ptr = SDA4 + 0x292,
    .name2_ptr = SDA4 + 0x294,
    .ext_action = SDA4 + 0x2DD,
    .ext_attr = SDA4 + 0x2DF,
    .ext_mode = SDA4 + 0x2E1,
    .find_area = 0x0610,
    .sft = 0x0650,
    .sft_entry_size = 0x3B,
    .cds = 0x0F90,
    .cds_size = 88,
    .free = 0x1880,
    .last_function = 0x6C,
    .lol_boot_drive = 0x43,
};

// Every field of a layout lies in its swappable data area, apart from the name buffers and the
// find area, and the tables follow the area without overlapping each other.
constexpr bool layout_fits(const dos_layout& l) {
    auto apart = [](uint16_t at, uint16_t size, uint16_t from, uint16_t len) {
        return at + size <= from || from + len <= at;
    };
    const uint16_t words[] = {l.err_code, l.dta,       l.pid,       l.cur_psp,    l.call_ax,  l.user_regs,
                              l.cur_sft,  l.name1_ptr, l.name2_ptr, l.ext_action, l.ext_attr, l.ext_mode,
                              l.cur_cds,  l.err_locus, l.err_allow, l.srch_attr};
    for (uint16_t w : words) {
        if (!w) continue;
        uint16_t size = (w == l.dta || w == l.user_regs || w == l.cur_sft || w == l.cur_cds) ? 4 : 2;
        if (w < l.sda || w + size > l.sda + l.sda_size) return false;
        if (!apart(w, size, l.name1, DOS_NAME_SIZE) || !apart(w, size, l.name2, DOS_NAME_SIZE) ||
            !apart(w, size, l.find_area, FIND_AREA_SIZE))
            return false;
    }
    return l.name1 + DOS_NAME_SIZE <= l.name2 && l.find_area + FIND_AREA_SIZE <= l.sda + l.sda_size &&
           l.sda + l.sda_size <= l.sft && l.sft + SFT_HEADER_SIZE + SFT_COUNT * l.sft_entry_size <= l.cds &&
           l.cds + 26 * l.cds_size <= l.free && l.free < DOS_FREE_END && l.sda > DOS_LOL + l.lol_boot_drive;
}
static_assert(layout_fits(DOS33_LAYOUT) && layout_fits(DOS50_LAYOUT));

// The table of a personality.
const dos_layout& layout_of(dos_version v);

// Drive table entry fields.
inline constexpr uint16_t CDS_PATH = 0x00; // 67 bytes
inline constexpr uint16_t CDS_FLAGS = 0x43;
inline constexpr uint16_t CDS_DPB = 0x45;
inline constexpr uint16_t CDS_NETID = 0x49;
inline constexpr uint16_t CDS_USER = 0x4D;
inline constexpr uint16_t CDS_ENDPTR = 0x4F;
inline constexpr uint16_t CDS_NET = 0x8000, CDS_INUSE = 0x4000, CDS_SPLICED = 0x2000, CDS_LOCAL = 0x1000;

// File table entry fields used by the kernel model itself (the rest: see dos_files.cpp).
inline constexpr uint16_t SF_REFS = 0x00;
inline constexpr uint16_t SF_MODE = 0x02;
inline constexpr uint16_t SF_ATTR = 0x04;
inline constexpr uint16_t SF_DEVINFO = 0x05;
inline constexpr uint16_t SF_NAME = 0x20; // 11 bytes
inline constexpr uint16_t SF_OWNER = 0x31;
inline constexpr uint16_t SF_NO_INHERIT = 0x0080; // sf_mode: a child process does not get the handle

// PSP fields.
inline constexpr uint16_t PSP_MEM_TOP = 0x02;
inline constexpr uint16_t PSP_PARENT = 0x16;
inline constexpr uint16_t PSP_JFT = 0x18; // 20 handles
inline constexpr uint16_t PSP_ENV = 0x2C;
inline constexpr uint16_t PSP_STACK = 0x2E;
inline constexpr uint16_t PSP_JFT_SIZE = 0x32;
inline constexpr uint16_t PSP_JFT_PTR = 0x34;
inline constexpr uint16_t PSP_FCB1 = 0x5C;
inline constexpr uint16_t PSP_FCB2 = 0x6C;
inline constexpr uint16_t PSP_TAIL = 0x80; // length byte, then the text and CR

// One INT 21h call being served. r holds the caller's registers (SS:SP at the return frame);
// the function changes them to its results and reports carry through ok()/fail().
struct dos_call {
    machine& m;
    regs& r;
    uint8_t ah() const { return uint8_t(r.ax >> 8); }
    uint8_t al() const { return uint8_t(r.ax); }
    void set_al(uint8_t v) { r.ax = uint16_t((r.ax & 0xFF00) | v); }
    void set_ah(uint8_t v) { r.ax = uint16_t((r.ax & 0x00FF) | (v << 8)); }
    void ok();                // carry clear
    void fail(uint16_t code); // AX = code, carry set, DOS's error code field
    // The caller's CS:IP (the INT 21h instruction's return address).
    uint16_t caller_cs() const;
    uint16_t caller_ip() const;
};
using int21_fn = std::function<void(dos_call&)>;

// Program termination: unwinds, as a C++ exception, to the run of the program that ends.
struct program_exit {
    uint8_t code;
    bool resident;
    uint16_t paras; // kept from the PSP when resident
    uint8_t how;    // INT 21h AH=4Dh's AH: 0 normal, 2 critical error, 3 resident
};

class dos_kernel {
public:
    explicit dos_kernel(machine& m);

    // Sets the function for INT 21h AH=ah and returns the one it replaces (empty: none), so that a
    // new function can hand the cases it does not serve to the old one.
    int21_fn set_int21(uint8_t ah, int21_fn fn);
    const int21_fn& int21(uint8_t ah) const;
    void serve_int21(regs& r); // the INT 21h dispatcher
    // Ends the run: the call is one the model has no function for.
    [[noreturn]] static void unsupported(dos_call& c);

    // INT 2Fh AX=1206h: raises a critical error (AX value for INT 24h, DI error code) and returns
    // the action: 0 ignore, 1 retry, 2 abort, 3 fail. The default runs INT 24h in the guest.
    std::function<uint8_t(uint16_t ax, uint16_t di, const regs& caller)> crit_error;
    // Called when a program ends, while dos_pid still names it (e.g. for INT 2Fh AX=111Dh).
    void on_process_end(std::function<void(uint16_t psp, bool resident)> fn);

    // Runs INT n in the guest on DOS's own stack, as the kernel calls the redirector, with the
    // `pushed` words pushed first (the parameter word some redirector functions take). Nested
    // calls get stack space below each other.
    void call_on_dos_stack(uint8_t n, regs& r, std::initializer_list<uint16_t> pushed = {});

    // Kernel memory for extensions (file tables, FCB tables): `bytes` from layout().free on; fails when
    // the area is full. Returns the offset in DOS_SEG.
    uint16_t kernel_alloc(uint16_t bytes);

    // Where this kernel keeps its fields (config::dos).
    const dos_layout& layout() const { return lay_; }

    // ---- state, read from and written to the kernel data in guest memory ----
    uint16_t cur_psp();
    void set_cur_psp(uint16_t psp);
    uint8_t default_drive(); // 0 = A:
    void set_default_drive(uint8_t drive);
    uint8_t lastdrive();                 // number of drive table entries
    uint16_t cds(uint8_t drive);         // offset in DOS_SEG of the entry (0 = A:)
    uint16_t drive_flags(uint8_t drive); // the entry's flags; 0 beyond LASTDRIVE
    bool local_drive(uint8_t drive);     // in use and not a network drive
    uint16_t sft_entry(uint16_t index);  // offset in DOS_SEG of file table entry i
    uint32_t dta();                      // seg << 16 | off
    void set_dta(uint16_t seg, uint16_t off);
    std::string machine_name(); // as set, trailing blanks cut
    uint8_t last_return_code() const { return last_rc_; }
    uint8_t last_exit_how() const { return last_how_; }

    // ---- program loading (used by machine::exec* and INT 21h AH=4Bh) ----
    struct loaded {
        uint16_t env, psp;
        uint16_t paras;  // the PSP's block
        uint16_t fcb_ax; // AX at the start: FFh per FCB with an invalid drive
    };
    // A new process, child of the current one, which it becomes: an environment block (the
    // strings of `env_from`, 0: the current process's, then the program path) and a PSP with the
    // command tail (the FCBs at 5Ch and 6Ch parsed from it) at the start of the largest free
    // block, of which it takes up to max_paras; less than min_paras there is ERR 8. Returns 0
    // or the DOS error code (7, 8, 10).
    uint16_t new_process(const std::string& dos_path, const std::string& tail, uint16_t min_paras,
                         uint16_t max_paras, uint16_t env_from, loaded& out);
    // new_process with a block of `paras` paragraphs from the PSP on; a failure when there is none.
    loaded create_process(const std::string& dos_path, const std::string& tail, uint16_t paras);
    // Ends the process: vectors 22h-24h from its PSP, the process-end hooks, its memory freed or
    // (resident) its PSP's block cut to the paragraphs kept, the parent becomes current again.
    // `hooks` false: the program failed, end it without calling into the guest again.
    void end_process(uint16_t psp, const program_exit& how, bool hooks = true);
    uint16_t free_seg(); // the lowest free block, where the next program goes

    void reset(); // the state at power-on

private:
    void install_core();
    machine& m_;
    const dos_layout& lay_;
    std::vector<int21_fn> int21_;
    std::vector<std::function<void(uint16_t, bool)>> on_end_;
    uint16_t alloc_next_;
    uint16_t stack_next_ = DOS_STACK_TOP;
    uint8_t last_rc_ = 0;
    uint8_t last_how_ = 0;
};

// Output of the command interpreter: through INT 21h AH=40h, handle 1, as a program's would go.
void shell_print(machine& m, std::string_view text);

// Extension points filled by other files at start-up (the machine calls them once, after the
// core functions are in place).
void dos_files_install(machine& m, dos_kernel& dos); // vpc/dos_files.cpp: file functions
void shell_install(machine& m);                      // vpc/shell.cpp: built-in commands

} // namespace vpc
