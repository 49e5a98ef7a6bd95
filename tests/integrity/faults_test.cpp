// A host that fails in the middle of a 20 KiB transfer (five pieces of 4096 bytes) loses nothing
// that was acknowledged: the program gets an error or a short count, the host file holds exactly
// the pieces the host confirmed, the next read at the file's position returns the right bytes
// and a retried transfer completes the job.
//
// The host fails in piece 1, 3 or 5, in one of four ways: an error reply, no reply at all (the
// redirector waits out its 20 s time-out in virtual time, says so and waits for a key), a reply
// with a bad transport code (said, and a key) or a short piece. A read piece is served before its
// reply is damaged, so the host file has moved on behind the redirector's back; a write piece is
// refused before the host writes it (a short one is cut to its first 1000 bytes, as a full disk
// would take it), so the host file holds only what was confirmed.
#include "tests/integrity/drive.h"

namespace integrity {
namespace {

enum class fault { error_reply, no_reply, bad_code, short_piece };

struct fault_case {
    fault kind;
    bool write;
    int piece; // 1 to 5
};

std::string case_name(const fault_case& c) {
    static const char* const kinds[] = {"ErrorReply", "NoReply", "BadCode", "ShortPiece"};
    return std::string(kinds[int(c.kind)]) + (c.write ? "Write" : "Read") + "Piece" + std::to_string(c.piece);
}

const uint32_t START = 1000;         // where the transfer starts in the file
const uint16_t LENGTH = 5 * MAXDATA; // 20 KiB
const uint16_t SHORT = 1000;         // bytes of a short piece
const uint16_t READ_FAULT = 30, WRITE_FAULT = 29, NOT_READY = 21;

class HostFault : public drive_test, public ::testing::WithParamInterface<std::tuple<bool, fault_case>> {
protected:
    HostFault() { native_build = std::get<0>(GetParam()); }
    std::string old_bytes = pattern(24 * 1024, 1); // the file before the transfer
    std::string new_bytes = pattern(LENGTH, 2);    // what a write puts at START

    // Damages the given piece of the next transfer in the given way.
    void arm(const fault_case& c) {
        int pieces = 0;
        hook = [this, c, pieces](uint8_t* w) mutable {
            srv_req* h = header(w);
            if (h->rq_code != (c.write ? SRV_WRITE : SRV_READ) || ++pieces != c.piece) return false;
            if (c.write) {
                if (c.kind == fault::short_piece) {
                    h->rq_p2 = SHORT;
                    h->rq_len = SRV_HDRLEN + SHORT;
                    serve(w);
                    return true;
                }
                // The host takes none of it; the reply claims the piece written where it has one.
                h->rq_code = 0;
                h->rq_p1 = MAXDATA;
                h->rq_len = SRV_HDRLEN;
                w[0] = 0;
            } else {
                serve(w);
            }
            switch (c.kind) {
            case fault::error_reply:
                h->rq_code = 1;
                h->rq_p1 = c.write ? WRITE_FAULT : READ_FAULT;
                h->rq_len = SRV_HDRLEN;
                break;
            case fault::no_reply: w[1] = 0; return true;
            case fault::bad_code: w[0] = 0x7F; break;
            case fault::short_piece:
                h->rq_p1 = SHORT;
                h->rq_len = SRV_HDRLEN + SHORT;
                break;
            }
            w[1] = 1;
            return true;
        };
    }

    // The outcome the program must see: CF and AX.
    static std::pair<bool, uint16_t> expected(const fault_case& c) {
        switch (c.kind) {
        case fault::error_reply: return {true, c.write ? WRITE_FAULT : READ_FAULT};
        case fault::no_reply:
        case fault::bad_code: return {true, NOT_READY};
        case fault::short_piece: break;
        }
        return {false, uint16_t((c.piece - 1) * MAXDATA + SHORT)};
    }
    static const char* complaint(const fault_case& c) {
        return c.kind == fault::no_reply   ? "Fileserver timeout...\n"
               : c.kind == fault::bad_code ? "Improper return code from fileserver-net...\n"
                                           : nullptr;
    }

    void run_case(const fault_case& c) {
        put("F.DAT", old_bytes);
        boot();
        regs r = open("D:\\F.DAT", 2);
        ASSERT_TRUE(ok(r));
        uint16_t h = r.ax;
        ASSERT_TRUE(ok(seek(h, 0, START)));
        if (complaint(c)) m->queue_keys("k");
        size_t mark = m->output().size();
        arm(c);
        std::string got;
        r = c.write ? write(h, new_bytes) : read(h, LENGTH, &got);
        hook = nullptr;
        auto [cf, ax] = expected(c);
        ASSERT_EQ(bool(r.flags & 1), cf) << "AX = " << r.ax;
        ASSERT_EQ(r.ax, ax);
        EXPECT_EQ(m->output().substr(mark), complaint(c) ? complaint(c) : "");
        EXPECT_FALSE(m->key_available()) << "the key went to the redirector's wait";

        // What the program was told moved is all that moved, as far as DOS's position goes.
        uint32_t moved = cf ? 0 : ax;
        EXPECT_EQ(where(h), START + moved);
        std::string file = old_bytes;
        if (c.write) {
            size_t confirmed = size_t(c.piece - 1) * MAXDATA + (c.kind == fault::short_piece ? SHORT : 0);
            file.replace(START, confirmed, new_bytes.substr(0, confirmed));
            EXPECT_TRUE(slurp("F.DAT") == file) << "the host file holds exactly the pieces confirmed";
        } else {
            EXPECT_TRUE(got == old_bytes.substr(START, moved));
            EXPECT_EQ(slurp("F.DAT"), old_bytes);
        }

        // The next read at the position returns the bytes that are there.
        ASSERT_TRUE(ok(read(h, 3000, &got)));
        EXPECT_TRUE(got == file.substr(START + moved, 3000)) << "read at " << START + moved;

        // The program tries again from where DOS says it got to, and the job is done.
        ASSERT_TRUE(ok(seek(h, 0, int32_t(START + moved))));
        if (c.write) {
            r = write(h, new_bytes.substr(moved));
            ASSERT_TRUE(ok(r));
            EXPECT_EQ(r.ax, LENGTH - moved);
            file.replace(START, LENGTH, new_bytes);
        } else {
            r = read(h, uint16_t(LENGTH - moved), &got);
            ASSERT_TRUE(ok(r));
            EXPECT_TRUE(got == file.substr(START + moved, LENGTH - moved));
        }
        EXPECT_EQ(where(h), START + LENGTH);
        ASSERT_TRUE(ok(close(h)));
        EXPECT_TRUE(slurp("F.DAT") == file);
    }
};

TEST_P(HostFault, NothingAcknowledgedIsLost) { run_case(std::get<1>(GetParam())); }

std::vector<fault_case> every_case() {
    std::vector<fault_case> v;
    for (fault k : {fault::error_reply, fault::no_reply, fault::bad_code, fault::short_piece})
        for (bool write : {false, true})
            for (int piece : {1, 3, 5}) v.push_back({k, write, piece});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Builds, HostFault,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(every_case())),
                         [](const ::testing::TestParamInfo<std::tuple<bool, fault_case>>& i) {
                             return case_name(std::get<1>(i.param)) +
                                    (std::get<0>(i.param) ? "_native" : "_emulated");
                         });

} // namespace
} // namespace integrity
