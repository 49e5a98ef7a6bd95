// DOS's memory arena (48h, 49h, 4Ah, 58h) as a program sees it, walking the chain of memory
// control blocks from the list of lists; the memory and the PSP a program gets at load, the
// .EXE loader, and the handles and environment a child inherits.
#include <fstream>
#include <iterator>

#include "tests/vpc/dos_model.h"
#include "tests/vpc/guest.h"

using namespace vpc_test;
using dos_test::carry;
using dos_test::failed_with;

namespace {

constexpr uint16_t TOP = 0xA000;

struct block {
    uint16_t seg; // the control block + 1
    char sig;
    uint16_t owner, paras;
};

// The chain, as a program walks it: from the word before the list of lists.
std::vector<block> chain(vpc::machine& m) {
    vpc::regs r = call_regs(0x5200);
    m.interrupt(0x21, r);
    std::vector<block> out;
    for (uint16_t mcb = m.rd16(r.es, uint16_t(r.bx - 2)); out.size() < 100;
         mcb = uint16_t(mcb + out.back().paras + 1)) {
        out.push_back({uint16_t(mcb + 1), char(m.rd8(mcb, 0)), m.rd16(mcb, 1), m.rd16(mcb, 3)});
        if (out.back().sig != 'M') break;
    }
    return out;
}

vpc::regs mem_call(vpc::machine& m, uint16_t ax, uint16_t bx = 0, uint16_t es = 0) {
    vpc::regs r = call_regs(ax);
    r.bx = bx;
    r.es = es;
    m.interrupt(0x21, r);
    return r;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Serves INT 61h, which the guest programs call to show their registers: as the caller had them
// at its INT instruction.
struct int61 {
    std::vector<vpc::regs> seen;
    std::function<void(vpc::regs&)> also;
    explicit int61(vpc::machine& m) {
        m.set_vector(0x61, m.add_service(vpc::machine::stub_kind::IRET, [this, &m](vpc::regs& r) {
            vpc::regs caller = r;
            caller.ip = uint16_t(m.rd16(r.ss, r.sp) - 2);
            caller.cs = m.rd16(r.ss, uint16_t(r.sp + 2));
            caller.sp = uint16_t(r.sp + 6);
            seen.push_back(caller);
            if (also) also(r);
        }));
    }
};

} // namespace

TEST(Memory, ArenaAllocatesFreesAndResizesAsDosDoes) {
    vpc::machine m;
    std::vector<block> at_start = chain(m);
    ASSERT_EQ(at_start.size(), 1u);
    EXPECT_EQ(at_start[0].sig, 'Z');
    EXPECT_EQ(at_start[0].owner, 0);
    EXPECT_EQ(at_start[0].seg + at_start[0].paras, TOP);
    uint16_t all = at_start[0].paras;

    // More than there is: error 8 and the largest block in BX.
    vpc::regs r = mem_call(m, 0x4800, 0xFFFF);
    EXPECT_TRUE(failed_with(r, 8));
    EXPECT_EQ(r.bx, all);

    // First fit: three blocks one after the other, owned by the current process.
    uint16_t a = mem_call(m, 0x4800, 0x100).ax, b = mem_call(m, 0x4800, 0x100).ax,
             c = mem_call(m, 0x4800, 0x100).ax;
    EXPECT_EQ(a, at_start[0].seg);
    EXPECT_EQ(b, a + 0x101);
    EXPECT_EQ(c, b + 0x101);
    EXPECT_EQ(chain(m)[1].owner, vpc::SHELL_PSP);

    // A freed block is found again; the smaller request splits it.
    EXPECT_FALSE(carry(mem_call(m, 0x4900, 0, b)));
    EXPECT_EQ(mem_call(m, 0x4800, 0x80).ax, b);
    std::vector<block> now = chain(m);
    ASSERT_EQ(now.size(), 5u);
    EXPECT_EQ(now[2].seg, b + 0x81);
    EXPECT_EQ(now[2].owner, 0);
    EXPECT_EQ(now[2].paras, 0x100 - 0x81);

    // Shrinking leaves a free block behind; growing takes the free space behind the block.
    EXPECT_FALSE(carry(mem_call(m, 0x4A00, 0x40, a)));
    EXPECT_EQ(chain(m)[1].seg, a + 0x41);
    EXPECT_FALSE(carry(mem_call(m, 0x4A00, 0x100, a)));
    EXPECT_EQ(chain(m)[1].seg, b);

    // A block that cannot grow as asked is made as large as it can be, that size in BX.
    r = mem_call(m, 0x4A00, 0xF000, c);
    EXPECT_TRUE(failed_with(r, 8));
    EXPECT_EQ(r.bx, TOP - c);
    now = chain(m);
    EXPECT_EQ(now.back().seg, c);
    EXPECT_EQ(now.back().sig, 'Z');
    EXPECT_EQ(now.back().paras, TOP - c);

    // No control block in front of the segment: error 9; a broken chain: error 7.
    EXPECT_TRUE(failed_with(mem_call(m, 0x4900, 0, uint16_t(a + 1)), 9));
    EXPECT_TRUE(failed_with(mem_call(m, 0x4A00, 0x10, uint16_t(a + 1)), 9));
    m.wr8(uint16_t(b - 1), 0, 'X');
    EXPECT_TRUE(failed_with(mem_call(m, 0x4800, 0x10), 7));
}

TEST(Memory, StrategyChoosesTheBlock) {
    vpc::machine m;
    // Holes of 0x200 and 0x80 paragraphs, and the free rest at the top.
    uint16_t h1 = mem_call(m, 0x4800, 0x200).ax;
    mem_call(m, 0x4800, 0x10);
    uint16_t h2 = mem_call(m, 0x4800, 0x80).ax;
    mem_call(m, 0x4800, 0x10);
    mem_call(m, 0x4900, 0, h1);
    mem_call(m, 0x4900, 0, h2);

    struct strategy_case {
        uint16_t bx;
        uint16_t expect;
    };
    for (const strategy_case& k :
         {strategy_case{0, h1}, strategy_case{1, h2}, strategy_case{2, uint16_t(TOP - 0x40)},
          strategy_case{7, uint16_t(TOP - 0x40)}}) {
        ASSERT_FALSE(carry(mem_call(m, 0x5801, k.bx)));
        EXPECT_EQ(mem_call(m, 0x5800).ax, k.bx); // the value set, also beyond 2
        uint16_t got = mem_call(m, 0x4800, 0x40).ax;
        EXPECT_EQ(got, k.expect) << "strategy " << k.bx;
        mem_call(m, 0x4900, 0, got);
    }
    EXPECT_TRUE(failed_with(mem_call(m, 0x5802), 1));
}

TEST(Memory, ProgramGetsAllFreeMemoryAndGivesItBack) {
    vpc::machine m;
    int61 hook(m);
    uint16_t psp = 0, env = 0;
    std::vector<block> during;
    hook.also = [&](vpc::regs&) {
        psp = m.dos().cur_psp();
        env = m.rd16(psp, vpc::PSP_ENV);
        during = chain(m);
    };
    std::vector<block> before = chain(m);
    EXPECT_EQ(m.exec(guest("REPORT"), ""), 0);
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0].seg, env);
    EXPECT_EQ(during[0].owner, psp);
    EXPECT_EQ(during[1].seg, psp);
    EXPECT_EQ(during[1].owner, psp);
    EXPECT_EQ(during[1].seg + during[1].paras, TOP);
    EXPECT_EQ(m.rd16(psp, vpc::PSP_MEM_TOP), TOP);
    EXPECT_EQ(hook.seen[0].sp, 0xFFFE);
    // Both blocks free again (DOS joins them at the next allocation).
    std::vector<block> after = chain(m);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].owner | after[1].owner, 0);
    EXPECT_EQ(after[0].paras + 1 + after[1].paras, before[0].paras);

    // A resident program keeps its environment and the paragraphs it asked for.
    EXPECT_EQ(m.exec(guest("TSR"), ""), 0);
    std::vector<block> kept = chain(m);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].owner, kept[1].seg);
    EXPECT_EQ(kept[1].owner, kept[1].seg);
    EXPECT_LT(kept[1].paras, 0x20);
    EXPECT_EQ(kept[2].owner, 0);
    EXPECT_EQ(m.dos().free_seg(), kept[2].seg);
}

