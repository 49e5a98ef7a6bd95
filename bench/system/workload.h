// The fixed workload of the system benchmark and of the transaction tests: the virtual PC with
// BRIDGE installed and D: mapped to a directory, driven through INT 21h as a DOS program drives
// it, with every request that reaches the host file server counted by its code on the guest's
// side of the doorbell, and the guest instructions each operation executes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/file_server.h"
#include "vpc/machine.h"

namespace workload {

// Requests by code (SRV_READ, ...), the guest instructions executed and the bytes moved by DOS
// reads and writes, over one measured stretch.
struct cost {
    std::map<uint32_t, unsigned> requests;
    uint64_t instructions = 0;
    double seconds = 0;
    unsigned of(uint32_t code) const;
    unsigned total() const;
};

// One booted machine: BRIDGE, `HOSTDISK D:` over `share`, the shell's drive D:.
class rig {
public:
    rig(const std::filesystem::path& share, bool native);
    ~rig();
    vpc::machine& m() { return *m_; }

    // Runs `what` and returns what it cost.
    cost measure(const std::function<void()>& what);

    // INT 21h from a program whose data segment holds the buffers below; the registers it
    // returned. Failures (carry set) end the run with a message.
    vpc::regs dos(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, bool may_fail = false);
    uint16_t open(const std::string& path, uint8_t mode = 0);
    uint16_t create(const std::string& path);
    void close(uint16_t handle);
    uint16_t read(uint16_t handle, uint16_t n);  // into the buffer; the count read
    uint16_t write(uint16_t handle, uint16_t n); // from the buffer
    void seek(uint16_t handle, uint32_t posn);
    uint16_t attributes(const std::string& path); // INT 21h 4300h: a stat-type call
    int shell(const std::string& line);           // one command of the command interpreter

private:
    std::unique_ptr<hostfs::server> server_;
    std::unique_ptr<vpc::machine> m_;
    std::map<uint32_t, unsigned> counts_;
};

// Where the rig's buffers are in guest memory: above every program, 64 KiB.
inline constexpr uint16_t DATA_SEG = 0x8000;
inline constexpr uint16_t BUF_OFF = 0x0000; // up to 32 KiB of data
inline constexpr uint16_t PATH_OFF = 0xF000;

// A named step of the workload, what the redirector's rules prescribe for it, and what it took.
struct step {
    std::string name;
    std::map<uint32_t, unsigned> prescribed;
    cost measured;
};

// The transaction workload on a fresh export under `dir` (made and filled here): open and close,
// 1 MiB read in 512 B, 4 KiB and 32 KiB DOS reads, the same with a seek before each read (the
// blocks in reverse order), a DIR of 1,000 entries, a wildcard DEL of 100 files, a 1 MiB COPY.
std::vector<step> transactions(const std::filesystem::path& dir, bool native);

// The guest's cost of one operation each: a stat-type call, open, close, a 4 KiB read and write.
// Instructions are only meaningful in the emulated build.
std::vector<step> guest_cost(const std::filesystem::path& dir, bool native);

// The request code's name ("SRV_READ").
std::string request_name(uint32_t code);

// A temporary directory, removed with its contents when the object goes.
struct scratch_dir {
    std::filesystem::path path;
    scratch_dir();
    ~scratch_dir();
};

} // namespace workload
