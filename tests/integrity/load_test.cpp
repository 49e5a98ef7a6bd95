// Load at the limits: as many open files as DOS's tables and the host's ids allow, more FCB files
// than the redirector's cache holds, directory trees as deep as a path can reach, a directory of
// 10,000 entries and a host file larger than DOS's 32-bit sizes. Each works, or fails with a DOS
// error; no hang, no crash, no wrong byte.
#include "tests/integrity/drive.h"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

#include "vpc/dos_files.h"

namespace integrity {
namespace {

const uint16_t TOO_MANY = 4, PATH_NOT_FOUND = 3, DISK_FULL = 39;

std::string numbered(const char* format, unsigned n) {
    char s[64];
    std::snprintf(s, sizeof s, format, n);
    return s;
}

class Load : public both_builds {
protected:
    // The open handle's file, read whole from its start in pieces of `piece` bytes.
    std::string read_all(uint16_t h, uint16_t piece) {
        EXPECT_TRUE(ok(seek(h, 0, 0)));
        std::string all, got;
        while (ok(read(h, piece, &got)) && !got.empty()) all += got;
        return all;
    }
};

// Every handle DOS gives out reads its own file: a process's handle table runs out (error 4),
// then, with more processes, DOS's file table; a process end closes its files on the host.
TEST_P(Load, OpenFilesUpToDosLimits) {
    for (unsigned i = 0; i < 40; i++)
        put(numbered("F%02u.DAT", i), numbered("file %02u ", i) + pattern(3000 + i, i));
    boot();
    struct open_file {
        uint16_t psp, handle;
        unsigned file;
    };
    std::vector<open_file> open_files;
    unsigned next = 0;
    // Opens files in the current process until DOS refuses; the refusal's code.
    auto open_until_refused = [&] {
        for (;;) {
            regs r = open("D:\\" + numbered("F%02u.DAT", next), 0);
            if (r.flags & 1) return r.ax;
            open_files.push_back({m->dos().cur_psp(), r.ax, next++});
        }
    };
    // Processes of the command interpreter's, which holds none of these files itself (a child
    // starts with a copy of its handle table).
    std::vector<uint16_t> children;
    std::vector<size_t> opened;
    for (int i = 0; i < 3; i++) {
        m->dos().set_cur_psp(SEG);
        children.push_back(m->dos().create_process("C:\\CHILD.COM", "", 0x100).psp);
        size_t before = open_files.size();
        EXPECT_EQ(open_until_refused(), TOO_MANY);
        opened.push_back(open_files.size() - before);
    }
    EXPECT_EQ(opened[0], 15u) << "20 handles, 5 of them the standard devices";
    EXPECT_EQ(opened[1], 15u);
    EXPECT_EQ(open_files.size(), vpc::SFT_COUNT - 3u) << "every file table entry but AUX, CON and PRN";

    // Round robin over all of them: each handle reads its own file, 700 bytes at a time.
    std::map<size_t, std::string> seen;
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < open_files.size(); i++) {
            m->dos().set_cur_psp(open_files[i].psp);
            std::string got;
            ASSERT_TRUE(ok(read(open_files[i].handle, 700, &got)));
            seen[i] += got;
            more |= !got.empty();
        }
    }
    for (size_t i = 0; i < open_files.size(); i++)
        EXPECT_TRUE(seen[i] == slurp(numbered("F%02u.DAT", open_files[i].file))) << "handle " << i;

    // The children end, and their files are closed on the host: a deny-all open succeeds.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        m->dos().set_cur_psp(*it);
        m->dos().end_process(*it, vpc::program_exit{0, false, 0, 0});
    }
    EXPECT_EQ(m->dos().cur_psp(), SEG);
    for (const open_file& f : open_files) {
        regs r = open("D:\\" + numbered("F%02u.DAT", f.file), 0x12);
        ASSERT_TRUE(ok(r)) << "file " << f.file << " is still open on the host";
        EXPECT_TRUE(ok(close(r.ax)));
    }
}

