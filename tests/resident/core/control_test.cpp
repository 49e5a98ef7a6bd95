// The control interface and the dispatcher, driven through a register frame as the INT 2Fh entry
// builds it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "resident/bridge/bridge.h"
#include "resident/core/core.h"
#include "tests/support/fake_pc.h"
#include "tests/support/prefix_text.h"

namespace {

std::string captured;
void capture(uint16_t ch) { captured += (char)(uint8_t)ch; }

const uint16_t TEXT_SEG = 0x3000;

struct Control : ::testing::Test {
    fake_pc pc;
    sink_fn was = nullptr;
    int_frame f{};
    void SetUp() override {
        captured.clear();
        was = set_sink(capture);
        prefix_reset();
        entry_vars.enabled_flag = 1;
        entry_vars.error_flag = 0;
        enable_setting = 1;
        trace_flag = 0;
    }
    void TearDown() override {
        set_sink(was);
        std::memset(own_stack, STACK_FILL, STACK_SIZE);
        prefix_reset();
        entry_vars.enabled_flag = 1;
    }
    // A text in guest memory, as hostdisk hands it over in ES:DI.
    far_ptr guest_text(const std::string& s, uint16_t off = 0) { return pc.put_text(TEXT_SEG, off, s); }
    std::string guest_string(uint16_t off) { return (const char*)pc.at(TEXT_SEG, off); }
    std::string prefix(uint16_t drive) { return prefix_text(drive); }
    uint16_t call(uint16_t ax, uint16_t bx = 0, uint16_t es = 0, uint16_t di = 0) {
        f = int_frame{};
        f.ax = ax;
        f.bx = bx;
        f.es = es;
        f.di = di;
        f.cx = 0x1111;
        f.dx = 0x2222;
        f.si = 0x3333;
        f.bp = 0x4444;
        f.ds = 0x5555;
        entry_vars.error_flag = 0;
        return dispatch(far_near(&f));
    }
};

TEST_F(Control, ControlSubfunctions) {
    // Present: AL=01h, BX=010Ch, everything else as it was, carry clear.
    EXPECT_EQ(call(0x5100, 0x9999), 0);
    EXPECT_EQ(f.ax, 0x5101);
    EXPECT_EQ(f.bx, 0x010C);
    EXPECT_EQ(f.cx, 0x1111);
    EXPECT_EQ(f.dx, 0x2222);
    EXPECT_EQ(f.si, 0x3333);
    EXPECT_EQ(f.bp, 0x4444);
    EXPECT_EQ(f.ds, 0x5555);
    EXPECT_EQ(entry_vars.error_flag, 0);

    // Map, read back, unmap, read back.
    far_ptr t = guest_text("d:/home/dos/");
    EXPECT_EQ(call(0x516D, 0, TEXT_SEG, t.off), 0);
    EXPECT_EQ(f.bx, 1);
    EXPECT_EQ(call(0x5167, 3, TEXT_SEG, 0x100), 0);
    EXPECT_EQ(f.bx, 1);
    EXPECT_EQ(guest_string(0x100), "/home/dos");
    EXPECT_EQ(call(0x5163, 3), 0);
    EXPECT_EQ(f.bx, 1);
    EXPECT_EQ(call(0x5163, 3), 0);
    EXPECT_EQ(f.bx, 0);
    guest_text("stale", 0x100);
    EXPECT_EQ(call(0x5167, 3, TEXT_SEG, 0x100), 0);
    EXPECT_EQ(f.bx, 0);
    EXPECT_EQ(guest_string(0x100), "");

    // Drive indexes outside 0-25.
    EXPECT_EQ(prefix_set(guest_text("z:/last")), 1);
    for (uint16_t bad : {26, 0xFFFF}) {
        guest_text("stale", 0x100);
        call(0x5167, bad, TEXT_SEG, 0x100);
        EXPECT_EQ(f.bx, 0);
        EXPECT_EQ(guest_string(0x100), "");
        call(0x5163, bad);
        EXPECT_EQ(f.bx, 0);
    }
    EXPECT_EQ(prefix(25), "/last");

    // Reset leaves BX alone.
    call(0x5172, 0x7777);
    EXPECT_EQ(f.bx, 0x7777);
    EXPECT_EQ(prefix(25), "<none>");

    // Enable and status.
    call(0x5165, 0x1200);
    EXPECT_EQ(f.bx, 0x1200);
    EXPECT_EQ(entry_vars.enabled_flag, 0);
    call(0x5173, 0xAAAA);
    EXPECT_EQ(f.bx, 0);
    call(0x5100);
    EXPECT_EQ(f.bx, 0x010C) << "present answers while disabled";
    call(0x5165, 5);
    EXPECT_EQ(entry_vars.enabled_flag, 5);
    call(0x5173);
    EXPECT_EQ(f.bx, 5);

    // Anything else: BX=FFFFh, AL and the rest unchanged.
    EXPECT_EQ(call(0x5178, 0x1234), 0);
    EXPECT_EQ(f.ax, 0x5178);
    EXPECT_EQ(f.bx, 0xFFFF);
    EXPECT_EQ(f.cx, 0x1111);
    EXPECT_EQ(entry_vars.error_flag, 0);
    EXPECT_EQ(captured, "");
}

TEST_F(Control, TraceReport) {
    uint16_t paras = resident_paras;
    resident_paras = 0x123;
    own_stack[100] = 0; // the deepest point the stack has reached
    call(0x5174, 0);
    EXPECT_EQ(trace_flag, 0);
    EXPECT_EQ(captured, "###Stack use = 652 resident size=4656\r\n###Tracing off\r\n");
    captured.clear();
    resident_paras = 0x900; // 36864 bytes shows as a 16-bit number
    call(0x5174, 0x0102);
    EXPECT_EQ(trace_flag, 2);
    EXPECT_EQ(captured, "###Stack use = 652 resident size=-28672\r\n###Tracing on\r\n");
    own_stack[0] = 0x54;
    EXPECT_EQ(stack_use(), STACK_SIZE);
    own_stack[0] = STACK_FILL;
    own_stack[100] = STACK_FILL;
    EXPECT_EQ(stack_use(), 0);
    resident_paras = paras;
    trace_flag = 0;
}

TEST_F(Control, DispatchRowsOfTheCore) {
    struct {
        uint16_t ax;
        uint16_t result; // 0 served, else passed on
        uint16_t ax_after;
        uint8_t error;
        const char* printed;
    } cases[] = {
        {0x1100, 0, 0x1101, 0, ""}, {0x1107, 0, 0x1107, 0, ""}, {0x112E, 1, 0x112E, 0, ""},
        {0x111E, 0, 0x0001, 1, ""}, {0x111F, 0, 0x0001, 1, ""}, {0x1120, 0, 0x1120, 0, ""},
        {0x1122, 1, 0x1122, 0, ""}, {0x1123, 1, 0x1123, 0, ""}, {0x1126, 1, 0x1126, 0, ""},
        {0x1127, 1, 0x1127, 0, ""}, {0x11FF, 1, 0x11FF, 0, ""},
    };
    for (int trace : {0, 1}) {
        for (const auto& c : cases) {
            captured.clear();
            trace_flag = (uint8_t)trace;
            EXPECT_NE(call(c.ax, 0x6666), c.result == 0 ? 1 : 0) << std::hex << c.ax;
            EXPECT_EQ(f.ax, c.ax_after) << std::hex << c.ax;
            EXPECT_EQ(f.bx, 0x6666) << std::hex << c.ax;
            EXPECT_EQ(f.cx, 0x1111) << std::hex << c.ax;
            EXPECT_EQ(entry_vars.error_flag, c.error) << std::hex << c.ax;
            EXPECT_EQ(captured, c.printed) << std::hex << c.ax;
            far_ptr expected = far_near(&f);
            EXPECT_EQ(cur_frame.host + cur_frame.off, expected.host + expected.off);
        }
    }
    trace_flag = 0;
    // set_error with 0 leaves the call unmarked.
    call(0x1120);
    set_error(0);
    EXPECT_EQ(entry_vars.error_flag, 0);
    EXPECT_EQ(f.ax, 0x1120);
}

TEST_F(Control, StackOverrunShutsDown) {
    own_stack[0] = 0;
    pc.later = {0x1C0D, 0x1C0D};
    pc.typed = {'a'};
    const char* lines = "###Redirector: stack overrun- shutting down\r\n###Strike any key to continue...\r\n";
    EXPECT_EQ(call(0x1100), 1);
    EXPECT_EQ(captured, lines);
    EXPECT_EQ(pc.key_waits, 1);
    EXPECT_TRUE(pc.typed.empty());
    EXPECT_EQ(entry_vars.enabled_flag, 0);
    EXPECT_EQ(f.ax, 0x1100) << "the frame is not touched";
    // Every control call repeats the lines and the key wait, and is passed on.
    captured.clear();
    EXPECT_EQ(call(0x5100), 1);
    EXPECT_EQ(captured, lines);
    EXPECT_EQ(f.bx, 0);
    EXPECT_EQ(pc.key_waits, 2);
    // Nothing turns it back on.
    captured.clear();
    pc.later = {0x1C0D};
    EXPECT_EQ(call(0x5165, 1), 1);
    EXPECT_EQ(entry_vars.enabled_flag, 0);
}

} // namespace
