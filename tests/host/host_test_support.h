#pragma once
// A guest's side of the window for the tests: posts requests exactly as the resident
// redirector does (control area, header, payload, doorbell) and reads the reply back, over an
// export in a fresh temporary directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "host/file_server.h"
#include "host/tree.h"
#include "host/wire.h"

namespace hostfs_test {

namespace fs = std::filesystem;

struct wire_reply {
    std::uint8_t ctl_code = 0xEE, ctl_done = 0;
    std::uint16_t rq_len = 0;
    std::uint32_t code = 0xFFFFFFFF, p1 = 0, p2 = 0;
    std::vector<std::uint8_t> data;

    bool ok() const { return code == 0; }
    std::uint32_t err() const { return code == 0 ? 0 : p1; }
    std::uint16_t id() const { return std::uint16_t(p1); }
    std::string text() const { return std::string(data.begin(), data.end()); }
};

// A decoded srv_findrec reply.
struct found {
    std::uint8_t srch_attr = 0, attr = 0;
    std::string templ, name;
    std::uint16_t time = 0, date = 0;
    std::uint32_t size = 0;
};

inline found decode_found(const std::vector<std::uint8_t>& rec) {
    found f;
    if (rec.size() < 52) return f;
    f.srch_attr = rec[0];
    f.templ.assign(rec.begin() + 2, rec.begin() + 13);
    f.attr = rec[21];
    f.time = hostfs::get16(&rec[22]);
    f.date = hostfs::get16(&rec[24]);
    f.size = hostfs::get32(&rec[26]);
    f.name = reinterpret_cast<const char*>(&rec[30]);
    return f;
}

// A decoded srv_lfindrec, and the records of one SRV_LFFIRST or SRV_LFNEXT reply.
struct long_found {
    std::uint32_t attr = 0;
    std::uint64_t created = 0, accessed = 0, written = 0;
    std::uint32_t size = 0;
    std::string dos, lng;
};

inline std::vector<long_found> decode_long_found(const std::vector<std::uint8_t>& data) {
    std::vector<long_found> out;
    std::size_t at = 0;
    auto time = [&](std::size_t off) {
        return hostfs::get32(&data[at + off]) | std::uint64_t(hostfs::get32(&data[at + off + 4])) << 32;
    };
    while (at + 0x36 <= data.size()) {
        std::uint16_t len = hostfs::get16(&data[at + 0x24]);
        if (len < 0x35 || at + len > data.size() || data[at + len - 1] != 0) break;
        long_found f;
        f.attr = hostfs::get32(&data[at]);
        f.created = time(0x04);
        f.accessed = time(0x0C);
        f.written = time(0x14);
        f.size = hostfs::get32(&data[at + 0x20]);
        f.dos = reinterpret_cast<const char*>(&data[at + 0x26]);
        f.lng = reinterpret_cast<const char*>(&data[at + 0x34]);
        out.push_back(f);
        at += len;
    }
    return out;
}

class guest {
public:
    explicit guest(hostfs::server& s) : s_(s), win_(hostfs::SRV_WINDOW_MIN, 0xCC) {}

    std::vector<std::uint8_t>& window() { return win_; }

    // Posts a request whose header says `rq_len` (normally 28 + len) and rings.
    wire_reply call_raw(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const void* data,
                        std::size_t len, std::uint16_t rq_len) {
        win_[0] = 1; // ctl_code as the redirector posts it
        win_[1] = 0; // ctl_done
        win_[2] = win_[3] = 0;
        std::uint8_t* h = win_.data() + hostfs::SRV_REQ_OFFSET;
        hostfs::put16(h + 0, 1);
        hostfs::put16(h + 4, rq_len);
        hostfs::put32(h + 16, code);
        hostfs::put32(h + 20, p1);
        hostfs::put32(h + 24, p2);
        if (len) std::memcpy(win_.data() + hostfs::SRV_DATA_OFFSET, data, len);
        s_.doorbell(win_.data(), win_.size());
        wire_reply r;
        r.ctl_code = win_[0];
        r.ctl_done = win_[1];
        r.rq_len = hostfs::get16(h + 4);
        r.code = hostfs::get32(h + 16);
        r.p1 = hostfs::get32(h + 20);
        r.p2 = hostfs::get32(h + 24);
        if (r.rq_len >= 28 && r.rq_len - 28u <= hostfs::MAXDATA) {
            const std::uint8_t* d = win_.data() + hostfs::SRV_DATA_OFFSET;
            r.data.assign(d, d + (r.rq_len - 28));
        }
        return r;
    }