// The host runs out of file ids: DOS gets error 4, and the handles it did get, all with ids far
// above those whose positions the redirector keeps, read and write the right bytes.
TEST_P(Load, OpenFilesUpToTheHostsLimit) {
    put("KEEP.DAT", "kept open by the host itself");
    for (unsigned i = 0; i < 4; i++) put(numbered("H%u.DAT", i), pattern(10000, 100 + i));
    boot();
    // Requests of the host's own, in a window of their own.
    std::vector<uint8_t> window(vpc::WINDOW_SIZE);
    auto request = [&](uint32_t code, uint32_t p1, const std::string& path) {
        std::fill(window.begin(), window.end(), 0);
        srv_req* h = header(window.data());
        h->rq_kind = 1;
        h->rq_len = uint16_t(SRV_HDRLEN + path.size() + (path.empty() ? 0 : 1));
        h->rq_code = code;
        h->rq_p1 = p1;
        std::memcpy(window.data() + SRV_DATA_OFFSET, path.c_str(), path.size() + 1);
        server->doorbell(window.data(), window.size());
        return std::pair<uint32_t, uint32_t>{h->rq_code, h->rq_p1};
    };
    std::vector<uint32_t> ids;
    for (;;) {
        auto [code, id] = request(SRV_OPEN, 0, "\\KEEP.DAT");
        if (code) {
            EXPECT_EQ(id, TOO_MANY);
            break;
        }
        ids.push_back(id);
    }
    ASSERT_GT(ids.size(), 500u);
    // Three ids free again, the highest.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(request(SRV_CLOSE, ids.back(), "").first, 0u);
        ids.pop_back();
    }
    std::vector<uint16_t> handles;
    for (unsigned i = 0; i < 3; i++) {
        regs r = open("D:\\" + numbered("H%u.DAT", i), 2);
        ASSERT_TRUE(ok(r));
        handles.push_back(r.ax);
    }
    EXPECT_TRUE(failed(open("D:\\H3.DAT", 0), TOO_MANY));
    EXPECT_TRUE(failed(create("D:\\NEW.DAT"), TOO_MANY));
    EXPECT_FALSE(fs::exists(host("NEW.DAT"))) << "a file the host could not give an id is not left behind";

    // Interleaved transfers on the three: each lands in its own file.
    std::vector<std::string> want;
    for (unsigned i = 0; i < 3; i++) want.push_back(slurp(numbered("H%u.DAT", i)));
    for (unsigned round = 0; round < 6; round++)
        for (unsigned i = 0; i < 3; i++) {
            uint32_t at = (round * 1237 + i * 311) % 9000;
            std::string bytes = pattern(500 + round, round * 10 + i);
            ASSERT_TRUE(ok(seek(handles[i], 0, int32_t(at))));
            ASSERT_TRUE(ok(write(handles[i], bytes)));
            want[i].replace(at, bytes.size(), bytes);
            std::string got;
            ASSERT_TRUE(ok(read(handles[i], 100, &got)));
            EXPECT_TRUE(got == want[i].substr(at + bytes.size(), 100));
        }
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_TRUE(read_all(handles[i], 4096) == want[i]);
        EXPECT_TRUE(slurp(numbered("H%u.DAT", i)) == want[i]);
    }
    // One closed, and DOS may open again.
    EXPECT_TRUE(ok(close(handles[0])));
    regs r = open("D:\\H3.DAT", 0);
    ASSERT_TRUE(ok(r));
    EXPECT_TRUE(read_all(r.ax, 4096) == slurp("H3.DAT"));
}

