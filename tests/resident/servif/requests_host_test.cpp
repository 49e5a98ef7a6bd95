// Every request of the catalogue once against the real host file server, over a temporary
// directory: what the wrappers send is what the server understands, and what it answers is
// read back correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "host/file_server.h"
#include "resident/core/core.h"
#include "resident/servif/servif.h"
#include "tests/resident/servif/captured_sink.h"
#include "tests/support/fake_pc.h"

namespace {

namespace fs = std::filesystem;

using servif_test::capture;
using servif_test::captured;

struct CatalogueHost : ::testing::Test {
    fs::path root;
    fake_pc pc;
    std::unique_ptr<hostfs::server> server;
    std::string id1;
    sink_fn was = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/core-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        hostfs::options o;
        o.root = root.string();
        o.write_output = [this](const uint8_t* b, size_t n) { id1.append((const char*)b, n); };
        server = std::make_unique<hostfs::server>(o);
        pc.on_doorbell = [this](uint8_t* w) { server->doorbell(w, 0x100000 - fake_pc::WINDOW); };
        captured.clear();
        was = set_sink(capture);
    }
    void TearDown() override {
        set_sink(was);
        server.reset();
        fs::remove_all(root);
    }
    std::string host_file(const std::string& rel) {
        std::ifstream in(root / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(CatalogueHost, RoundTripOfEveryRequest) {
    // Directories.
    EXPECT_EQ(srv_mkdir("\\DIR", 0x20), 0);
    EXPECT_TRUE(fs::is_directory(root / "DIR"));
    EXPECT_EQ(srv_chkdir("\\DIR"), 0);
    EXPECT_NE(srv_chkdir("\\NODIR"), 0);

    // Create, write in pieces, seek, tell, read back.
    uint16_t fid = 0;
    ASSERT_EQ(srv_create("\\DIR\\DATA.BIN", 0x20, 1, &fid), 0);
    EXPECT_GT(fid, 2);
    uint16_t again = 0;
    EXPECT_EQ(srv_create("\\DIR\\DATA.BIN", 0x20, 1, &again), 80) << "create-new of an existing file";
    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13 + 7);
    uint16_t put = 0;
    ASSERT_EQ(srv_write(fid, far_near(data.data()), (uint16_t)data.size(), &put), 0);
    EXPECT_EQ(put, 10000);
    uint32_t pos = 0;
    EXPECT_EQ(srv_tell(fid, &pos), 0);
    EXPECT_EQ(pos, 10000u);
    pos = 100;
    EXPECT_EQ(srv_seek(fid, &pos), 0);
    EXPECT_EQ(pos, 100u);
    std::vector<uint8_t> back(20000, 0);
    uint16_t got = 0;
    ASSERT_EQ(srv_read(fid, far_near(back.data()), 20000, &got), 0);
    EXPECT_EQ(got, 9900);
    EXPECT_TRUE(std::equal(data.begin() + 100, data.end(), back.begin()));

    // Locks: a range locked twice conflicts; unlocked, it can be locked again.
    EXPECT_EQ(srv_lock(fid, 0, 50), 0);
    EXPECT_NE(srv_lock(fid, 10, 5), 0);
    EXPECT_EQ(srv_unlock(fid, 0, 50), 0);
    EXPECT_EQ(srv_lock(fid, 10, 5), 0);
    EXPECT_EQ(srv_unlock(fid, 10, 5), 0);

    // Time and date stick; closing ends the id.
    const uint16_t date = (14 << 9) | (6 << 5) | 1, time = (12 << 11) | (30 << 5) | 5;
    EXPECT_EQ(srv_settime(fid, date, time), 0);
    EXPECT_EQ(srv_close(fid), 0);
    EXPECT_NE(srv_close(fid), 0);
    EXPECT_EQ(host_file("DIR/DATA.BIN"), std::string(data.begin(), data.end()));

    srv_statrec st;
    ASSERT_EQ(srv_stat("\\DIR\\DATA.BIN", &st), 0);
    EXPECT_EQ(st.st_size, 10000u);
    EXPECT_EQ(st.st_date, date);
    EXPECT_EQ(st.st_time, time);
    EXPECT_EQ(st.st_attr & 0x10, 0);
    ASSERT_EQ(srv_stat("\\DIR", &st), 0);
    EXPECT_EQ(st.st_attr & 0x10, 0x10);
    EXPECT_EQ(srv_stat("\\DIR\\NONE.TXT", &st), 2);
    EXPECT_EQ(srv_stat("\\NODIR\\NONE.TXT", &st), 3);

    // Open by mode; read-only by attribute.
    ASSERT_EQ(srv_open("\\DIR\\DATA.BIN", 0x00, &fid), 0);
    EXPECT_EQ(srv_close(fid), 0);
    EXPECT_EQ(srv_open("\\DIR\\NONE.TXT", 0x00, &fid), 2);
    EXPECT_EQ(fid, 0);
    EXPECT_EQ(srv_chmod("\\DIR\\DATA.BIN", 0x21), 0);
    ASSERT_EQ(srv_stat("\\DIR\\DATA.BIN", &st), 0);
    EXPECT_EQ(st.st_attr & 0x01, 0x01);
    EXPECT_EQ(srv_open("\\DIR\\DATA.BIN", 0x02, &fid), 5);
    EXPECT_EQ(srv_chmod("\\DIR\\DATA.BIN", 0x20), 0);
    EXPECT_EQ(srv_chmod("\\DIR\\NONE.TXT", 0x20), 5) << "any failure of chmod is access denied";

    // Create (truncating), rename, search.
    ASSERT_EQ(srv_create("\\DIR\\OTHER.TXT", 0x20, 0, &fid), 0);
    EXPECT_EQ(srv_close(fid), 0);
    EXPECT_EQ(srv_rename("\\DIR\\OTHER.TXT", "\\DIR\\RENAMED.TXT"), 0);
    EXPECT_TRUE(fs::exists(root / "DIR" / "RENAMED.TXT"));
    EXPECT_FALSE(fs::exists(root / "DIR" / "OTHER.TXT"));

    srv_findrec rec;
    std::memset(&rec, 0, sizeof rec);
    std::vector<std::string> names;
    uint16_t code = srv_ffirst("\\DIR\\????????.???", 0x10, &rec);
    while (code == 0) {
        names.push_back(rec.fr_name);
        code = srv_fnext(&rec);
    }
    EXPECT_EQ(code, 18);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "DATA.BIN", "RENAMED.TXT"}));

    uint16_t free_cl = 0, spc = 0, bps = 0, total = 0;
    ASSERT_EQ(srv_diskinfo("\\", &free_cl, &spc, &bps, &total), 0);
    EXPECT_EQ(bps, 512);
    EXPECT_GT(spc, 0);
    EXPECT_GT(total, 0);
    EXPECT_LE(free_cl, total);

    // Deletes.
    EXPECT_EQ(srv_unlink("\\DIR\\RENAMED.TXT"), 0);
    EXPECT_EQ(srv_unlink("\\DIR\\RENAMED.TXT"), 2);
    EXPECT_NE(srv_rmdir("\\DIR"), 0) << "not empty";
    EXPECT_EQ(srv_unlink("\\DIR\\DATA.BIN"), 0);
    EXPECT_EQ(srv_rmdir("\\DIR"), 0);
    EXPECT_FALSE(fs::exists(root / "DIR"));

    // Output to host file id 1, as the -O sink sends it.
    for (const char* p = "hi\n"; *p; p++) host_sink((uint8_t)*p);
    EXPECT_EQ(id1, "hi\n");

    EXPECT_EQ(captured, "") << "no transport complaint on the way";
}

} // namespace
