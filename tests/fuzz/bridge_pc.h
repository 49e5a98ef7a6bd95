// The redirector's native objects on the fuzz PC: DOS's kernel data where the redirector reads
// it, the redirector's own state as installation leaves it, and its INT 2Fh entry hooked.
#pragma once
#include <string>
#include <vector>

#include "tests/fuzz/dos_offsets.h"
#include "tests/fuzz/fuzz_pc.h"

namespace fuzz {

// Where the pieces of DOS lie in guest memory.
constexpr uint16_t DOS_SEG = 0x0070;   // the kernel data segment (first byte E9h)
constexpr uint16_t NAME1_OFF = 0x0800; // DOS's two file-name buffers, in that segment
constexpr uint16_t NAME2_OFF = 0x0900;
constexpr uint16_t SFT_SEG = 0x0400, SFT_OFF = 0x0010;
constexpr uint16_t SFT_LEN = 0x3B;    // one DOS 3.x file table entry
constexpr uint16_t AREA_SEG = 0x3000; // the find area (DOS's DTA for searches)
constexpr uint16_t AREA_LEN = 53;
constexpr uint16_t PID = 0x1234;

// A fresh redirector and DOS for one input; the find area at AREA_SEG:area_off.
void bridge_reset(pc& m, uint16_t area_off);

// The DOS error fields the sharing-violation prompt sets, as spans a call may write.
std::vector<span> dos_error_fields();

// A text of at most `max` bytes from the input, for a DOS name buffer or a map text: a u8
// length, the bytes, and then either a NUL or (when the length byte's top bit is set) no NUL at
// all, so that the text runs on into what follows it.
std::string input_text(pc& m, size_t max, bool* terminated);

} // namespace fuzz