// More FCB files than the redirector keeps: 20 FCB files cycle through the five host files it
// keeps open, each reading and writing its own records; a 21st to 24th take the least recently
// used slots (the redirector says so and waits for a key), and the FCBs that lost their slot
// fail from then on with an FCB error, never touching another file, however often the slot
// they had is used again.
TEST_P(Load, FcbFilesCycleThroughTheCache) {
    const unsigned FILES = 24, CACHED = 20, RECORD = 128;
    for (unsigned i = 0; i < FILES; i++) put(numbered("FCB%02u.DAT", i), pattern(10 * RECORD, 200 + i));
    boot();
    set_dta(DATA);
    auto transfer = [&](uint8_t ah, unsigned slot, uint32_t record) {
        m->wr32(SEG, uint16_t(fcb(int(slot)) + vpc::FCB_RANDOM), record);
        return fcb_call(ah, int(slot));
    };
    for (unsigned i = 0; i < CACHED; i++) {
        fcb_name(int(i), numbered("FCB%02u.DAT", i));
        ASSERT_EQ(fcb_call(0x0F, int(i)), 0) << i;
    }
    std::vector<std::string> want;
    for (unsigned i = 0; i < FILES; i++) want.push_back(slurp(numbered("FCB%02u.DAT", i)));
    for (unsigned round = 0; round < 6; round++)
        for (unsigned i = 0; i < CACHED; i++) {
            uint32_t record = (round * 7 + i) % 10;
            ASSERT_EQ(transfer(0x21, i, record), 0) << "file " << i << " round " << round;
            ASSERT_TRUE(guest(DATA, RECORD) == want[i].substr(record * RECORD, RECORD)) << "file " << i;
            std::string bytes = pattern(RECORD, 1000 + round * 100 + i);
            set_guest(DATA, bytes);
            record = (record + 3) % 10;
            ASSERT_EQ(transfer(0x22, i, record), 0);
            want[i].replace(record * RECORD, RECORD, bytes);
        }
    for (unsigned i = 0; i < CACHED; i++)
        EXPECT_TRUE(slurp(numbered("FCB%02u.DAT", i)) == want[i]) << "file " << i;

    // Four more: each takes the slot of the one used longest ago (files 0 to 3).
    m->queue_keys("abcd");
    size_t mark = m->output().size();
    for (unsigned i = CACHED; i < FILES; i++) {
        fcb_name(int(i), numbered("FCB%02u.DAT", i));
        ASSERT_EQ(fcb_call(0x0F, int(i)), 0) << i;
        ASSERT_EQ(transfer(0x21, i, 9), 0);
        EXPECT_TRUE(guest(DATA, RECORD) == want[i].substr(9 * RECORD, RECORD));
    }
    EXPECT_FALSE(m->key_available());
    std::string said = m->output().substr(mark);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_NE(said.find("###Slots exhausted - purging oldest \\FCB0" + std::to_string(i) + ".DAT"),
                  std::string::npos)
            << said;
    // A purged FCB fails, with a word and a key wait, and reads nothing of another file.
    for (unsigned i = 0; i < 4; i++) {
        m->queue_keys("k");
        set_guest(DATA, std::string(RECORD, '\xEE'));
        EXPECT_EQ(transfer(0x21, i, 1), 1) << "file " << i;
        EXPECT_EQ(guest(DATA, RECORD), std::string(RECORD, '\xEE'));
        EXPECT_FALSE(m->key_available());
    }
    // The others still hold theirs.
    for (unsigned i = 4; i < FILES; i++) {
        ASSERT_EQ(transfer(0x21, i, 2), 0) << i;
        EXPECT_TRUE(guest(DATA, RECORD) == want[i].substr(2 * RECORD, RECORD)) << i;
        EXPECT_EQ(fcb_call(0x10, int(i)), 0);
    }
    for (unsigned i = 0; i < FILES; i++)
        EXPECT_TRUE(slurp(numbered("FCB%02u.DAT", i)) == want[i]) << "file " << i;

    // File 0's old slot serves 300 opens and closes of another file, more than its 256 cycles:
    // while that file is open, file 0's FCB still fails and never reads it.
    put("OTHER.DAT", std::string(RECORD, 'o'));
    for (unsigned n = 0; n < 300; n++) {
        fcb_name(int(FILES), "OTHER.DAT");
        ASSERT_EQ(fcb_call(0x0F, int(FILES)), 0) << n;
        m->queue_keys("k");
        set_guest(DATA, std::string(RECORD, '\xEE'));
        ASSERT_EQ(transfer(0x21, 0, 0), 1) << "open " << n << " of the other file";
        ASSERT_EQ(guest(DATA, RECORD), std::string(RECORD, '\xEE'));
        ASSERT_EQ(fcb_call(0x10, int(FILES)), 0);
    }
}

