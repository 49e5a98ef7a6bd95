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

constexpr int DIR_ENTRIES = 1000;
constexpr std::size_t DATA_SIZE = 1 << 20;

struct tree {
    fs::path base;
    tree() {
        std::string tmpl = (fs::temp_directory_path() / "hostfs-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        base = tmpl;
        std::ofstream(base / "stat.txt") << "some text";
        std::ofstream(base / "data.bin", std::ios::binary) << std::string(DATA_SIZE, 'd');
        std::ofstream(base / "out.bin", std::ios::binary);
        fs::create_directory(base / "big");
        for (int i = 0; i < DIR_ENTRIES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file%04d.txt", i);
            std::ofstream(base / "big" / name) << i;
        }
        // Let the directories age past the server's window for just-changed directories,
        // whose names it reads again on every request.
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
    std::uint32_t call(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, const void* data, std::size_t len) {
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

void stat_server(benchmark::State& state) {
    guest g(the_tree().base);
    for (auto _ : state)
        if (g.path(hostfs::SRV_STAT, "\\STAT.TXT") != 0) return fail(state, "stat failed");
    state.SetItemsProcessed(state.iterations());
}

void stat_direct(benchmark::State& state) {
    std::string p = (the_tree().base / "stat.txt").string();
    struct stat st;
    for (auto _ : state)
        if (::stat(p.c_str(), &st) != 0) return fail(state, "stat failed");
    state.SetItemsProcessed(state.iterations());
}

void open_close_server(benchmark::State& state) {
    guest g(the_tree().base);
    for (auto _ : state) {
        if (g.path(hostfs::SRV_OPEN, "\\DATA.BIN", 0x40) != 0) return fail(state, "open failed");
        if (g.call(hostfs::SRV_CLOSE, g.result(), 0, nullptr, 0) != 0) return fail(state, "close failed");
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void open_close_direct(benchmark::State& state) {
    std::string p = (the_tree().base / "data.bin").string();
    for (auto _ : state) {
        int fd = ::open(p.c_str(), O_RDONLY);
        if (fd < 0) return fail(state, "open failed");
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void read_server(benchmark::State& state) {
    guest g(the_tree().base);
    if (g.path(hostfs::SRV_OPEN, "\\DATA.BIN", 0x40) != 0) return fail(state, "open failed");
    std::uint32_t id = g.result();
    std::uint8_t zero[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        if (g.call(hostfs::SRV_READ, id, 4096, nullptr, 0) != 0) return fail(state, "read failed");
        if (g.result() < 4096) g.call(hostfs::SRV_SEEK, id, 0, zero, 4);
    }
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetItemsProcessed(state.iterations());
}

void read_direct(benchmark::State& state) {
    int fd = ::open((the_tree().base / "data.bin").c_str(), O_RDONLY);
    char buf[4096];
    for (auto _ : state)
        if (::read(fd, buf, sizeof buf) < ssize_t(sizeof buf)) ::lseek(fd, 0, SEEK_SET);
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetItemsProcessed(state.iterations());
}

void write_server(benchmark::State& state) {
    guest g(the_tree().base);
    if (g.path(hostfs::SRV_OPEN, "\\OUT.BIN", 0x42) != 0) return fail(state, "open failed");
    std::uint32_t id = g.result();
    std::vector<std::uint8_t> block(4096, 'w');
    std::uint8_t zero[4] = {0, 0, 0, 0};
    std::size_t n = 0;
    for (auto _ : state) {
        if (g.call(hostfs::SRV_WRITE, id, 4096, block.data(), block.size()) != 0) return fail(state, "write failed");
        if (++n % 256 == 0) g.call(hostfs::SRV_SEEK, id, 0, zero, 4);  // stay within 1 MiB
    }
    state.SetBytesProcessed(state.iterations() * 4096);
    state.SetItemsProcessed(state.iterations());
}

void write_direct(benchmark::State& state) {
    int fd = ::open((the_tree().base / "out.bin").c_str(), O_WRONLY);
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

// A whole search: SRV_FFIRST, then SRV_FNEXT until "no more files"; 1,001 requests.
void search_server(benchmark::State& state) {
    guest g(the_tree().base);
    std::uint8_t rec[52];
    std::size_t requests = 0;
    for (auto _ : state) {
        int found = 0;
        std::uint32_t code = g.path(hostfs::SRV_FFIRST, "\\BIG\\????????.???", 0);
        ++requests;
        while (code == 0) {
            ++found;
            std::memcpy(rec, g.payload(), sizeof rec);
            code = g.call(hostfs::SRV_FNEXT, 0, 0, rec, sizeof rec);
            ++requests;
        }
        if (found != DIR_ENTRIES) return fail(state, "wrong number of entries");
    }
    state.SetItemsProcessed(std::int64_t(requests));
    state.counters["searches/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same listing by hand: read the directory and stat every entry.
void search_direct(benchmark::State& state) {
    std::string dir = (the_tree().base / "big").string();
    for (auto _ : state) {
        DIR* d = opendir(dir.c_str());
        int found = 0;
        struct stat st;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++found;
        closedir(d);
        if (found != DIR_ENTRIES) return fail(state, "wrong number of entries");
    }
    state.SetItemsProcessed(state.iterations() * (DIR_ENTRIES + 1));
    state.counters["searches/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(stat_server)->Name("stat/server");
BENCHMARK(stat_direct)->Name("stat/direct");
BENCHMARK(open_close_server)->Name("open_close/server");
BENCHMARK(open_close_direct)->Name("open_close/direct");
BENCHMARK(read_server)->Name("read4096/server");
BENCHMARK(read_direct)->Name("read4096/direct");
BENCHMARK(write_server)->Name("write4096/server");
BENCHMARK(write_direct)->Name("write4096/direct");
BENCHMARK(search_server)->Name("search1000/server");
BENCHMARK(search_direct)->Name("search1000/direct");

// Prints the table as usual and keeps each run's rate for the summary.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-12s %16s %16s %8s\n", "work", "server req/s", "direct ops/s", "ratio");
        for (const char* w : {"stat", "open_close", "read4096", "write4096", "search1000"}) {
            double s = rates[std::string(w) + "/server"], d = rates[std::string(w) + "/direct"];
            if (s > 0 && d > 0) std::printf("%-12s %16.0f %16.0f %7.2fx\n", w, s, d, d / s);
        }
        std::printf("(ratio: how many times faster the direct system calls are)\n");
    }

private:
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    the_tree();
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
