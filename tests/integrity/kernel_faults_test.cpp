// Host faults on a real DOS kernel (BRIDGE.COM and HOSTDISK.COM from B:): the host answers one
// request of a shell command on D: with an error (refusing it before it acts), with a bad
// transport code (after it acted), or not at all (bridge's 20 s time-out in virtual time). The
// user sees the shell's report and bridge's complaint, the prompt comes back, and the drive works
// once the host answers again. The table runs on one booted machine per kernel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "host/file_server.h"
#include "protocol/window.h"
#include "tests/support/builds.h"
#include "vpc/dos_kernel.h"
#include "vpc/machine.h"

namespace {

namespace fs = std::filesystem;

enum class fault { error_reply, no_reply, bad_code };

struct kernel_fault_case {
    const char* line; // typed at the shell
    uint32_t request; // the request the host fails
    fault kind;
    uint16_t error; // the error an error reply gives
};

class KernelHostFault : public ::testing::TestWithParam<test_support::build> {
protected:
    fs::path base, share;
    std::unique_ptr<vpc::machine> m;
    std::unique_ptr<hostfs::server> server;
    std::function<bool(uint8_t*)> hook;
    bool answer_due = false; // a key for bridge's wait after its complaint

    void SetUp() override {
        SKIP_UNLESS_KERNEL(GetParam());
        char tmpl[] = "/tmp/kernel-faults-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        share = base / "share";
        fs::create_directory(share);
        start();
    }
    void start() {
        vpc::config cfg;
        cfg.share = share.string();
        GetParam().configure(cfg);
        m = std::make_unique<vpc::machine>(cfg);
        hostfs::options opts;
        opts.root = share.string();
        server = std::make_unique<hostfs::server>(opts);
        m->on_doorbell([this](uint8_t* w, size_t size) {
            if (!hook || !hook(w)) server->doorbell(w, size);
        });
        ASSERT_EQ(m->run_line("B:BRIDGE"), 0) << m->output();
        ASSERT_EQ(m->run_line("B:HOSTDISK D:"), 0) << m->output();
        // Bridge empties the keyboard before it waits, so the key is typed at its blocking read.
        uint32_t bios = m->vector(0x16);
        m->set_vector(0x16, m->add_trap([this, bios](vpc::regs& r) {
            if (answer_due && ((r.ax >> 8) == 0x00 || (r.ax >> 8) == 0x10)) {
                answer_due = false;
                m->queue_keys("k");
            }
            r.cs = uint16_t(bios >> 16);
            r.ip = uint16_t(bios);
        }));
    }
    void TearDown() override {
        m.reset();
        server.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    void put(const std::string& rel, const std::string& bytes) {
        std::ofstream(share / rel, std::ios::binary) << bytes;
    }
    std::string typed(const std::string& line) {
        size_t mark = m->output().size();
        m->run_line(line);
        return test_support::shell_answer(line, m->output().substr(mark));
    }
    void arm(const kernel_fault_case& c) {
        bool done = false;
        hook = [this, c, done](uint8_t* w) mutable {
            srv_req* h = reinterpret_cast<srv_req*>(w + SRV_REQ_OFFSET);
            // MS-DOS 4.00's COPY makes a new file with the create that fails on an existing one.
            bool create = c.request == SRV_CREATE && h->rq_code == SRV_CREATE_NEW;
            if (done || (h->rq_code != c.request && !create)) return false;
            done = true;
            answer_due = c.kind != fault::error_reply;
            if (c.kind == fault::no_reply) {
                w[1] = 0;
                return true;
            }
            if (c.kind == fault::bad_code) {
                server->doorbell(w, vpc::WINDOW_SIZE); // done, but the reply is garbled
                w[0] = 0x7F;
            } else { // refused before the host does anything
                h->rq_code = 1;
                h->rq_p1 = c.error;
                h->rq_len = SRV_HDRLEN;
                w[0] = 0;
            }
            w[1] = 1;
            return true;
        };
    }
};

// Each case on one booted machine: what the shell printed, bridge's complaint included (its key
// wait answered), then the same file read back once the host answers again. FreeCOM's TYPE says
// nothing of a read error and names no error 21 in DEL; MS-DOS 4.00's COMMAND.COM reports "Not
// ready" after bridge's complaint, with no critical-error prompt on either kernel.
TEST_P(KernelHostFault, TheShellReportsTheFaultAndTheDriveWorksAfterwards) {
    struct expectation {
        kernel_fault_case c;
        const char* freedos;
        const char* msdos;
    };
    const expectation cases[] = {
        {{"TYPE D:\\F.TXT", SRV_OPEN, fault::error_reply, 5},
         "File not found. - 'D:\\F.TXT'\n",
         "Access denied  - D:\\F.TXT\n"},
        {{"TYPE D:\\F.TXT", SRV_READ, fault::error_reply, 30}, "", "Read fault error - D:\\F.TXT\n"},
        {{"TYPE D:\\F.TXT", SRV_READ, fault::no_reply, 0},
         "Fileserver timeout...\n",
         "Fileserver timeout...\nNot ready - D:\\F.TXT\n"},
        {{"TYPE D:\\F.TXT", SRV_READ, fault::bad_code, 0},
         "Improper return code from fileserver-net...\n",
         "Improper return code from fileserver-net...\nNot ready - D:\\F.TXT\n"},
        {{"COPY D:\\F.TXT D:\\H.TXT", SRV_CREATE, fault::error_reply, 5},
         "Unable to open file 'D:\\H.TXT'\n",
         "Access denied  - D:\\H.TXT\n        0 File(s) copied\n"},
        {{"COPY D:\\F.TXT D:\\H.TXT", SRV_WRITE, fault::error_reply, 29},
         "D:\\F.TXT => D:\\H.TXT\nUnable to write to file 'D:\\H.TXT';\nprobably disc full? (6 bytes "
         "required)\n",
         "Write fault error - D:\\H.TXT\n        0 File(s) copied\n"},
        {{"COPY D:\\F.TXT D:\\H.TXT", SRV_WRITE, fault::no_reply, 0},
         "D:\\F.TXT => D:\\H.TXT\nFileserver timeout...\nUnable to write to file 'D:\\H.TXT';\n"
         "probably disc full? (6 bytes required)\n",
         "Fileserver timeout...\nNot ready - D:\\H.TXT\n        0 File(s) copied\n"},
        {{"DIR D:\\*.TXT", SRV_FNEXT, fault::bad_code, 0}, nullptr, nullptr},
        {{"DEL D:\\G.TXT", SRV_UNLINK, fault::error_reply, 5},
         "D:\\G.TXT: Permission denied\nno file removed.\n",
         "Access denied \n"},
        {{"DEL D:\\G.TXT", SRV_UNLINK, fault::bad_code, 0},
         "Improper return code from fileserver-net...\nD:\\G.TXT: Unknown error\nno file removed.\n",
         "Improper return code from fileserver-net...\nNot ready\n"},
    };
    // Enhanced DR-DOS's shell tries a failed call again another way: its TYPE types the file
    // after the open the case refused, its DEL deletes first by an FCB (the name blank-padded, see
    // DRDOS_FCB_FAULT), which takes the case's fault, then by 41h. Its reports are not measured.
    if (test_support::is_drdos(m->output()))
        GTEST_SKIP() << "Enhanced DR-DOS's TYPE and DEL retry a refused call: its reports of host faults are "
                        "not measured";
    bool freedos = test_support::is_freedos(m->output());
    // FreeCOM 0.86 writes "=>>" where 0.82 writes "=>", on A: as on D:.
    bool freecom086 = test_support::shell_of(m->output()) == test_support::shell_kind::freecom086;
    put("F.TXT", "file\r\n");
    put("G.TXT", "g\r\n");
    for (const expectation& e : cases) {
        SCOPED_TRACE(e.c.line);
        fs::remove(share / "H.TXT");
        put("G.TXT", "g\r\n");
        arm(e.c);
        std::string out = typed(e.c.line);
        hook = nullptr;
        if (const char* w = freedos ? e.freedos : e.msdos) {
            std::string want = w;
            if (size_t arrow = want.find(" => "); freecom086 && arrow != std::string::npos)
                want.replace(arrow, 4, " =>> ");
            EXPECT_EQ(out, want);
        }
        else
            EXPECT_NE(out.find("Improper return code from fileserver-net...\n"), std::string::npos) << out;
        EXPECT_FALSE(answer_due) << "bridge did not wait for the key";
        EXPECT_EQ(typed("TYPE D:\\F.TXT"), "file\n");
        if (e.c.kind == fault::error_reply) {
            EXPECT_TRUE(fs::exists(share / "G.TXT")) << "the host refused the delete";
        }
    }
    EXPECT_TRUE(m->watched().violations.empty());
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelHostFault, test_support::booted_builds(), test_support::build_name);

} // namespace