// Directories as deep as a DOS path reaches (67 characters with the drive), and as deep as the
// redirector's host paths reach under a long drive prefix (80 characters): each level up to the
// limit works, the next is refused with error 3, and nothing is made on the host for it.
TEST_P(Load, DeepDirectoryTrees) {
    const std::string prefix = "\\EXPORTED\\SOMEWHAT\\DEEPER\\PREFIX\\OF\\THIS\\DRIVE"; // 45 characters
    fs::create_directories(host("EXPORTED/SOMEWHAT/DEEPER/PREFIX/OF/THIS/DRIVE"));
    boot(false, {}, " d: e:" + prefix);
    struct tree {
        char drive;
        std::string host_base; // the host directory of the drive's root
        size_t limit;          // the longest path that works, without "D:"
    };
    for (const tree& t : {tree{'D', "", 67 - 2},
                          tree{'E', "EXPORTED/SOMEWHAT/DEEPER/PREFIX/OF/THIS/DRIVE/", 80 - prefix.size()}}) {
        std::string dir, on_host = t.host_base;
        for (unsigned level = 1;; level++) {
            std::string name = numbered("LEVEL%03u", level);
            std::string deeper = dir + "\\" + name;
            regs r = dos_path(0x3900, std::string(1, t.drive) + ":" + deeper);
            if (deeper.size() > t.limit) {
                EXPECT_TRUE(failed(r, PATH_NOT_FOUND)) << t.drive << ": level " << level;
                EXPECT_FALSE(fs::exists(host(on_host + name))) << "nothing made on the host";
                EXPECT_TRUE(failed(create(std::string(1, t.drive) + ":" + deeper), PATH_NOT_FOUND));
                break;
            }
            ASSERT_TRUE(ok(r)) << t.drive << ": level " << level << " " << deeper;
            ASSERT_TRUE(fs::is_directory(host(on_host + name)));
            dir = deeper;
            on_host += name + "/";
        }
        // A file at the deepest level with room for its name: made, written, read, found.
        while (dir.size() + 6 > t.limit) {
            dir.erase(dir.rfind('\\'));
            on_host.erase(on_host.rfind('/', on_host.size() - 2) + 1);
        }
        std::string file = std::string(1, t.drive) + ":" + dir + "\\F.TXT";
        regs r = create(file);
        ASSERT_TRUE(ok(r)) << file;
        ASSERT_TRUE(ok(write(r.ax, "deep")));
        ASSERT_TRUE(ok(close(r.ax)));
        EXPECT_EQ(slurp(on_host + "F.TXT"), "deep");
        std::vector<entry> found;
        // By its name: a wildcard's '?' fill would make the search path longer than a path may be.
        EXPECT_EQ(list(file, 0, found), 18);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, "F.TXT");
        EXPECT_EQ(found[0].size, 4u);
    }
}

// A directory of 10,000 entries, half of them with host names DOS cannot show (each gets an
// alias): a search lists every one once under a name of its own, with its size, and a name it
// lists opens the file it stands for.
TEST_P(Load, ADirectoryOfTenThousandEntries) {
    const unsigned ENTRIES = 10000;
    fs::create_directories(host("BIG"));
    std::map<std::string, std::string> by_host_name;
    for (unsigned i = 0; i < ENTRIES; i++) {
        std::string name = numbered(i % 2 ? "a long host name %05u.text" : "F%05u.DAT", i);
        put("BIG/" + name, name);
        by_host_name[name] = name;
    }
    boot();
    std::vector<entry> found;
    ASSERT_EQ(list("D:\\BIG\\*.*", 0, found), 18);
    ASSERT_EQ(found.size(), ENTRIES);
    std::set<std::string> names;
    for (const entry& e : found) names.insert(e.name);
    EXPECT_EQ(names.size(), ENTRIES) << "every DOS name is unique";
    EXPECT_TRUE(names.count("F00000.DAT") && names.count("F09998.DAT"));
    // Listed names, opened, are files whose content (the host name) has the listed size. Only a
    // few: the directory has just changed, so the host reads it afresh for every path (the names
    // it keeps of a directory are not trusted while its time stamps are this recent).
    std::set<std::string> reached;
    for (size_t i = 0; i < found.size(); i += 997) {
        regs r = open("D:\\BIG\\" + found[i].name, 0);
        ASSERT_TRUE(ok(r)) << found[i].name;
        std::string got;
        ASSERT_TRUE(ok(read(r.ax, 100, &got)));
        EXPECT_TRUE(by_host_name.count(got)) << found[i].name << ": " << got;
        EXPECT_EQ(got.size(), found[i].size) << found[i].name;
        EXPECT_TRUE(reached.insert(got).second) << "two DOS names for " << got;
        ASSERT_TRUE(ok(close(r.ax)));
    }
}

