#include "tests/support/redirector.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "resident/bridge/bridge.h"

namespace files_test {

using vpc::DOS_SEG;
using vpc::regs;

std::string build_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "native" : "emulated";
}

void redirector_test::SetUp() {
    make_share();
    install();
    prepare_dos();
}

void redirector_test::make_share() {
    char tmpl[] = "/tmp/files-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    share = tmpl;
}

void redirector_test::TearDown() {
    m.reset();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(share, ec);
}

void redirector_test::install(const std::string& tail) {
    vpc::config cfg;
    cfg.share = share.string();
    cfg.native = GetParam();
    m = std::make_unique<vpc::machine>(cfg);
    hostfs::options opts;
    opts.root = share.string();
    opts.write_output = [this](const uint8_t* p, size_t n) { host_out.append((const char*)p, n); };
    server = std::make_unique<hostfs::server>(opts);
    m->on_doorbell([this](uint8_t* window, size_t size) {
        request rq = read_request(window);
        log.push_back(rq);
        if (script) {
            if (std::optional<reply> r = script(rq)) {
                write_reply(window, *r);
                return;
            }
        }
        server->doorbell(window, size);
    });
    ASSERT_EQ(m->run_line("BRIDGE" + tail), 0) << m->output();
    log.clear();
}

void redirector_test::prepare_dos() {
    m->wr16(DOS_SEG, vpc::DOS_NAME1_PTR, vpc::DOS_NAME1);
    m->wr16(DOS_SEG, vpc::DOS_NAME2_PTR, vpc::DOS_NAME2);
    set_dta();
    set_pid(0x2345);
    set_call_ax(0x3D00);
    // The register block DOS saved for its caller, for the create trace: return address 1234:5678.
    m->wr32(TEST_SEG, 0xFF00 + 0x12, 0x12345678);
    m->wr32(DOS_SEG, vpc::DOS_USER_REGS, (uint32_t)TEST_SEG << 16 | 0xFF00);
    log.clear();
}

void redirector_test::restart(const std::string& tail) {
    m.reset();
    server.reset();
    install(tail);
    prepare_dos();
}

void redirector_test::put_file(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(host(rel).parent_path());
    std::ofstream(host(rel), std::ios::binary) << data;
}

std::string redirector_test::file(const std::string& rel) const {
    std::ifstream in(host(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint32_t> redirector_test::codes() const {
    std::vector<uint32_t> v;
    for (const request& r : log) v.push_back(r.code);
    return v;
}

std::vector<request> redirector_test::of(uint32_t code) const {
    std::vector<request> v;
    for (const request& r : log)
        if (r.code == code) v.push_back(r);
    return v;
}

void redirector_test::name1(const std::string& text) {
    std::string padded = text;
    padded.resize(vpc::DOS_NAME_SIZE - 1, '\0');
    m->write(DOS_SEG, vpc::DOS_NAME1, padded.c_str(), vpc::DOS_NAME_SIZE);
}

void redirector_test::name2(const std::string& text) {
    std::string padded = text;
    padded.resize(vpc::DOS_NAME_SIZE - 1, '\0');
    m->write(DOS_SEG, vpc::DOS_NAME2, padded.c_str(), vpc::DOS_NAME_SIZE);
}

uint16_t redirector_test::new_sft(uint16_t mode, int index) {
    uint16_t sft = m->dos().sft_entry((uint16_t)index);
    std::vector<uint8_t> zero(vpc::SFT_ENTRY_SIZE, 0);
    m->write(DOS_SEG, sft, zero.data(), zero.size());
    set_sf16(sft, SF_REFS, 1);
    set_sf16(sft, SF_MODE, mode);
    set_cur_sft(sft);
    return sft;
}

std::string redirector_test::sf_name(uint16_t sft) {
    std::string s;
    for (int i = 0; i < 11; i++) s += (char)sf8(sft, (uint16_t)(SF_NAME + i));
    return s;
}

regs redirector_test::call(uint8_t fn, regs r, std::initializer_list<uint16_t> pushed) {
    r.ax = (uint16_t)(0x1100 | fn);
    m->dos().call_on_dos_stack(0x2F, r, pushed);
    return r;
}

regs redirector_test::call_sft(uint8_t fn, uint16_t sft, regs r, std::initializer_list<uint16_t> pushed) {
    r.es = DOS_SEG;
    r.di = sft;
    return call(fn, r, pushed);
}

uint16_t redirector_test::open(const std::string& dos_name, uint16_t mode, int index) {
    uint16_t sft = new_sft(mode, index);
    name1(dos_name);
    regs r = call(0x16);
    EXPECT_FALSE(carry(r)) << "open " << dos_name << ": error " << r.ax;
    return sft;
}

uint16_t redirector_test::create(const std::string& dos_name, uint16_t word, uint16_t mode, int index) {
    uint16_t sft = new_sft(mode, index);
    name1(dos_name);
    regs r = call(0x17, {}, {word});
    EXPECT_FALSE(carry(r)) << "create " << dos_name << ": error " << r.ax;
    return sft;
}

regs redirector_test::read(uint16_t sft, uint16_t count) {
    regs r{};
    r.cx = count;
    return call_sft(0x08, sft, r);
}

regs redirector_test::write(uint16_t sft, const std::string& data) {
    put_dta(data);
    regs r{};
    r.cx = (uint16_t)data.size();
    return call_sft(0x09, sft, r);
}

std::string redirector_test::dta_bytes(size_t n, uint16_t off) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)m->rd8(TEST_SEG, (uint16_t)(off + i));
    return s;
}

void redirector_test::put_dta(const std::string& data, uint16_t off) {
    m->write(TEST_SEG, off, data.data(), data.size());
}

void redirector_test::set_trace(bool on) {
    regs r{};
    r.ax = 0x5174;
    r.bx = on ? 1 : 0;
    m->interrupt(0x2F, r);
}

bool redirector_test::map_drive(const std::string& text) {
    m->write_asciiz(TEST_SEG, 0xFE00, text);
    regs r{};
    r.ax = 0x516D;
    r.es = TEST_SEG;
    r.di = 0xFE00;
    m->interrupt(0x2F, r);
    return r.bx == 1;
}

} // namespace files_test