TEST(Memory, PspHasTheTailItsFcbsAndTheParentsHandles) {
    vpc::machine m;
    int61 hook(m);
    std::vector<uint8_t> psp;
    hook.also = [&](vpc::regs& r) {
        for (uint16_t i = 0; i < 0x100; i++) psp.push_back(m.rd8(r.ds, i));
    };
    EXPECT_EQ(m.exec(guest("REPORT"), " c:foo.txt *.c"), 0);
    ASSERT_EQ(psp.size(), 0x100u);
    EXPECT_EQ(std::string(psp.begin() + 0x5C, psp.begin() + 0x68), std::string("\x03"
                                                                               "FOO     TXT",
                                                                               12));
    EXPECT_EQ(std::string(psp.begin() + 0x6C, psp.begin() + 0x78), std::string("\0????????C  ", 12));
    EXPECT_EQ(hook.seen[0].ax, 0x0000); // both drives valid
    EXPECT_EQ(std::string(psp.begin() + 0x81, psp.begin() + 0x8F), " c:foo.txt *.c");
    EXPECT_EQ(psp[0x8F], 0x0D);
    EXPECT_EQ(dos_test::word(psp, vpc::PSP_PARENT), vpc::SHELL_PSP);
    EXPECT_EQ(dos_test::word(psp, vpc::PSP_JFT_SIZE), 20);
    EXPECT_EQ(dos_test::dword(psp, vpc::PSP_JFT_PTR), uint32_t(hook.seen[0].ds) << 16 | vpc::PSP_JFT);
    EXPECT_EQ(std::vector<uint8_t>(psp.begin() + 0x18, psp.begin() + 0x1D),
              (std::vector<uint8_t>{1, 1, 1, 0, 2}));

    psp.clear();
    hook.seen.clear();
    m.exec(guest("REPORT"), " q:x y:z"); // drives beyond LASTDRIVE
    EXPECT_EQ(hook.seen[0].ax, 0xFFFF);
}

