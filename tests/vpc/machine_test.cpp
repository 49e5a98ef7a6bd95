// The virtual PC's CPU, BIOS and host side, driven by tiny guest programs.
#include <cstring>
#include <vector>

#include "tests/vpc/guest.h"

using namespace vpc_test;

TEST(Machine, ComPrintsThroughDosAndEndsWithItsReturnCode) {
    vpc::machine m;
    EXPECT_EQ(m.exec(guest("HELLO"), " 42"), 42);
    EXPECT_EQ(m.output(), "Hello! world\nT\n");
    EXPECT_EQ(m.screen(), "Hello! world\nT\n");
    EXPECT_EQ(m.exec(guest("HELLO"), " 0"), 0);
    EXPECT_EQ(m.dos().last_return_code(), 0);
}

TEST(Machine, DoorbellHandsTheWindowToTheHostSide) {
    vpc::machine m;
    std::vector<uint8_t> seen;
    int rings = 0;
    m.on_doorbell([&](uint8_t* w, size_t size) {
        rings++;
        EXPECT_EQ(size, vpc::WINDOW_SIZE);
        EXPECT_EQ(w, m.mem() + 0xF5000);
        seen.assign(w, w + 80);
        std::memcpy(w + 76, "pong", 5);
        w[1] = 7; // ctl_done, last
    });
    EXPECT_EQ(m.exec(guest("DOORBELL"), ""), 7);
    EXPECT_EQ(rings, 1);
    ASSERT_EQ(seen.size(), 80u);
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 0);
    for (int i = 4; i < 48; i++) EXPECT_EQ(seen[i], 0xAA) << i;
    auto u16 = [&](int o) { return seen[o] | seen[o + 1] << 8; };
    auto u32 = [&](int o) { return uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16; };
    EXPECT_EQ(u16(48), 1);
    EXPECT_EQ(u16(52), 32);
    EXPECT_EQ(u32(64), 0x12345678u);
    EXPECT_EQ(u32(68), 5u);
    EXPECT_EQ(u32(72), 6u);
    EXPECT_EQ(std::string(seen.begin() + 76, seen.begin() + 80), "ping");
    EXPECT_EQ(m.output(), "pong");
}

TEST(Machine, HostFileIdsOneAndTwoAreCollectedApartFromTheScreen) {
    scratch_dir share;
    vpc::config cfg;
    cfg.share = share.path;
    vpc::machine m(cfg);
    std::string streamed;
    m.on_host_output([&](int id, std::string_view s) { streamed += std::to_string(id) + std::string(s); });
    EXPECT_EQ(m.exec(guest("HOSTWRITE"), " 1"), 0);
    EXPECT_EQ(m.exec(guest("HOSTWRITE"), " 2"), 0);
    EXPECT_EQ(m.host_output(1), "to host\r\n");
    EXPECT_EQ(m.host_output(2), "to host\r\n");
    EXPECT_EQ(streamed, "1to host\r\n2to host\r\n");
    EXPECT_EQ(m.output(), "");
}

TEST(Machine, TickCountAdvancesInVirtualTime) {
    // 360 tick changes are the redirector's 20-second host time-out; polled, or idled with HLT.
    for (const char* tail : {"", " h"}) {
        vpc::machine m;
        uint32_t t0 = m.ticks();
        uint64_t i0 = m.instructions();
        EXPECT_EQ(m.exec(guest("TICKS"), tail), 0);
        EXPECT_EQ(m.ticks() - t0, 360u) << tail;
        uint64_t spent = m.instructions() - i0;
        EXPECT_GE(spent, 359 * vpc::TICK_INSNS) << tail;
        EXPECT_LE(spent, 361 * vpc::TICK_INSNS) << tail;
        // DOS's clock follows: 360 ticks are 19 seconds after midnight of the start date.
        uint32_t now = m.dos_now();
        EXPECT_EQ(now >> 16,
                  uint32_t((vpc::CLOCK_YEAR - 1980) << 9 | vpc::CLOCK_MONTH << 5 | vpc::CLOCK_DAY));
        EXPECT_EQ(now & 0xFFFF, 19u / 2);
    }
}

TEST(Machine, KeyWaitGetsTheQueuedKeysInOrder) {
    vpc::machine m;
    m.queue_keys("xy");
    EXPECT_EQ(m.exec(guest("WAITKEY"), ""), 0);
    EXPECT_EQ(m.exec(guest("WAITKEY"), ""), 0);
    EXPECT_EQ(m.output(), "xy");
    try {
        m.exec(guest("WAITKEY"), "");
        FAIL() << "the key wait returned with an empty queue";
    } catch (const vpc::failure& e) {
        EXPECT_STREQ(e.what(), vpc::NO_KEY_MESSAGE);
    }
}

TEST(Machine, ResidentProgramStaysAndTheNextLoadsAboveIt) {
    vpc::machine m;
    uint16_t before = m.dos().free_seg();
    EXPECT_EQ(m.exec(guest("TSR"), ""), 0);
    uint16_t after = m.dos().free_seg();
    EXPECT_GT(after, before);
    EXPECT_EQ(m.dos().last_exit_how(), 3);
    EXPECT_EQ(m.exec(guest("USER"), ""), 0x32);
    // The second program's PSP lies above the resident one's memory; its memory is free again.
    unsigned psp = std::stoul(m.output().substr(0, 4), nullptr, 16);
    EXPECT_GE(psp, after);
    EXPECT_EQ(m.output().substr(4), "\n1231\n1232\n");
    EXPECT_EQ(m.dos().free_seg(), after);
    vpc::regs r = call_regs(0);
    m.interrupt(0x60, r);
    EXPECT_EQ(r.ax, 0x1233);
}

