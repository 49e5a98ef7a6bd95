// Native programs: a module run with the native_host services, kept while resident, fresh on
// every load, and its traps dead once it has ended without staying.
#include <cstring>

#include "tests/vpc/guest.h"

using namespace vpc_test;

TEST(Native, ModuleRunsStaysResidentAndLoadsFreshEachTime) {
    vpc::machine m;
    std::string rung;
    m.on_doorbell([&](uint8_t* w, size_t) { rung = reinterpret_cast<const char*>(w + 76); });
    EXPECT_EQ(m.exec_native(NATIVE_PROBE, "C:\\NPROBE.COM", " keep"), 0);
    EXPECT_EQ(m.output(), "native start 0, tail ' keep', scratch 16384 bytes\n");
    EXPECT_EQ(rung, "native");
    EXPECT_EQ(m.dos().last_exit_how(), 3);
    // Its trap serves emulated programs after it has gone resident.
    EXPECT_EQ(m.exec(guest("USER"), ""), 0x01);
    EXPECT_NE(m.output().find("\nA000\nA001\n"), std::string::npos);
    vpc::regs r = call_regs(0);
    m.interrupt(0x60, r);
    EXPECT_EQ(r.ax, 0xA002);

    // A second load starts from the module's initial data and ends with its return code; the
    // trap it left in the vector table is dead.
    EXPECT_EQ(m.exec_native(NATIVE_PROBE, "C:\\NPROBE.COM", ""), 5);
    EXPECT_NE(m.output().find("native start 0, tail '', scratch"), std::string::npos);
    r = call_regs(0);
    try {
        m.interrupt(0x60, r);
        FAIL() << "a trap of an ended native program ran";
    } catch (const vpc::failure& e) {
        EXPECT_NE(std::string(e.what()).find("native program that has ended"), std::string::npos) << e.what();
    }
}

TEST(Native, MissingModuleIsAFailure) {
    vpc::machine m;
    uint16_t free_seg = m.dos().free_seg();
    EXPECT_THROW(m.exec_native("/nonexistent/module.so", "C:\\X.COM", ""), vpc::failure);
    EXPECT_EQ(m.dos().cur_psp(), vpc::SHELL_PSP);
    EXPECT_EQ(m.dos().free_seg(), free_seg);
}
