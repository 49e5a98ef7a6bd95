// DOS's memory arena and programs: the chain of memory control blocks from FIRST_PROGRAM_SEG to
// the top of conventional memory (vpc/dos_memory.cpp, INT 21h 48h, 49h, 4Ah, 58h), and the
// program loader with load and execute (vpc/dos_exec.cpp, INT 21h 4Bh).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vpc/dos_kernel.h"

namespace vpc {

// A memory control block: the paragraph in front of each block of the arena.
inline constexpr uint16_t MCB_SIG = 0x00;   // 'M', or 'Z' for the last block
inline constexpr uint16_t MCB_OWNER = 0x01; // the owner's PSP; 0: free
inline constexpr uint16_t MCB_SIZE = 0x03;  // paragraphs, the control block not counted
inline constexpr uint8_t MCB_MORE = 'M', MCB_LAST = 'Z';
inline constexpr uint16_t FIRST_MCB = FIRST_PROGRAM_SEG;
// The allocation strategy (INT 21h AH=58h): a byte of the kernel data, 0 first fit, 1 best fit,
// 2 or more last fit.
inline constexpr uint16_t DOS_ALLOC_STRATEGY = 0x0114;
static_assert(DOS_ALLOC_STRATEGY > DOS_DEFAULT_DRIVE && DOS_ALLOC_STRATEGY < DOS_ERR_LOCUS);

// ---- error codes of the memory and program functions ----
inline constexpr uint16_t ERR_ARENA_TRASHED = 7, ERR_NO_MEMORY = 8, ERR_BAD_BLOCK = 9, ERR_BAD_ENV = 10,
                          ERR_BAD_FORMAT = 11;

// The arena as at power-on: one free block from FIRST_MCB to MEMORY_TOP_SEG.
void arena_reset(machine& m);
// Allocates `paras` for `owner` with the strategy of the kernel data. Returns 0 with the block's
// segment (its control block + 1) in `seg`, ERR_NO_MEMORY with the largest free block's size in
// `seg`, or ERR_ARENA_TRASHED.
uint16_t arena_alloc(machine& m, uint16_t paras, uint16_t owner, uint16_t& seg);
// The size of the largest free block (free neighbours joined first); 0xFFFF: the chain is broken.
uint16_t arena_largest(machine& m);
// Frees the block at `seg` (ERR_BAD_BLOCK when seg - 1 is no control block).
uint16_t arena_free(machine& m, uint16_t seg);
// Resizes the block at `seg` to `paras`. A block that cannot grow so far is made as large as it
// can be, and ERR_NO_MEMORY comes back with that size in `largest`.
uint16_t arena_resize(machine& m, uint16_t seg, uint16_t paras, uint16_t& largest);
// Frees every block `owner` holds.
void arena_free_owned(machine& m, uint16_t owner);
// The segment of the lowest free block (where the next program's environment goes); 0: none.
uint16_t arena_first_free(machine& m);

// One block of the chain, as a test or a program's MEM would walk it.
struct arena_block {
    uint16_t mcb;
    uint16_t owner;
    uint16_t paras;
    bool last;
};
std::vector<arena_block> arena_blocks(machine& m);

// INT 21h AH=29h's parse of the first name in `text` into the FCB at seg:off (vpc/dos_names.cpp).
// Flags as AL: 1 skip one leading separator, 2 keep the FCB's drive, 4 its name, 8 its extension,
// when the text gives none. Returns AL: 0, 1 for a wildcard, FFh for an invalid drive; `used` gets
// the characters consumed. The loader parses a program's tail with it, as the command processor does.
uint8_t parse_fcb_name(machine& m, const std::string& text, uint8_t flags, uint16_t seg, uint16_t off,
                       size_t& used);

// ---- programs (vpc/dos_exec.cpp) ----
// Reads a whole file through DOS's handle functions; 0 or the open's or read's error code.
uint16_t read_dos_file(machine& m, const std::string& path, std::vector<uint8_t>& out);
// Lays out a program as DOS loads it (a .COM image, or an .EXE by its MZ header: relocations,
// SS:SP, CS:IP, minimum and maximum allocation) in a new process (dos_kernel::new_process) and
// gives the registers it starts with. 0 or the DOS error code (8, 10, 11).
uint16_t load_program(machine& m, const std::vector<uint8_t>& image, const std::string& dos_path,
                      const std::string& tail, uint16_t env_from, dos_kernel::loaded& proc, regs& start);
// Runs a loaded program to its end, then ends its process; the CPU state comes back as it was.
// From a program's INT 21h (4Bh) the child runs inside the call.
program_exit run_process(machine& m, const dos_kernel::loaded& proc, const regs& start);

void dos_memory_install(machine& m, dos_kernel& dos); // vpc/dos_memory.cpp
void dos_exec_install(machine& m, dos_kernel& dos);   // vpc/dos_exec.cpp

} // namespace vpc