// A sparse host file of 5 GiB: DOS sees it as 4 GiB - 1 bytes long (its size field holds no
// more), reads end there as at an end of file, and a write stops there as on a full disk. Not a
// byte beyond 4 GiB - 1 is read or written, and no position wraps round to the file's start.
TEST_P(Load, AHostFileLargerThan4GiB) {
    const uint64_t FOUR_GIB = 1ull << 32, SIZE = 5 * FOUR_GIB;
    const uint32_t LAST = 0xFFFFFFFF; // DOS's size of the file
    put("HUGE.DAT", "");
    auto put_at = [&](uint64_t at, const std::string& bytes) {
        int fd = ::open(host("HUGE.DAT").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
        ::close(fd);
    };
    auto get_at = [&](uint64_t at, size_t n) {
        std::string s(n, '\0');
        int fd = ::open(host("HUGE.DAT").c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, s.data(), n, off_t(at)), ssize_t(n));
        ::close(fd);
        return s;
    };
    if (truncate(host("HUGE.DAT").c_str(), off_t(SIZE)) != 0) GTEST_SKIP() << "no sparse files of 5 GiB here";
    const std::string head = pattern(0x2000, 1), edge = pattern(0x200, 2), beyond = pattern(0x2000, 3);
    put_at(0, head);
    put_at(FOUR_GIB - 0x200, edge); // up to 4 GiB: past DOS's last byte by one
    put_at(FOUR_GIB, beyond);
    boot();

    std::vector<entry> found;
    ASSERT_EQ(list("D:\\HUGE.DAT", 0, found), 18);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size, LAST);
    regs r = open("D:\\HUGE.DAT", 2);
    ASSERT_TRUE(ok(r));
    uint16_t h = r.ax;
    uint32_t posn = 0;
    ASSERT_TRUE(ok(seek(h, 2, 0, &posn)));
    EXPECT_EQ(posn, LAST);

    // A read across the end gets the bytes before it; the next one gets nothing.
    ASSERT_TRUE(ok(seek(h, 0, int32_t(LAST - 0x100))));
    std::string got;
    ASSERT_TRUE(ok(read(h, 0x300, &got)));
    EXPECT_TRUE(got == edge.substr(0xFF, 0x100)) << got.size() << " bytes";
    EXPECT_EQ(where(h), LAST);
    ASSERT_TRUE(ok(read(h, 0x100, &got)));
    EXPECT_EQ(got.size(), 0u);
    EXPECT_EQ(where(h), LAST);
    // From the start, the file is what it is there.
    ASSERT_TRUE(ok(seek(h, 0, 0x100)));
    ASSERT_TRUE(ok(read(h, 0x100, &got)));
    EXPECT_TRUE(got == head.substr(0x100, 0x100));

    // A write across the end writes up to it; one at the end writes nothing and says so.
    ASSERT_TRUE(ok(seek(h, 0, int32_t(LAST - 0x10))));
    r = write(h, std::string(0x40, 'W'));
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(r.ax, 0x10);
    EXPECT_EQ(where(h), LAST);
    EXPECT_TRUE(failed(write(h, "more"), DISK_FULL));
    EXPECT_EQ(where(h), LAST);
    ASSERT_TRUE(ok(close(h)));
    std::string edge_now = edge;
    edge_now.replace(0x1EF, 0x10, std::string(0x10, 'W'));
    EXPECT_TRUE(get_at(FOUR_GIB - 0x200, edge.size()) == edge_now);
    EXPECT_TRUE(get_at(FOUR_GIB, beyond.size()) == beyond) << "nothing beyond DOS's last byte is written";
    EXPECT_EQ(fs::file_size(host("HUGE.DAT")), SIZE);

    // Through an FCB: the size field holds the clamped size, and the last record is a partial one.
    fcb_name(0, "HUGE.DAT");
    ASSERT_EQ(fcb_call(0x0F, 0), 0);
    EXPECT_EQ(m->rd32(SEG, uint16_t(fcb(0) + vpc::FCB_FILESIZE)), LAST);
    m->wr16(SEG, uint16_t(fcb(0) + vpc::FCB_RECSIZE), 0x100);
    m->wr32(SEG, uint16_t(fcb(0) + vpc::FCB_RANDOM), LAST / 0x100); // the record from FFFFFF00h
    set_dta(DATA);
    EXPECT_EQ(fcb_call(0x21, 0), 3);
    EXPECT_TRUE(guest(DATA, 0x100) == edge_now.substr(0x100, 0xFF) + std::string(1, '\0'));
    EXPECT_EQ(fcb_call(0x10, 0), 0);
}

INTEGRITY_BOTH_BUILDS(Load);

} // namespace
} // namespace integrity