    wire_reply call(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const void* data = nullptr,
                    std::size_t len = 0) {
        return call_raw(code, p1, p2, data, len, std::uint16_t(28 + len));
    }

    wire_reply path_req(std::uint32_t code, const std::string& path, std::uint32_t p1 = 0,
                        std::uint32_t p2 = 0) {
        return call(code, p1, p2, path.c_str(), path.size() + 1);
    }

    // open() as the FCB cache sends it, open_handle() as a DOS handle's open.
    wire_reply open(const std::string& path, std::uint8_t mode) {
        return path_req(hostfs::SRV_OPEN, path, mode);
    }
    wire_reply open_handle(const std::string& path, std::uint8_t mode) {
        return path_req(hostfs::SRV_OPEN, path, mode | hostfs::SRV_OPEN_HANDLE);
    }
    wire_reply create(const std::string& path, std::uint32_t srv_mode = hostfs::SRV_MODE_WRITABLE) {
        return path_req(hostfs::SRV_CREATE, path, 0, srv_mode);
    }
    wire_reply create_new(const std::string& path, std::uint32_t srv_mode = hostfs::SRV_MODE_WRITABLE) {
        return path_req(hostfs::SRV_CREATE_NEW, path, 0, srv_mode);
    }
    wire_reply stat(const std::string& path) { return path_req(hostfs::SRV_STAT, path); }
    wire_reply unlink(const std::string& path) { return path_req(hostfs::SRV_UNLINK, path); }
    wire_reply mkdir(const std::string& path) {
        return path_req(hostfs::SRV_MKDIR, path, hostfs::SRV_MODE_WRITABLE);
    }
    wire_reply rmdir(const std::string& path) { return path_req(hostfs::SRV_RMDIR, path); }
    wire_reply chkdir(const std::string& path) { return path_req(hostfs::SRV_CHKDIR, path); }
    wire_reply chmod(const std::string& path, std::uint32_t mode) {
        return path_req(hostfs::SRV_CHMOD, path, mode);
    }
    // As the redirector sends a DOS attribute: srv_mode, and the whole byte.
    wire_reply set_attr(const std::string& path, std::uint8_t attr) {
        std::uint32_t mode = (attr & 0x01) ? hostfs::SRV_MODE_READONLY : hostfs::SRV_MODE_WRITABLE;
        return chmod(path, mode | hostfs::SRV_CHMOD_ATTR | std::uint32_t(attr) << 16);
    }
    wire_reply diskinfo(const std::string& path) { return path_req(hostfs::SRV_DISKINFO, path); }
    wire_reply rename(const std::string& from, const std::string& to) {
        std::string both = from + '\0' + to + '\0';
        return call(hostfs::SRV_RENAME, 0, 0, both.data(), both.size());
    }
    wire_reply ffirst(const std::string& pattern, std::uint8_t attr) {
        return path_req(hostfs::SRV_FFIRST, pattern, attr);
    }
    // Rebuilds the record as the redirector does: only bytes 0 and 2-20 are meaningful.
    wire_reply fnext(const std::vector<std::uint8_t>& rec) {
        std::vector<std::uint8_t> out(52, 0xA5);
        std::memcpy(out.data(), rec.data(), 21);
        out[1] = 0xA5;
        return call(hostfs::SRV_FNEXT, 0, 0, out.data(), out.size());
    }
    wire_reply read(std::uint16_t id, std::uint32_t n) { return call(hostfs::SRV_READ, id, n); }
    wire_reply write(std::uint16_t id, const std::string& bytes) {
        return call(hostfs::SRV_WRITE, id, std::uint32_t(bytes.size()), bytes.data(), bytes.size());
    }
    wire_reply seek(std::uint16_t id, std::uint32_t whence, std::uint32_t pos) {
        std::uint8_t b[4];
        hostfs::put32(b, pos);
        return call(hostfs::SRV_SEEK, id, whence, b, 4);
    }
    wire_reply settime(std::uint16_t id, std::uint16_t time, std::uint16_t date) {
        std::uint8_t b[4];
        hostfs::put16(b, time);
        hostfs::put16(b + 2, date);
        return call(hostfs::SRV_SETTIME, 1, id, b, 4);
    }
    wire_reply close(std::uint16_t id) { return call(hostfs::SRV_CLOSE, id, 0); }
    wire_reply lock(std::uint32_t op, std::uint16_t id, std::uint32_t off, std::uint32_t len) {
        std::uint8_t b[8];
        hostfs::put32(b, off);
        hostfs::put32(b + 4, len);
        return call(hostfs::SRV_LOCK, op, id, b, 8);
    }

