// Requests per second through the host file server, beside the same work done with direct
// system calls in the same run. Each pair is printed as "<work>/server" and "<work>/direct";
// a summary with the ratio of the two follows the table.
//
// The tree lives in a temporary directory: names on the host are lower case and the guest
// asks in upper case, as DOS does, so every lookup goes through the case-insensitive match.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/file_server.h"
#include "host/wire.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t DATA_SIZE = 1 << 20;

// One directory of the tree: the files the work uses, and empty ones to make up `entries`.
struct bench_dir {
    const char* label; // as it appears in the work's name
    const char* host;  // its host name below the base
    const char* guest; // the same as the guest asks for it
    int entries;
    bool fresh; // changed just before each run
};

constexpr bench_dir DIRS[] = {
    {"10", "small", "\\SMALL", 10, false},
    {"10000", "big", "\\BIG", 10000, false},
    {"fresh", "fresh", "\\FRESH", 10000, true},
};

struct tree {
    fs::path base;
    tree() {
        std::string tmpl = (fs::temp_directory_path() / "hostfs-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        base = tmpl;
        for (const bench_dir& d : DIRS) {
            fs::path dir = base / d.host;
            fs::create_directory(dir);
            std::ofstream(dir / "stat.txt") << "some text";
            std::ofstream(dir / "data.bin", std::ios::binary) << std::string(DATA_SIZE, 'd');
            std::ofstream(dir / "out.bin", std::ios::binary);
            for (int i = 3; i < d.entries; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "f%05d.txt", i);
                std::ofstream(dir / name);
            }
        }
        // Let the directories age, so that only the fresh one counts as just changed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    ~tree() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

tree& the_tree() {
    static tree t;
    return t;
}

// A run in the fresh directory starts with a change to it: a name added and taken away.
fs::path prepare(const bench_dir& d) {
    fs::path dir = the_tree().base / d.host;
    if (d.fresh) {
        std::ofstream(dir / "touch.tmp");
        fs::remove(dir / "touch.tmp");
    }
    return dir;
}

std::string guest_path(const bench_dir& d, const char* name) { return std::string(d.guest) + "\\" + name; }

// The guest's side of one transaction, as the resident redirector posts it.
struct guest {
    hostfs::server srv;
    std::vector<std::uint8_t> win = std::vector<std::uint8_t>(hostfs::SRV_WINDOW_MIN);

    explicit guest(const fs::path& root) : srv(make_options(root)) {}
    static hostfs::options make_options(const fs::path& root) {
        hostfs::options o;
        o.root = root.string();
        return o;
    }
    std::uint32_t call(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const void* data,
                       std::size_t len) {
        win[0] = 1;
        win[1] = 0;
        std::uint8_t* h = win.data() + hostfs::SRV_REQ_OFFSET;
        hostfs::put16(h, 1);
        hostfs::put16(h + 4, std::uint16_t(28 + len));
        hostfs::put32(h + 16, code);
        hostfs::put32(h + 20, p1);
        hostfs::put32(h + 24, p2);
        if (len) std::memcpy(win.data() + hostfs::SRV_DATA_OFFSET, data, len);
        srv.doorbell(win.data(), win.size());
        return hostfs::get32(h + 16);
    }
    std::uint32_t result() const { return hostfs::get32(win.data() + hostfs::SRV_REQ_OFFSET + 20); }
    const std::uint8_t* payload() const { return win.data() + hostfs::SRV_DATA_OFFSET; }
    std::uint32_t path(std::uint32_t code, const char* p, std::uint32_t p1 = 0) {
        return call(code, p1, 0, p, std::strlen(p) + 1);
    }
};

void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

void stat_server(benchmark::State& state, const bench_dir* d) {
    fs::path dir = prepare(*d);
    guest g(the_tree().base);
    std::string p = guest_path(*d, "STAT.TXT");
    for (auto _ : state)
        if (g.path(hostfs::SRV_STAT, p.c_str()) != 0) return fail(state, "stat failed");
    state.SetItemsProcessed(state.iterations());
}

void stat_direct(benchmark::State& state, const bench_dir* d) {
    std::string p = (prepare(*d) / "stat.txt").string();
    struct stat st;
    for (auto _ : state)
        if (::stat(p.c_str(), &st) != 0) return fail(state, "stat failed");
    state.SetItemsProcessed(state.iterations());
}

void open_close_server(benchmark::State& state, const bench_dir* d) {
    prepare(*d);
    guest g(the_tree().base);
    std::string p = guest_path(*d, "DATA.BIN");
    for (auto _ : state) {
        if (g.path(hostfs::SRV_OPEN, p.c_str(), 0x40) != 0) return fail(state, "open failed");
        if (g.call(hostfs::SRV_CLOSE, g.result(), 0, nullptr, 0) != 0) return fail(state, "close failed");
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void open_close_direct(benchmark::State& state, const bench_dir* d) {
    std::string p = (prepare(*d) / "data.bin").string();
    for (auto _ : state) {
        int fd = ::open(p.c_str(), O_RDONLY);
        if (fd < 0) return fail(state, "open failed");
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void read_server(benchmark::State& state, const bench_dir* d) {
    prepare(*d);
    guest g(the_tree().base);
    if (g.path(hostfs::SRV_OPEN, guest_path(*d, "DATA.BIN").c_str(), 0x40) != 0)
        return fail(state, "open failed");
    std::uint32_t id = g.result();
    std::uint8_t zero[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        if (g.call(hostfs::SRV_READ, id, 4096, nullptr, 0) != 0) return fail(state, "read failed");
        if (g.result() < 4096) g.call(hostfs::SRV_SEEK, id, 0, zero, 4);
    }
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetItemsProcessed(state.iterations());
}

void read_direct(benchmark::State& state, const bench_dir* d) {
    int fd = ::open((prepare(*d) / "data.bin").c_str(), O_RDONLY);
    char buf[4096];
    for (auto _ : state)
        if (::read(fd, buf, sizeof buf) < ssize_t(sizeof buf)) ::lseek(fd, 0, SEEK_SET);
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetItemsProcessed(state.iterations());
}

void write_server(benchmark::State& state, const bench_dir* d) {
    prepare(*d);
    guest g(the_tree().base);
    if (g.path(hostfs::SRV_OPEN, guest_path(*d, "OUT.BIN").c_str(), 0x42) != 0)
        return fail(state, "open failed");
    std::uint32_t id = g.result();
    std::vector<std::uint8_t> block(4096, 'w');
    std::uint8_t zero[4] = {0, 0, 0, 0};
    std::size_t n = 0;
    for (auto _ : state) {
        if (g.call(hostfs::SRV_WRITE, id, 4096, block.data(), block.size()) != 0)
            return fail(state, "write failed");
        if (++n % 256 == 0) g.call(hostfs::SRV_SEEK, id, 0, zero, 4); // stay within 1 MiB
    }
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetItemsProcessed(state.iterations());
}

void write_direct(benchmark::State& state, const bench_dir* d) {
    int fd = ::open((prepare(*d) / "out.bin").c_str(), O_WRONLY);
    std::vector<char> block(4096, 'w');
    std::size_t n = 0;
    for (auto _ : state) {
        if (::write(fd, block.data(), block.size()) != 4096) return fail(state, "write failed");
        if (++n % 256 == 0) ::lseek(fd, 0, SEEK_SET);
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetItemsProcessed(state.iterations());
}

// A whole search: SRV_FFIRST, then SRV_FNEXT until "no more files"; one request per entry and one more.
void search_server(benchmark::State& state, const bench_dir* d) {
    prepare(*d);
    guest g(the_tree().base);
    std::string p = guest_path(*d, "*.*");
    std::uint8_t rec[52];
    std::size_t requests = 0;
    for (auto _ : state) {
        int found = 0;
        std::uint32_t code = g.path(hostfs::SRV_FFIRST, p.c_str(), 0);
        ++requests;
        while (code == 0) {
            ++found;
            std::memcpy(rec, g.payload(), sizeof rec);
            code = g.call(hostfs::SRV_FNEXT, 0, 0, rec, sizeof rec);
            ++requests;
        }
        if (found != d->entries) return fail(state, "wrong number of entries");
    }
    state.SetItemsProcessed(std::int64_t(requests));
    state.counters["searches/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["req/search"] = double(requests) / double(state.iterations());
}

// A whole long search: SRV_LFFIRST, SRV_LFNEXT until "no more files", SRV_LFCLOSE; `batch` records
// asked for in each reply. Items are the entries listed and one, as the direct listing counts them,
// so that one record a reply and many compare alike; req/search counts the transactions.
void long_search(benchmark::State& state, const bench_dir* d, std::uint32_t batch) {
    prepare(*d);
    guest g(the_tree().base);
    std::string p = guest_path(*d, "*");
    std::size_t requests = 0;
    std::uint32_t p2 = batch << 8;
    for (auto _ : state) {
        std::uint32_t found = 0;
        std::uint32_t code = g.call(hostfs::SRV_LFFIRST, 0, p2, p.c_str(), p.size() + 1);
        std::uint32_t handle = g.result();
        ++requests;
        while (code == 0) {
            found += hostfs::get32(g.win.data() + hostfs::SRV_REQ_OFFSET + 24);
            code = g.call(hostfs::SRV_LFNEXT, handle, p2, nullptr, 0);
            ++requests;
        }
        g.call(hostfs::SRV_LFCLOSE, handle, 0, nullptr, 0);
        ++requests;
        if (found != std::uint32_t(d->entries)) return fail(state, "wrong number of entries");
    }
    state.SetItemsProcessed(state.iterations() * (d->entries + 1));
    state.counters["searches/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["req/search"] = double(requests) / double(state.iterations());
}
void long_search_server(benchmark::State& state, const bench_dir* d) { long_search(state, d, 1); }
void long_search16_server(benchmark::State& state, const bench_dir* d) { long_search(state, d, 16); }

// The same listing by hand: read the directory and stat every entry.
void search_direct(benchmark::State& state, const bench_dir* d) {
    std::string dir = prepare(*d).string();
    for (auto _ : state) {
        DIR* dp = opendir(dir.c_str());
        int found = 0;
        struct stat st;
        while (dirent* e = readdir(dp))
            if (e->d_name[0] != '.' && fstatat(dirfd(dp), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++found;
        closedir(dp);
        if (found != d->entries) return fail(state, "wrong number of entries");
    }
    state.SetItemsProcessed(state.iterations() * (d->entries + 1));
    state.counters["searches/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

using work_fn = void (*)(benchmark::State&, const bench_dir*);
struct work {
    const char* name;
    work_fn server, direct;
};
constexpr work WORKS[] = {
    {"stat", stat_server, stat_direct},
    {"open_close", open_close_server, open_close_direct},
    {"read4096", read_server, read_direct},
    {"write4096", write_server, write_direct},
    {"search", search_server, search_direct},
    {"lsearch", long_search_server, search_direct},
    {"lsearch16", long_search16_server, search_direct},
};

// Each work in each directory, the server's run beside the direct one. A run in the fresh
// directory is kept short, so that all of it falls within a second of the change.
void register_all() {
    for (const bench_dir& d : DIRS)
        for (const work& w : WORKS) {
            std::string name = std::string(w.name) + "_" + d.label;
            auto* s = benchmark::RegisterBenchmark((name + "/server").c_str(), w.server, &d);
            auto* x = benchmark::RegisterBenchmark((name + "/direct").c_str(), w.direct, &d);
            if (d.fresh) {
                s->MinTime(0.2);
                x->MinTime(0.2);
            }
        }
}

// Prints the table as usual and keeps each run's rate for the summary.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("items_per_second");
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find("/min_time")); // the fresh runs name their time
            if (it != r.counters.end()) rates[name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-18s %16s %16s %8s\n", "work", "server req/s", "direct ops/s", "ratio");
        for (const bench_dir& dir : DIRS)
            for (const work& w : WORKS) {
                std::string n = std::string(w.name) + "_" + dir.label;
                double s = rates[n + "/server"], d = rates[n + "/direct"];
                if (s > 0 && d > 0) std::printf("%-18s %16.0f %16.0f %7.2fx\n", n.c_str(), s, d, d / s);
            }
        std::printf("(ratio: how many times faster the direct system calls are)\n");
    }

private:
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    the_tree();
    register_all();
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