class Inherit : public dos_test::Model {};

TEST_F(Inherit, ChildGetsTheOpenHandlesButNotTheNoInheritOnes) {
    uint16_t shared = open("D:\\SHARED.TXT");   // handle 5
    uint16_t own = open("D:\\OWN.TXT", 0x3D82); // handle 6, no-inherit
    uint16_t entry = entry_of(shared);
    int61 hook(*m);
    std::vector<uint8_t> jft;
    uint16_t refs = 0;
    hook.also = [&](vpc::regs& r) {
        for (uint16_t h = 0; h < 20; h++) jft.push_back(m->rd8(r.ds, uint16_t(vpc::PSP_JFT + h)));
        refs = m->rd16(vpc::DOS_SEG, uint16_t(entry + dos_test::SF_REFS));
    };
    rec.calls.clear();
    EXPECT_EQ(m->exec(guest("REPORT"), ""), 0);
    ASSERT_EQ(jft.size(), 20u);
    EXPECT_EQ(jft[shared], m->rd8(vpc::SHELL_PSP, uint16_t(vpc::PSP_JFT + shared)));
    EXPECT_EQ(jft[own], 0xFF);
    EXPECT_EQ(refs, 2);
    // The child's end closes its copy (1106h); the parent's stays open.
    std::vector<uint8_t> fns = rec.functions();
    EXPECT_EQ(std::count(fns.begin(), fns.end(), 0x06), 1);
    EXPECT_EQ(m->rd16(vpc::DOS_SEG, uint16_t(entry + dos_test::SF_REFS)), 1);
}

// The .EXE loader, with the header of guest EXE.COM changed field by field.
struct exe_case {
    const char* what;
    uint16_t field, value;   // a header word to change (0: none)
    uint16_t field2, value2; // and another
    int result;              // the return code, or -1: the load fails
    const char* reason;
};

void PrintTo(const exe_case& c, std::ostream* os) { *os << c.what; }

class Exe : public ::testing::TestWithParam<exe_case> {};

TEST_P(Exe, LoadsRelocatesAndStarts) {
    const exe_case& k = GetParam();
    std::vector<uint8_t> image = file_bytes(guest("EXE"));
    ASSERT_GT(image.size(), 0x20u);
    for (auto [field, value] : {std::pair{k.field, k.value}, std::pair{k.field2, k.value2}}) {
        if (!field) continue;
        image[field] = uint8_t(value);
        image[field + 1u] = uint8_t(value >> 8);
    }
    vpc::machine m;
    int61 hook(m);
    uint16_t top = 0;
    hook.also = [&](vpc::regs& r) { top = m.rd16(r.ds, vpc::PSP_MEM_TOP); };
    if (k.result < 0) {
        try {
            m.exec_image(image, "C:\\EXE.EXE", "");
            FAIL() << "loaded";
        } catch (const vpc::failure& e) {
            EXPECT_NE(std::string(e.what()).find(k.reason), std::string::npos) << e.what();
        }
        for (const block& b : chain(m)) EXPECT_EQ(b.owner, 0) << "nothing stays allocated";
        return;
    }
    EXPECT_EQ(m.exec_image(image, "C:\\EXE.EXE", ""), k.result);
    EXPECT_EQ(m.output(), "EXE here\n");
    ASSERT_EQ(hook.seen.size(), 2u);
    const vpc::regs& r = hook.seen[0];
    uint16_t psp = r.ds;
    uint16_t image_paras = 3;
    bool high = k.field2 == 0x0C && k.value2 == 0;
    uint16_t load = high ? uint16_t(TOP - image_paras) : uint16_t(psp + 0x10);
    EXPECT_EQ(r.es, psp);
    EXPECT_EQ(r.cs, load);
    EXPECT_EQ(r.ip, 2);
    EXPECT_EQ(r.ss, load + 3);
    EXPECT_EQ(r.sp, 0x200);
    EXPECT_EQ(hook.seen[1].bx, load); // the relocated word
    if (k.field == 0x0C && k.value)
        EXPECT_EQ(top, psp + 0x10 + image_paras + k.value);
    else
        EXPECT_EQ(top, TOP);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, Exe,
    ::testing::Values(exe_case{"AllMemoryUpToTheMaximum", 0, 0, 0, 0, 42, ""},
                      exe_case{"MaximumAllocationLimitsTheBlock", 0x0C, 0x50, 0, 0, 42, ""},
                      exe_case{"LoadedHighWithoutExtraMemory", 0x0A, 0, 0x0C, 0, 42, ""},
                      exe_case{"MinimumBeyondMemory", 0x0A, 0xE000, 0, 0, -1, "not enough memory"},
                      exe_case{"HeaderBeyondTheFile", 0x08, 0x40, 0, 0, -1, "not a valid .EXE"}),
    [](const ::testing::TestParamInfo<exe_case>& i) { return std::string(i.param.what); });
