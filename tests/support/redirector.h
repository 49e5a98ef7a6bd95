// The fixture of the end-to-end file tests: BRIDGE installed in the virtual PC (the real binary
// on the emulated CPU, or the native build), called as the DOS kernel calls it (INT 2Fh AH=11h
// on DOS's stack, with the kernel fields, the file table entry and the find area set up in guest
// memory), against the real host file server over a temporary directory. Every request the
// redirector posts is recorded on its way to the server; a test may answer a request itself.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/file_server.h"
#include "tests/support/wire.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace files_test {

// Where the tests put their own data in guest memory: above every program.
const uint16_t TEST_SEG = 0x8000;
const uint16_t DTA_OFF = 0x0000; // transfer buffer and find areas, up to 64 KiB

const uint16_t FLAG_CF = 0x0001;

// The fields of a file table entry and of the find area that the tests look at, at their offsets:
// the tests' own account of the bytes, apart from the redirector's declarations.
inline constexpr uint16_t SF_REFS = 0x00, SF_MODE = 0x02, SF_ATTR = 0x04, SF_DEVINFO = 0x05, SF_DEVPTR = 0x07,
                          SF_TIME = 0x0D, SF_DATE = 0x0F, SF_SIZE = 0x11, SF_POSN = 0x15, SF_FCBID = 0x1B,
                          SF_FID = 0x1D, SF_NAME = 0x20, SF_OWNER = 0x31;
inline constexpr uint16_t SB_DRIVE = 0x00, SB_ATTR = 0x0C, SB_STATE1 = 0x0D, SB_STATE3 = 0x0F,
                          SB_STATE2 = 0x11, DE_NAME = 0x15, DE_ATTR = 0x20, DE_DATE = 0x2D, DE_CLUSTER = 0x2F,
                          DE_SIZE = 0x31;

class redirector_test : public ::testing::TestWithParam<bool> {
protected:
    std::filesystem::path share;
    std::unique_ptr<vpc::machine> m;
    std::unique_ptr<hostfs::server> server;
    std::vector<request> log; // every request posted, in order
    // Answers a request instead of the server when it returns a reply.
    std::function<std::optional<reply>(const request&)> script;
    std::string host_out; // what reached host file id 1

    void SetUp() override;
    void TearDown() override;
    void make_share(); // a fresh temporary directory to export
    // Starts BRIDGE with a command tail (" -q"); SetUp starts it without options.
    void install(const std::string& tail = "");
    // Points the kernel's name buffers, transfer address, process and caller fields at the test's
    // own data, for calls made straight to the redirector.
    void prepare_dos();
    void restart(const std::string& tail);

    // ---- the host side ----
    std::filesystem::path host(const std::string& rel) const { return share / rel; }
    void put_file(const std::string& rel, const std::string& data);
    std::string file(const std::string& rel) const;
    std::vector<uint32_t> codes() const;          // request codes since the last clear_log
    std::vector<request> of(uint32_t code) const; // the requests with that code
    void clear_log() { log.clear(); }

    // ---- DOS's side ----
    uint16_t rd16(uint16_t off) { return m->rd16(vpc::DOS_SEG, off); }
    void wr16(uint16_t off, uint16_t v) { m->wr16(vpc::DOS_SEG, off, v); }
    void name1(const std::string& text); // DOS's first file-name buffer
    void name2(const std::string& text);
    // A file table entry (offset in the kernel segment), zeroed, with one reference and the
    // given open mode; it becomes DOS's current entry.
    uint16_t new_sft(uint16_t mode, int index = 30);
    void set_cur_sft(uint16_t sft) {
        m->wr32(vpc::DOS_SEG, vpc::DOS_CUR_SFT, (uint32_t)vpc::DOS_SEG << 16 | sft);
    }
    uint8_t sf8(uint16_t sft, uint16_t field) { return m->rd8(vpc::DOS_SEG, (uint16_t)(sft + field)); }
    uint16_t sf16(uint16_t sft, uint16_t field) { return m->rd16(vpc::DOS_SEG, (uint16_t)(sft + field)); }
    uint32_t sf32(uint16_t sft, uint16_t field) { return m->rd32(vpc::DOS_SEG, (uint16_t)(sft + field)); }
    void set_sf16(uint16_t sft, uint16_t field, uint16_t v) {
        m->wr16(vpc::DOS_SEG, (uint16_t)(sft + field), v);
    }
    void set_sf32(uint16_t sft, uint16_t field, uint32_t v) {
        m->wr32(vpc::DOS_SEG, (uint16_t)(sft + field), v);
    }
    std::string sf_name(uint16_t sft);
    void set_pid(uint16_t psp) { wr16(vpc::DOS_PID, psp); }
    void set_call_ax(uint16_t ax) { wr16(vpc::DOS_CALL_AX, ax); }
    void set_dta(uint16_t off = DTA_OFF) { m->dos().set_dta(TEST_SEG, off); }

    // ---- redirector calls ----
    // INT 2Fh AX=11xxh on DOS's stack, with `pushed` pushed first, as DOS issues it.
    vpc::regs call(uint8_t fn, vpc::regs r = {}, std::initializer_list<uint16_t> pushed = {});
    // The same with ES:DI at a file table entry.
    vpc::regs call_sft(uint8_t fn, uint16_t sft, vpc::regs r = {},
                       std::initializer_list<uint16_t> pushed = {});
    static bool carry(const vpc::regs& r) { return (r.flags & FLAG_CF) != 0; }

    // Opens a host file through the redirector (handle mode unless mode has 8000h); the entry.
    uint16_t open(const std::string& dos_name, uint16_t mode, int index = 30);
    // Creates one (the pushed word: attribute, and 100h for "must not exist").
    uint16_t create(const std::string& dos_name, uint16_t word = 0x20, uint16_t mode = 2, int index = 30);
    // Reads or writes count bytes at the entry's position through the transfer buffer.
    vpc::regs read(uint16_t sft, uint16_t count);
    vpc::regs write(uint16_t sft, const std::string& data);
    std::string dta_bytes(size_t n, uint16_t off = DTA_OFF);
    void put_dta(const std::string& data, uint16_t off = DTA_OFF);

    // ---- the control interface and the screen ----
    void set_trace(bool on);
    bool map_drive(const std::string& text); // CTL_MAP
    size_t mark() const { return m->output().size(); }
    std::string output_since(size_t at) const { return m->output().substr(at); }
};

std::string build_name(const ::testing::TestParamInfo<bool>& info);

#define FILES_BOTH_BUILDS(suite)                                                                             \
    INSTANTIATE_TEST_SUITE_P(Builds, suite, ::testing::Values(false, true), files_test::build_name)

} // namespace files_test
