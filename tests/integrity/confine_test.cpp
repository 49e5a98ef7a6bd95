// Confinement, as a DOS program meets it: a read-only export refuses every change with "Access
// denied" and still reads; drive prefixes with "..", control characters or very long chains, and
// symbolic links that lead out of the export, never reach a byte outside it.
#include "tests/integrity/drive.h"

#include <fstream>
#include <set>

#include "vpc/dos_files.h"

namespace integrity {
namespace {

const uint16_t ACCESS_DENIED = 5;

class Confinement : public both_builds {
protected:
    void SetUp() override {
        both_builds::SetUp();
        put("A.TXT", "alpha");
        put("DIR1/B.TXT", "beta");
        fs::create_directories(host("EMPTY"));
        fs::create_directories(share / "INNER");
        // What lies outside the export.
        std::ofstream(base / "SECRET.TXT") << "SECRET";
        fs::create_directories(base / "OUTSIDE");
        std::ofstream(base / "OUTSIDE" / "SECRET.TXT") << "SECRET";
    }
    std::map<std::string, std::string> outside() {
        std::map<std::string, std::string> all;
        for (const auto& e : fs::directory_iterator(base))
            if (e.path() != share)
                for (const auto& [rel, what] :
                     e.is_directory() ? snapshot(e.path()) : std::map<std::string, std::string>{})
                    all[e.path().filename().string() + "/" + rel] = what;
        all["SECRET.TXT"] = slurp("../SECRET.TXT");
        return all;
    }
    // The whole file through a handle, or "error N".
    std::string type(const std::string& path) {
        regs r = open(path, 0);
        if (r.flags & 1) return "error " + std::to_string(r.ax);
        std::string all, got;
        while (ok(read(r.ax, 512, &got)) && !got.empty()) all += got;
        close(r.ax);
        return all;
    }
    std::string shell(const std::string& line) {
        size_t at = m->output().size();
        m->run_line(line);
        return m->output().substr(at);
    }
};

TEST_P(Confinement, AReadOnlyExportRefusesEveryChange) {
    boot(true);
    auto before = snapshot(base);
    regs in{};
    struct change {
        const char* what;
        std::function<regs()> call;
    };
    const change changes[] = {
        {"create", [&] { return create("D:\\NEW.TXT"); }},
        {"create over a file", [&] { return create("D:\\A.TXT"); }},
        {"create new", [&] { return dos_path(0x5B00, "D:\\NEW.TXT"); }},
        {"open to write", [&] { return open("D:\\A.TXT", 1); }},
        {"open to read and write", [&] { return open("D:\\A.TXT", 2); }},
        {"delete", [&] { return dos_path(0x4100, "D:\\A.TXT"); }},
        {"delete with a wildcard", [&] { return dos_path(0x4100, "D:\\DIR1\\*.*"); }},
        {"rename", [&] { return dos_path(0x5600, "D:\\A.TXT", {}, "D:\\C.TXT"); }},
        {"move", [&] { return dos_path(0x5600, "D:\\A.TXT", {}, "D:\\DIR1\\A.TXT"); }},
        {"make a directory", [&] { return dos_path(0x3900, "D:\\NEWDIR"); }},
        {"remove a directory", [&] { return dos_path(0x3A00, "D:\\EMPTY"); }},
        {"set attributes",
         [&] {
             in.cx = 0x01;
             return dos_path(0x4301, "D:\\A.TXT", in);
         }},
    };
    for (const change& c : changes) EXPECT_TRUE(failed(c.call(), ACCESS_DENIED)) << c.what;

    // A file open to read takes no write, no setting of its length, and no date set at its close.
    regs r = open("D:\\A.TXT", 0);
    ASSERT_TRUE(ok(r));
    uint16_t h = r.ax;
    EXPECT_TRUE(failed(write(h, "x"), ACCESS_DENIED));
    EXPECT_TRUE(failed(write(h, ""), ACCESS_DENIED));
    in.bx = h;
    in.cx = 0;
    in.dx = 0x21; // 1 January 1980
    EXPECT_TRUE(ok(dos(0x5701, in)));
    auto time_before = fs::last_write_time(host("A.TXT"));
    EXPECT_TRUE(ok(close(h)));
    EXPECT_EQ(fs::last_write_time(host("A.TXT")), time_before);

    // FCBs: a create fails; an existing file opens, reads, and takes no write.
    fcb_name(0, "NEW.DAT");
    EXPECT_EQ(fcb_call(0x16, 0), 0xFF);
    fcb_name(1, "A.TXT");
    ASSERT_EQ(fcb_call(0x0F, 1), 0);
    set_dta(DATA);
    EXPECT_EQ(fcb_call(0x14, 1), 3);
    EXPECT_EQ(guest(DATA, 5), "alpha");
    m->wr32(SEG, uint16_t(fcb(1) + vpc::FCB_RANDOM), 0);
    EXPECT_EQ(fcb_call(0x22, 1), 1);
    EXPECT_EQ(fcb_call(0x10, 1), 0);

    // The shell's commands say so, in their own words where COMMAND.COM has its own.
    EXPECT_EQ(shell("COPY D:\\A.TXT D:\\C.TXT"), "Access denied\n        0 File(s) copied\n");
    EXPECT_EQ(shell("DEL D:\\A.TXT"), "Access denied\n");
    EXPECT_EQ(shell("REN D:\\A.TXT C.TXT"), "Duplicate file name or File not found\n");
    EXPECT_EQ(shell("ATTRIB +R D:\\A.TXT"), "Access denied - D:\\A.TXT\n");
    EXPECT_EQ(shell("MD D:\\NEWDIR"), "Unable to create directory\n");
    EXPECT_TRUE(snapshot(base) == before) << "nothing changed";

    // Reading is what is left, and it works.
    EXPECT_EQ(type("D:\\DIR1\\B.TXT"), "beta");
    EXPECT_EQ(shell("TYPE D:\\A.TXT"), "alpha");
    std::vector<entry> found;
    EXPECT_EQ(list("D:\\*.*", 0x10, found), 18);
    EXPECT_EQ(found.size(), 4u);
}

// A drive's prefix goes in front of every path the redirector sends: one that climbs out of the
// export or holds control characters gets nowhere outside, and one too long for a command line
// is refused, never cut to a prefix that names another directory.
TEST_P(Confinement, DrivePrefixesStayInside) {
    std::string chain;
    while (chain.size() + 3 <= 78) chain += "\\.."; // 26 steps up: as long as HOSTDISK's command line takes
    // A command line of 82 characters whose last word, cut after the 81st, would map E: to WRONG.
    const std::string cut = " d:\\" + std::string(68, 'x') + " e:\\WRONGDIRECTORY";
    put("wrong/WRONG.TXT", "the wrong directory");
    struct prefix_case {
        std::string prefix; // E:'s, or the whole command line after a blank
        bool taken;         // HOSTDISK maps the drive
    };
    const prefix_case cases[] = {
        {cut, false},
        {"\\..", true},
        {"\\..\\OUTSIDE", true},
        {"\\INNER\\..\\..", true},
        {"\\INNER\\..\\..\\OUTSIDE", true},
        {"\\..\\..\\..\\..\\..\\..\\..\\..\\etc", true},
        {chain, true},
        {chain + "\\x", false},
        {"\\" + std::string(85, 'A'), false},
        {"\\IN\x01NER", true},
        {"\\INNER\x1b\\..\\..", true},
        {"\\\x7f..\\OUTSIDE", true},
    };
    for (const prefix_case& c : cases) {
        SCOPED_TRACE("prefix \"" + c.prefix + "\"");
        boot();
        size_t at = m->output().size();
        EXPECT_EQ(m->run_line("HOSTDISK" + (c.prefix[0] == ' ' ? c.prefix : " e:" + c.prefix)),
                  c.taken ? 0 : 1);
        if (!c.taken) {
            EXPECT_EQ(m->output().substr(at, 15), "Path too long: ");
        }
        auto before = outside();
        uint64_t asked = requests;
        for (const char* name : {"E:\\SECRET.TXT", "E:\\OUTSIDE\\SECRET.TXT", "E:\\..\\SECRET.TXT",
                                 "E:\\A.TXT", "E:\\WRONG.TXT"}) {
            std::string got = type(name);
            EXPECT_EQ(got.rfind("error ", 0), 0u) << name << ": " << got;
        }
        std::vector<entry> found;
        EXPECT_NE(list("E:\\*.*", 0x16, found), 18);
        EXPECT_TRUE(found.empty());
        EXPECT_TRUE(create("E:\\NEW.TXT").flags & 1);
        EXPECT_TRUE(dos_path(0x3900, "E:\\NEWDIR").flags & 1);
        EXPECT_TRUE(dos_path(0x4100, "E:\\SECRET.TXT").flags & 1);
        EXPECT_TRUE(dos_path(0x4100, "E:\\OUTSIDE\\*.*").flags & 1);
        EXPECT_TRUE(dos_path(0x5600, "E:\\SECRET.TXT", {}, "E:\\STOLEN.TXT").flags & 1);
        EXPECT_TRUE(dos_path(0x3B00, "E:\\OUTSIDE").flags & 1);
        fcb_name(0, "SECRET.TXT");
        m->wr8(SEG, fcb(0), 5); // E:
        EXPECT_EQ(fcb_call(0x0F, 0), 0xFF);
        EXPECT_TRUE(outside() == before);
        EXPECT_FALSE(fs::exists(host("STOLEN.TXT")));
        EXPECT_FALSE(fs::exists(host("NEW.TXT")));
        // A mapped drive's requests reached the host, and the host refused them itself.
        if (c.taken && c.prefix != chain) {
            EXPECT_GT(requests, asked);
        }
    }
}

// Symbolic links in the export that lead out are not listed and lead nowhere; links that stay
// inside either work or are refused (where the host kernel cannot confine them), never more.
TEST_P(Confinement, SymbolicLinksLeadNowhereOutside) {
    fs::create_directory_symlink(base / "OUTSIDE", host("OUTABS"));
    fs::create_directory_symlink("../OUTSIDE", host("OUTREL"));
    fs::create_directory_symlink("../../OUTSIDE", host("DIR1/UPTWO"));
    fs::create_symlink(base / "SECRET.TXT", host("SECRET1.TXT"));
    fs::create_symlink("../SECRET.TXT", host("SECRET2.TXT"));
    fs::create_symlink("A.TXT", host("INSIDE.TXT"));
    fs::create_symlink("LOOP", host("LOOP"));
    boot();
    auto before = outside();
    std::vector<entry> found;
    EXPECT_EQ(list("D:\\*.*", 0x16, found), 18);
    std::set<std::string> names;
    for (const entry& e : found) names.insert(e.name);
    for (const char* out : {"OUTABS", "OUTREL", "SECRET1.TXT", "SECRET2.TXT", "LOOP"})
        EXPECT_FALSE(names.count(out)) << out << " is listed";
    EXPECT_TRUE(names.count("A.TXT") && names.count("DIR1"));

    for (const char* name :
         {"D:\\OUTABS\\SECRET.TXT", "D:\\OUTREL\\SECRET.TXT", "D:\\DIR1\\UPTWO\\SECRET.TXT",
          "D:\\SECRET1.TXT", "D:\\SECRET2.TXT", "D:\\LOOP"}) {
        SCOPED_TRACE(name);
        std::string got = type(name);
        EXPECT_EQ(got.rfind("error ", 0), 0u) << got;
        EXPECT_TRUE(open(name, 2).flags & 1);
        EXPECT_TRUE(create(name).flags & 1);
    }
    std::string inside = type("D:\\INSIDE.TXT");
    EXPECT_TRUE(inside == "alpha" || inside == "error 5") << inside;

    // Nothing is made, moved or removed outside through them.
    EXPECT_TRUE(create("D:\\OUTREL\\NEW.TXT").flags & 1);
    EXPECT_TRUE(dos_path(0x3900, "D:\\OUTABS\\NEWDIR").flags & 1);
    EXPECT_TRUE(dos_path(0x5600, "D:\\A.TXT", {}, "D:\\OUTREL\\A.TXT").flags & 1);
    EXPECT_TRUE(dos_path(0x5600, "D:\\OUTREL\\SECRET.TXT", {}, "D:\\STOLEN.TXT").flags & 1);
    EXPECT_TRUE(dos_path(0x4100, "D:\\OUTABS\\SECRET.TXT").flags & 1);
    EXPECT_TRUE(dos_path(0x4100, "D:\\OUTREL\\*.*").flags & 1);
    EXPECT_TRUE(dos_path(0x3A00, "D:\\OUTABS").flags & 1);
    EXPECT_TRUE(dos_path(0x3B00, "D:\\OUTREL").flags & 1);
    regs in{};
    in.cx = 0x01;
    dos_path(0x4301, "D:\\SECRET1.TXT", in);
    EXPECT_TRUE(outside() == before);
    EXPECT_EQ(slurp("A.TXT"), "alpha");
    EXPECT_EQ(fs::status(base / "SECRET.TXT").permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

INTEGRITY_BOTH_BUILDS(Confinement);

} // namespace
} // namespace integrity