    // The long forms of the path requests.
    wire_reply long_req(std::uint32_t code, const std::string& path, std::uint32_t p1 = 0,
                        std::uint32_t p2 = 0) {
        return path_req(code | hostfs::SRV_LONG, path, p1, p2);
    }
    wire_reply long_rename(const std::string& from, const std::string& to) {
        std::string both = from + '\0' + to + '\0';
        return call(hostfs::SRV_RENAME | hostfs::SRV_LONG, 0, 0, both.data(), both.size());
    }
    wire_reply lffirst(const std::string& pattern, std::uint8_t allowed, std::uint8_t required = 0,
                       std::uint32_t p2 = 0) {
        return path_req(hostfs::SRV_LFFIRST, pattern, allowed | std::uint32_t(required) << 8, p2);
    }
    wire_reply lfnext(std::uint16_t handle, std::uint32_t p2 = 0) {
        return call(hostfs::SRV_LFNEXT, handle, p2);
    }
    wire_reply lfclose(std::uint16_t handle) { return call(hostfs::SRV_LFCLOSE, handle, 0); }
    wire_reply lpath(const std::string& path, std::uint32_t form, std::uint32_t prefix = 0) {
        return path_req(hostfs::SRV_LPATH, path, form, prefix);
    }
    wire_reply lsettime(const std::string& path, std::uint32_t which, std::uint16_t time, std::uint16_t date,
                        std::uint16_t hundredths = 0) {
        std::vector<std::uint8_t> b(8, 0);
        hostfs::put16(&b[0], time);
        hostfs::put16(&b[2], date);
        hostfs::put16(&b[4], hundredths);
        b.insert(b.end(), path.begin(), path.end());
        b.push_back(0);
        return call(hostfs::SRV_LSETTIME, which, 0, b.data(), b.size());
    }
    // Every long name (and DOS name) a long search gives, in order, one record per reply.
    std::vector<long_found> long_list(const std::string& pattern, std::uint8_t allowed,
                                      std::uint32_t* last_err = nullptr) {
        std::vector<long_found> all;
        wire_reply r = lffirst(pattern, allowed);
        std::uint16_t handle = r.ok() ? r.id() : 0;
        while (r.ok()) {
            for (const long_found& f : decode_long_found(r.data)) all.push_back(f);
            r = lfnext(handle);
            if (all.size() > 100000) break;
        }
        if (last_err) *last_err = r.err();
        if (handle) lfclose(handle);
        return all;
    }

    // All names a search gives, in order; `last_err` receives the code that ended it.
    std::vector<std::string> list(const std::string& pattern, std::uint8_t attr,
                                  std::uint32_t* last_err = nullptr) {
        std::vector<std::string> names;
        wire_reply r = ffirst(pattern, attr);
        while (r.ok()) {
            names.push_back(decode_found(r.data).name);
            r = fnext(r.data);
            if (names.size() > 100000) break;
        }
        if (last_err) *last_err = r.err();
        return names;
    }

private:
    hostfs::server& s_;
    std::vector<std::uint8_t> win_;
};

// A temporary directory with an export below it ("export") and a sibling ("outside") that no
// request may reach.
class host_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "hostfs-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        root = base / "export";
        fs::create_directory(root);
        fs::create_directory(base / "outside");
        put(base / "outside" / "secret.txt", "SECRET");
    }

    void TearDown() override {
        g.reset();
        srv.reset();
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(base, ec);
             !ec && it != fs::recursive_directory_iterator(); ++it)
            if (!it->is_symlink() && it->is_directory()) ::chmod(it->path().c_str(), 0755);
        fs::remove_all(base, ec);
    }

    void start(bool read_only = false) {
        hostfs::options o;
        o.root = root.string();
        o.read_only = read_only;
        o.names = names;
        o.dosattrib = dosattrib;
        o.read_input = input;
        o.write_output = [this](const std::uint8_t* p, std::size_t n) {
            output.append(reinterpret_cast<const char*>(p), n);
        };
        o.write_error = [this](const std::uint8_t* p, std::size_t n) {
            errors.append(reinterpret_cast<const char*>(p), n);
        };
        o.trace = trace;
        srv = std::make_unique<hostfs::server>(o);
        g = std::make_unique<guest>(*srv);
    }

    static void put(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string get(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    fs::path base, root;
    hostfs::codepage names = hostfs::codepage::cp437;
    bool dosattrib = true;
    std::function<std::size_t(std::uint8_t*, std::size_t)> input;
    std::string output, errors;
    std::FILE* trace = nullptr;
    std::unique_ptr<hostfs::server> srv;
    std::unique_ptr<guest> g;
};

} // namespace hostfs_test