TEST(Machine, GuestHandlerChainsToTheDefaultAndHostCodeNestsGuestCalls) {
    vpc::machine m;
    EXPECT_EQ(m.exec(guest("CHAIN"), ""), 0);
    m.clear_int2f_calls();
    vpc::regs r = call_regs(0x5100);
    m.interrupt(0x2F, r);
    EXPECT_EQ(r.bx, 0xBEEF);
    r = call_regs(0xB800);
    r.bx = 0x1111;
    m.interrupt(0x2F, r);
    EXPECT_EQ(r.ax, 0xB800); // AL = 0: no network
    EXPECT_EQ(r.bx, 0x1111);
    ASSERT_EQ(m.int2f_calls().size(), 1u); // the chained call reached the default
    EXPECT_EQ(m.int2f_calls()[0].ax, 0xB800);
    // A C++ service that itself calls the guest's INT 2Fh while serving a program's INT 61h.
    m.set_vector(0x61, m.add_service(vpc::machine::stub_kind::IRET, [&m](vpc::regs& c) {
        vpc::regs q = call_regs(c.ax);
        q.ss = c.ss;
        q.sp = c.sp;
        m.interrupt(0x2F, q);
        c.bx = q.bx;
    }));
    EXPECT_EQ(m.exec(guest("CALLINT"), ""), 0xEF);
}

TEST(Machine, GuestFaultsEndTheRunWithAClearReason) {
    struct fault {
        const char* tail;
        const char* reason;
    };
    const fault faults[] = {
        {" u", "invalid opcode at "},
        {" d", "unsupported DOS function INT 21h AH=03h (AX=0300) called at "},
        {" l", "the guest ran out of its instruction budget"},
        {" k", vpc::NO_KEY_MESSAGE},
        {" p", vpc::NO_KEY_MESSAGE},
        {" z", "divide overflow at "},
        {" i", "unsupported interrupt 99h (AX=1234) called at "},
    };
    vpc::config cfg;
    cfg.budget = 5'000'000;
    vpc::machine m(cfg);
    uint16_t free_seg = m.dos().free_seg();
    for (const fault& f : faults) {
        try {
            m.exec(guest("FAULT"), f.tail);
            ADD_FAILURE() << f.tail << ": no failure";
        } catch (const vpc::failure& e) {
            EXPECT_EQ(std::string(e.what()).find(f.reason), 0u) << e.what();
        }
        // The machine goes on: the failed program's memory is free, the next one runs.
        EXPECT_EQ(m.dos().free_seg(), free_seg);
        EXPECT_EQ(m.dos().cur_psp(), vpc::SHELL_PSP);
        EXPECT_EQ(m.exec(guest("HELLO"), " 3"), 3) << f.tail;
    }
}

TEST(Machine, RomServiceShowsOnlyTheVariablesAllowed) {
    setenv("VPC_TEST_SECRET", "hidden", 1);
    setenv("VPC_TEST_SHOWN", "/home/guest", 1);
    vpc::config cfg;
    cfg.env = {"VPC_TEST_SHOWN", "VPC_TEST_SET=C:/given", "VPC_TEST_LONG=" + std::string(82, 'x'),
               "VPC_TEST_MAX=" + std::string(81, 'y')};
    vpc::machine m(cfg);
    struct ask {
        const char* name;
        int rc;
        std::string out;
    };
    const ask asks[] = {
        {"VPC_TEST_SHOWN", 0, "/home/guest"},
        {"VPC_TEST_SET", 0, "C:/given"},
        {"VPC_TEST_SECRET", 1, "refused"}, // on the host, but not allowed
        {"HOME", 1, "refused"},            // the default list was replaced
        {"VPC_TEST_LONG", 1, "refused"},   // 82 characters do not fit with the NUL
        {"VPC_TEST_MAX", 0, std::string(81, 'y')},
        {"vpc_test_shown", 1, "refused"}, // names keep their case
    };
    for (const ask& a : asks) {
        size_t start = m.output().size();
        EXPECT_EQ(m.exec(guest("GETENV"), std::string(" ") + a.name), a.rc) << a.name;
        EXPECT_EQ(m.output().substr(start), a.out) << a.name;
    }
    vpc::machine d; // HOME and USER by default
    std::string value;
    setenv("HOME", "/home/someone", 1);
    EXPECT_TRUE(d.host_getenv("HOME", value));
    EXPECT_EQ(value, "/home/someone");
    EXPECT_FALSE(d.host_getenv("VPC_TEST_SECRET", value));
}

TEST(Machine, ScreenScrollsAndKeepsTheLastRows) {
    vpc::machine m;
    for (int i = 1; i <= 30; i++) m.run_line("ECHO line " + std::to_string(i));
    std::string expected;
    for (int i = 7; i <= 30; i++) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(m.screen(), expected); // 24 lines and the empty last row
    // A line longer than the screen is wide goes on in the next row.
    vpc::machine w;
    w.run_line("ECHO " + std::string(85, 'w'));
    EXPECT_EQ(w.screen(), std::string(80, 'w') + "\n" + std::string(5, 'w') + "\n");
}
