// Data integrity: a seeded run of random file operations through INT 21h on drive D:, in handle
// and FCB mode, with several handles (and FCBs) on one file, applied alike to an in-memory model
// of the drive. After every step the host directory tree must be the model's, byte for byte,
// and every result DOS hands the program (data read, counts, positions, error codes, FCB record
// fields, directory listings with their sizes) must be the one the model predicts; each
// directory a step changed is listed through DOS after it.
//
// INTEGRITY_SEED picks the run (default 1); INTEGRITY_OPS sets its length (default 5000
// operations with the native build and 2500 on the emulated CPU), for example
//   INTEGRITY_SEED=7 INTEGRITY_OPS=200000 tests/integrity/integrity_tests --gtest_filter='*Model*'
#include "tests/integrity/drive.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "vpc/dos_files.h"

namespace integrity {
namespace {

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? unsigned(std::strtoul(v, nullptr, 0)) : fallback;
}

// Names the run draws from: few, so that operations meet each other's files. Files and
// directories never share a name.
const char* const DIRS[] = {"\\D1", "\\D2", "\\D1\\SUB", "\\D2\\SUB"};
const char* const NAMES[] = {"A.TXT", "B.TXT", "C", "LONGNAME.DAT", "X.1", "Y.TXT"};
const char* const PATTERNS[] = {"*.*", "*.TXT", "*", "?.*", "LONGNAME.DAT", "B*.?XT"};
const uint16_t RECORD_SIZES[] = {128, 1, 100, 512};
const int FCB_SLOTS = 8; // more than the redirector keeps open on the host
const size_t MAX_HANDLES = 10;

// DOS's packed 8.3 form, '*' filled with '?', as a search template or a name.
std::string packed(const std::string& name) {
    std::string p(11, ' ');
    if (name == "." || name == "..") return p.replace(0, name.size(), name);
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    auto field = [&](const std::string& f, size_t at, size_t width) {
        for (size_t i = 0; i < f.size() && i < width; i++) {
            if (f[i] == '*') {
                for (size_t j = i; j < width; j++) p[at + j] = '?';
                return;
            }
            p[at + i] = f[i];
        }
    };
    field(base, 0, 8);
    field(ext, 8, 3);
    return p;
}

bool matches(const std::string& pattern, const std::string& name) {
    std::string t = packed(pattern), n = packed(name);
    for (size_t i = 0; i < 11; i++)
        if (t[i] != '?' && t[i] != n[i]) return false;
    return true;
}

std::string parent(const std::string& path) { return path.substr(0, path.rfind('\\')); }
std::string base_name(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

class Model : public both_builds {
protected:
    std::mt19937 rng;
    std::map<std::string, std::string> files; // "\D1\A.TXT" -> contents
    std::set<std::string> dirs;               // "\D1"; the root is ""
    struct handle_state {
        std::string path;
        uint8_t access; // 0 read, 1 write, 2 both
        uint32_t posn;
        uint32_t size; // what DOS's entry holds (sf_size)
    };
    // A handle and its duplicates share one file table entry, and so one position.
    std::map<uint16_t, std::shared_ptr<handle_state>> handles;
    std::set<std::string> touched; // files the last step changed in the model
    std::set<std::string> relist;  // directories whose entries it changed
    struct fcb_state {
        std::string path;
        uint16_t recsize;
        uint32_t size;
        uint32_t record; // the current record: block * 128 + record
    };
    std::map<int, fcb_state> fcbs;          // FCB slot -> its open file
    std::map<std::string, unsigned> counts; // operations run, by name
    std::deque<std::string> trail;          // the last steps, for the failure message
    std::string failure;

    unsigned pick(unsigned n) { return unsigned(rng() % n); }
    template <class T, size_t N> const T& any(const T (&a)[N]) { return a[pick(N)]; }
    std::string random_bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = char(rng());
        return s;
    }

    // Records a mismatch; the first one ends the run.
    bool expect(bool good, const std::string& what) {
        if (!good && failure.empty()) failure = what;
        return good;
    }
    bool expect_result(const regs& r, uint16_t error, const std::string& what) {
        bool cf = r.flags & 1;
        if (error)
            return expect(cf && r.ax == error, what + ": want error " + std::to_string(error) + ", got " +
                                                   (cf ? "error " + std::to_string(r.ax) : "success"));
        return expect(!cf, what + ": want success, got error " + std::to_string(r.ax));
    }
    // One operation about to run: counted, and kept for the failure message.
    void note(const std::string& step) {
        counts[step.substr(0, step.find(' ', step.rfind("fcb ", 0) == 0 ? 4 : 0))]++;
        trail.push_back(step);
        if (trail.size() > 16) trail.pop_front();
    }

    bool dir_exists(const std::string& d) const { return d.empty() || dirs.count(d); }
    bool in_use(const std::string& path) const {
        for (const auto& [h, s] : handles)
            if (s->path == path) return true;
        for (const auto& [slot, f] : fcbs)
            if (f.path == path) return true;
        return false;
    }
    // The error DOS gives for a file that is not there: its directory is not either, or it is.
    uint16_t missing(const std::string& path) const { return dir_exists(parent(path)) ? 2 : 3; }
    std::string random_path(bool root_only = false) {
        std::string d = root_only || pick(3) == 0 ? "" : any(DIRS);
        return d + "\\" + any(NAMES);
    }
    // An existing file, else any path.
    std::string some_file(bool closed) {
        std::vector<std::string> v;
        for (const auto& [p, b] : files)
            if (!closed || !in_use(p)) v.push_back(p);
        return v.empty() || pick(5) == 0 ? random_path() : v[pick(unsigned(v.size()))];
    }
    uint16_t some_handle() {
        auto it = handles.begin();
        std::advance(it, pick(unsigned(handles.size())));
        return it->first;
    }

    // ---- handle mode ----
    void op_open() {
        std::string path = some_file(false);
        if (!handles.empty() && pick(2)) path = handles.at(some_handle())->path; // a second handle on it
        uint8_t access = uint8_t(pick(3));
        note("open " + path + " mode " + std::to_string(access));
        regs r = open("D:" + path, access);
        if (!expect_result(r, files.count(path) ? 0 : missing(path), "open " + path) || (r.flags & 1)) return;
        handles[r.ax] =
            std::make_shared<handle_state>(handle_state{path, access, 0, uint32_t(files[path].size())});
    }
    void op_create() {
        std::string path = random_path();
        if (in_use(path)) return;
        note("create " + path);
        regs r = create("D:" + path);
        if (!expect_result(r, dir_exists(parent(path)) ? 0 : 3, "create " + path) || (r.flags & 1)) return;
        files[path].clear();
        touched.insert(path);
        relist.insert(parent(path));
        handles[r.ax] = std::make_shared<handle_state>(handle_state{path, 2, 0, 0});
    }
    void op_read() {
        uint16_t h = some_handle();
        handle_state& s = *handles.at(h);
        // Whole records now and then, so that handles and FCBs meet at the same positions.
        static const uint16_t counts_asked[] = {0, 1, 77, 128, 256, 512, 4096, 5000, 9000};
        uint16_t count = pick(2) ? uint16_t(pick(700)) : any(counts_asked);
        note("read " + std::to_string(h) + " " + s.path + " " + std::to_string(count) + " at " +
             std::to_string(s.posn));
        std::string got;
        regs r = read(h, count, &got);
        if (!expect_result(r, s.access == 1 ? 5 : 0, "read " + s.path) || (r.flags & 1)) return;
        const std::string& b = files.at(s.path);
        std::string want = s.posn < b.size() ? b.substr(s.posn, count) : "";
        expect(got == want, "read " + s.path + " at " + std::to_string(s.posn) + ": " +
                                std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
                                (got.size() == want.size() ? ", others" : ""));
        s.posn += uint32_t(want.size());
    }
    void op_write() {
        uint16_t h = some_handle();
        handle_state& s = *handles.at(h);
        static const uint16_t sizes[] = {0, 0, 1, 100, 128, 512, 4096, 6000};
        std::string data = random_bytes(pick(3) ? pick(600) : any(sizes));
        note("write " + std::to_string(h) + " " + s.path + " " + std::to_string(data.size()) + " at " +
             std::to_string(s.posn));
        regs r = write(h, data);
        if (!expect_result(r, s.access == 0 ? 5 : 0, "write " + s.path) || (r.flags & 1)) return;
        expect(r.ax == data.size(), "write " + s.path + ": " + std::to_string(r.ax) + " bytes written");
        std::string& b = files.at(s.path);
        touched.insert(s.path);
        if (data.empty()) {
            b.resize(s.posn, '\0'); // a write of nothing sets the length
            s.size = s.posn;
            return;
        }
        if (b.size() < s.posn) b.resize(s.posn, '\0');
        b.replace(s.posn, data.size(), data);
        s.posn += uint32_t(data.size());
        s.size = std::max(s.size, s.posn);
    }
    void op_seek() {
        uint16_t h = some_handle();
        handle_state& s = *handles.at(h);
        uint8_t origin = uint8_t(pick(3));
        // From the end, the host counts from the file's length now, whatever this handle saw of
        // it; a length grown meanwhile becomes the handle's size too.
        uint32_t length = uint32_t(files.at(s.path).size());
        uint32_t base = origin == 0 ? 0 : origin == 1 ? s.posn : length;
        // Now and then far out, past 64 KiB: the gap reads as zeros once written after.
        uint32_t target = pick(40) ? pick(s.size + 300) : 65000 + pick(1000);
        if (pick(2)) target &= ~127u;
        int32_t offset = int32_t(target - base);
        note("seek " + std::to_string(h) + " " + std::to_string(origin) + " " + std::to_string(offset));
        uint32_t posn = 0;
        regs r = seek(h, origin, offset, &posn);
        if (!expect_result(r, 0, "seek " + s.path)) return;
        expect(posn == target,
               "seek " + s.path + ": at " + std::to_string(posn) + ", want " + std::to_string(target));
        s.posn = target;
        if (origin == 2 && length > s.size) s.size = length;
    }
    void op_close() {
        uint16_t h = some_handle();
        note("close " + std::to_string(h));
        expect_result(close(h), 0, "close " + handles.at(h)->path);
        handles.erase(h);
    }
    void op_dup() {
        uint16_t h = some_handle();
        note("dup " + std::to_string(h));
        regs in{};
        in.bx = h;
        regs r = dos(0x4500, in);
        if (expect_result(r, 0, "dup " + handles.at(h)->path)) handles[r.ax] = handles.at(h);
    }

    // ---- the namespace ----
    void op_rename() {
        std::string from = some_file(true), to = random_path();
        if (in_use(from) || from == to) return;
        note("rename " + from + " " + to);
        regs r = dos_path(0x5600, "D:" + from, {}, "D:" + to);
        uint16_t want = !files.count(from)        ? missing(from)
                        : !dir_exists(parent(to)) ? 3
                        : files.count(to)         ? 5
                                                  : 0;
        if (!expect_result(r, want, "rename " + from + " to " + to) || want) return;
        files[to] = std::move(files[from]);
        files.erase(from);
        touched.insert(to);
        relist.insert(parent(from));
        relist.insert(parent(to));
    }
    void op_delete() {
        std::string path = some_file(true);
        if (in_use(path)) return;
        note("delete " + path);
        uint16_t want = files.count(path) ? 0 : missing(path);
        if (expect_result(dos_path(0x4100, "D:" + path), want, "delete " + path) && !want) {
            files.erase(path);
            relist.insert(parent(path));
        }
    }
    void op_mkdir() {
        std::string d = any(DIRS);
        note("mkdir " + d);
        uint16_t want = dirs.count(d) ? 5 : !dir_exists(parent(d)) ? 3 : 0;
        if (expect_result(dos_path(0x3900, "D:" + d), want, "mkdir " + d) && !want) {
            dirs.insert(d);
            relist.insert(parent(d));
        }
    }
    void op_rmdir() {
        std::string d = any(DIRS);
        bool empty = true;
        for (const auto& [p, b] : files) empty &= parent(p) != d;
        for (const std::string& e : dirs) empty &= parent(e) != d;
        note("rmdir " + d);
        uint16_t want = !dirs.count(d) ? 3 : !empty ? 5 : 0;
        if (expect_result(dos_path(0x3A00, "D:" + d), want, "rmdir " + d) && !want) {
            dirs.erase(d);
            relist.insert(parent(d));
        }
    }
    void op_find() {
        std::string d = pick(3) ? "" : any(DIRS);
        std::string pattern = any(PATTERNS);
        uint8_t attr = pick(2) ? 0x10 : 0;
        note("find " + d + "\\" + pattern + " attr " + std::to_string(attr));
        compare_listing(d, pattern, attr);
    }
    // What a search through DOS lists of a directory against the model's: names, kinds, sizes.
    void compare_listing(const std::string& d, const std::string& pattern, uint8_t attr) {
        std::vector<entry> got;
        uint16_t code = list("D:" + d + "\\" + pattern, attr, got);
        std::vector<std::string> want, seen;
        if (!dir_exists(d)) {
            expect(code == 3 && got.empty(), "find in the missing " + d + ": error " + std::to_string(code));
            return;
        }
        if (!d.empty() && (attr & 0x10))
            for (const char* dot : {".", ".."})
                if (matches(pattern, dot)) want.push_back(std::string(dot) + " dir 0");
        for (const std::string& e : dirs)
            if (parent(e) == d && (attr & 0x10) && matches(pattern, base_name(e)))
                want.push_back(base_name(e) + " dir 0");
        for (const auto& [p, b] : files)
            if (parent(p) == d && matches(pattern, base_name(p)))
                want.push_back(base_name(p) + " file " + std::to_string(b.size()));
        for (const entry& e : got)
            seen.push_back(e.name + ((e.attr & 0x10) ? " dir " : " file ") + std::to_string(e.size));
        std::sort(want.begin(), want.end());
        std::sort(seen.begin(), seen.end());
        auto text = [](const std::vector<std::string>& v) {
            std::string s;
            for (const std::string& e : v) s += "[" + e + "]";
            return s;
        };
        expect(code == 18 && seen == want, "find " + d + "\\" + pattern + ": " + text(seen) + " error " +
                                               std::to_string(code) + ", want " + text(want));
    }

    // ---- FCB mode: files in the root ----
    int free_slot() {
        for (int i = 0; i < FCB_SLOTS; i++)
            if (!fcbs.count(i)) return i;
        return -1;
    }
    int some_fcb() {
        auto it = fcbs.begin();
        std::advance(it, pick(unsigned(fcbs.size())));
        return it->first;
    }
    bool fcb_open_on(const std::string& path) const {
        for (const auto& [slot, f] : fcbs)
            if (f.path == path) return true;
        return false;
    }
    void after_open(int slot, const std::string& path) {
        uint16_t recsize = pick(2) ? 128 : any(RECORD_SIZES);
        m->wr16(SEG, uint16_t(fcb(slot) + vpc::FCB_RECSIZE), recsize);
        m->wr8(SEG, uint16_t(fcb(slot) + vpc::FCB_CURREC), 0);
        fcbs[slot] = {path, recsize, uint32_t(files[path].size()), 0};
    }
    void op_fcb_open(bool create) {
        int slot = free_slot();
        std::string path = random_path(true);
        if (slot < 0 || fcb_open_on(path) || (create && in_use(path))) return;
        note(std::string(create ? "fcb create " : "fcb open ") + path + " slot " + std::to_string(slot));
        fcb_name(slot, base_name(path));
        uint8_t al = fcb_call(create ? 0x16 : 0x0F, slot);
        bool there = create || files.count(path);
        if (!expect(al == (there ? 0 : 0xFF), "fcb open " + path + ": AL " + std::to_string(al)) || !there)
            return;
        if (create) files[path].clear();
        touched.insert(path);
        relist.insert("");
        expect(m->rd32(SEG, uint16_t(fcb(slot) + vpc::FCB_FILESIZE)) == files[path].size(),
               "fcb open " + path + ": size");
        after_open(slot, path);
    }
    void set_record(int slot, uint32_t number) {
        m->wr16(SEG, uint16_t(fcb(slot) + vpc::FCB_BLOCK), uint16_t(number / 128));
        m->wr8(SEG, uint16_t(fcb(slot) + vpc::FCB_CURREC), uint8_t(number % 128));
    }
    void op_fcb_transfer(bool write, bool random) {
        int slot = some_fcb();
        fcb_state& f = fcbs.at(slot);
        std::string& b = files.at(f.path);
        uint32_t number = random ? pick(uint32_t(b.size() / f.recsize) + 3) : f.record;
        if (random) m->wr32(SEG, uint16_t(fcb(slot) + vpc::FCB_RANDOM), number);
        uint32_t posn = number * f.recsize;
        note(std::string(write ? "fcb write " : "fcb read ") + (random ? "random " : "sequential ") + f.path +
             " record " + std::to_string(number) + " of " + std::to_string(f.recsize));
        set_dta(DATA);
        std::string data = random_bytes(f.recsize);
        if (write) set_guest(DATA, data);
        uint8_t al = fcb_call(write ? (random ? 0x22 : 0x15) : (random ? 0x21 : 0x14), slot);
        size_t moved = f.recsize;
        uint8_t want = 0;
        if (write) {
            touched.insert(f.path);
            if (b.size() < posn) b.resize(posn, '\0');
            b.replace(posn, data.size(), data);
            f.size = std::max<uint32_t>(f.size, posn + f.recsize);
        } else {
            std::string rec = posn < b.size() ? b.substr(posn, f.recsize) : "";
            moved = rec.size();
            want = moved == f.recsize ? 0 : moved == 0 ? 1 : 3;
            rec.resize(f.recsize, '\0');
            if (moved) expect(guest(DATA, f.recsize) == rec, "fcb read " + f.path + ": the record's bytes");
        }
        expect(al == want,
               "fcb transfer " + f.path + ": AL " + std::to_string(al) + ", want " + std::to_string(want));
        if (moved || random) f.record = random ? number : number + 1;
        uint32_t record = m->rd16(SEG, uint16_t(fcb(slot) + vpc::FCB_BLOCK)) * 128u +
                          m->rd8(SEG, uint16_t(fcb(slot) + vpc::FCB_CURREC));
        expect(record == f.record, "fcb transfer " + f.path + ": current record " + std::to_string(record));
        expect(m->rd32(SEG, uint16_t(fcb(slot) + vpc::FCB_FILESIZE)) == f.size,
               "fcb transfer " + f.path + ": size field");
    }
    void op_fcb_close() {
        int slot = some_fcb();
        note("fcb close " + fcbs.at(slot).path);
        expect(fcb_call(0x10, slot) == 0, "fcb close " + fcbs.at(slot).path);
        fcbs.erase(slot);
    }
    void op_fcb_size() {
        int slot = some_fcb();
        const fcb_state& f = fcbs.at(slot);
        note("fcb size " + f.path);
        uint8_t al = fcb_call(0x23, slot);
        uint32_t size = uint32_t(files.at(f.path).size());
        uint32_t want = size / f.recsize + (size % f.recsize ? 1 : 0);
        uint32_t got = m->rd32(SEG, uint16_t(fcb(slot) + vpc::FCB_RANDOM));
        if (f.recsize >= 64) got &= 0xFFFFFF;
        expect(al == 0 && got == want, "fcb size " + f.path + ": " + std::to_string(got) + " records");
        // The record number it left is where a random transfer would go next: keep it harmless.
        m->wr32(SEG, uint16_t(fcb(slot) + vpc::FCB_RANDOM), 0);
    }

    // The host tree is the model's: its directories and the size of every file after each step,
    // the bytes of the files the step changed, and every byte of every file now and then.
    void check_host(bool everything) {
        std::set<std::string> host_dirs;
        std::map<std::string, std::string> host_files; // name -> the path relative to the share
        for (const auto& e : fs::recursive_directory_iterator(share)) {
            std::string rel = fs::relative(e.path(), share).string(), name = "\\" + rel;
            std::replace(name.begin(), name.end(), '/', '\\');
            if (e.is_directory())
                host_dirs.insert(name);
            else
                host_files[name] = rel;
        }
        if (host_dirs != dirs) expect(false, "the host's directories differ");
        for (const auto& [p, b] : files) {
            auto it = host_files.find(p);
            if (it == host_files.end() || fs::file_size(host(it->second)) != b.size())
                expect(false,
                       "the host's " + p + " is missing or not " + std::to_string(b.size()) + " bytes");
            else if ((everything || touched.count(p)) && slurp(it->second) != b)
                expect(false, "the host's " + p + " holds other bytes");
        }
        if (host_files.size() != files.size()) expect(false, "the host has other files");
        touched.clear();
    }

    void step() {
        unsigned r = pick(100);
        bool full = handles.size() >= MAX_HANDLES;
        if (r < 8) return full ? op_close() : op_open();
        if (r < 13) return full ? op_close() : op_create();
        if (r < 22) return handles.empty() ? op_open() : op_read();
        if (r < 33) return handles.empty() ? op_create() : op_write();
        if (r < 40) return handles.empty() ? void() : op_seek();
        if (r < 44) return handles.empty() ? void() : op_close();
        if (r < 46) return handles.empty() || full ? void() : op_dup();
        if (r < 50) return op_rename();
        if (r < 54) return op_delete();
        if (r < 58) return op_mkdir();
        if (r < 61) return op_rmdir();
        if (r < 67) return op_find();
        if (r < 71) return op_fcb_open(false);
        if (r < 74) return op_fcb_open(true);
        if (fcbs.empty()) return;
        if (r < 82) return op_fcb_transfer(false, pick(2));
        if (r < 91) return op_fcb_transfer(true, pick(2));
        if (r < 94) return op_fcb_size();
        op_fcb_close();
    }
};

TEST_P(Model, EveryStepMatchesTheModel) {
    unsigned seed = env_number("INTEGRITY_SEED", 1);
    unsigned steps = env_number("INTEGRITY_OPS", native_build ? 5000 : 2500);
    rng.seed(seed);
    boot();
    for (unsigned i = 0; i < steps && failure.empty(); i++) {
        step();
        // Each directory the step changed, as DOS lists it now.
        for (const std::string& d : relist)
            if (failure.empty()) compare_listing(d, "*.*", 0x10);
        relist.clear();
        check_host(i % 64 == 63 || i + 1 == steps);
        if (!failure.empty()) {
            std::string last;
            for (const std::string& s : trail) last += "\n  " + s;
            FAIL() << "seed " << seed << ", step " << i << ": " << failure << "\nlast steps:" << last << "\n"
                   << m->output().substr(m->output().size() > 2000 ? m->output().size() - 2000 : 0);
        }
    }
    std::ostringstream figures;
    unsigned total = 0;
    for (const auto& [name, n] : counts) {
        figures << " " << name << " " << n;
        total += n;
    }
    RecordProperty("operations", int(total));
    std::printf("seed %u: %u operations:%s\n", seed, total, figures.str().c_str());
}

INTEGRITY_BOTH_BUILDS(Model);

} // namespace
} // namespace integrity
