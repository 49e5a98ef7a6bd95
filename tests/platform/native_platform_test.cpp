// The native platform layer against a scripted virtual PC: guest memory addressing, near data
// behind far pointers, and how near buffers and stacks reach the guest calls.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/native/native.h"

namespace {

struct terminated {
    uint8_t code;
    int keep;
    uint16_t paras;
};

// A guest machine whose interrupts and far calls are test functions.
struct fake_pc {
    std::vector<uint8_t> ram = std::vector<uint8_t>(1 << 20);
    native_host host{};
    std::function<void(uint8_t n, native_cpu& r)> on_int = [](uint8_t, native_cpu&) {};
    std::function<void(uint16_t seg, uint16_t off, native_cpu& r)> on_call = [](uint16_t, uint16_t,
                                                                                native_cpu&) {};
    std::vector<std::pair<uint16_t, uint8_t>> ports;
    std::vector<std::pair<uint16_t, uint32_t>> ports32;
    std::vector<native_cpu> calls; // the registers of every interrupt and far call, on entry

    explicit fake_pc(uint16_t scratch_size = 4096) {
        host.ctx = this;
        host.mem = ram.data();
        host.psp = 0x2000;
        host.scratch_seg = 0x2010;
        host.scratch_size = scratch_size;
        host.interrupt = [](void* ctx, uint8_t n, native_cpu* r) {
            auto* pc = static_cast<fake_pc*>(ctx);
            pc->calls.push_back(*r);
            pc->on_int(n, *r);
        };
        host.far_call = [](void* ctx, uint16_t seg, uint16_t off, native_cpu* r) {
            auto* pc = static_cast<fake_pc*>(ctx);
            pc->calls.push_back(*r);
            pc->on_call(seg, off, *r);
        };
        host.port_out = [](void* ctx, uint16_t port, uint8_t v) {
            static_cast<fake_pc*>(ctx)->ports.push_back({port, v});
        };
        host.port_out32 = [](void* ctx, uint16_t port, uint32_t v) {
            static_cast<fake_pc*>(ctx)->ports32.push_back({port, v});
        };
        host.port_in32 = [](void*, uint16_t port) -> uint32_t { return 0x11100000u | port; };
        host.terminate = [](void*, uint8_t code, int keep, uint16_t paras) {
            throw terminated{code, keep, paras};
        };
        host.trap = [](void*, void (*)(void*, native_cpu*), void*) -> uint32_t { return 0xC800'0040; };
        native_bind(&host);
    }
    ~fake_pc() { native_bind(nullptr); }

    uint8_t* at(uint16_t seg, uint16_t off) { return &ram[((uint32_t)seg << 4) + off]; }
    std::string text(uint16_t seg, uint16_t off, char end = 0) {
        std::string s;
        for (uint8_t* p = at(seg, off); *p != (uint8_t)end; ++p) s += (char)*p;
        return s;
    }
    uint16_t word(uint16_t seg, uint16_t off) {
        return (uint16_t)(*at(seg, off) | *at(seg, (uint16_t)(off + 1)) << 8);
    }
};

const uint16_t CF = 0x0001, ZF = 0x0040, IF = 0x0200;

uint8_t ah(const native_cpu& r) { return (uint8_t)(r.ax >> 8); }

TEST(NativeFarMemory, GuestAddressesWrapLikeTheCpu) {
    fake_pc pc;
    // Linear address = segment * 16 + offset, the same byte through different forms.
    far_wr8(far_make(0x1234, 0x0005), 0x5A);
    EXPECT_EQ(pc.ram[0x12345], 0x5A);
    EXPECT_EQ(far_rd8(far_make(0x1000, 0x2345)), 0x5A);
    // Past 1 MiB the address wraps to the bottom, as on an 8086.
    far_wr8(far_make(0xFFFF, 0x0010), 0x77);
    EXPECT_EQ(pc.ram[0], 0x77);
    // A word at offset FFFFh takes its high byte from offset 0 of the same segment.
    pc.ram[0x30000 + 0xFFFF] = 0x34;
    pc.ram[0x30000] = 0x12;
    EXPECT_EQ(far_rd16(far_make(0x3000, 0xFFFF)), 0x1234);
    far_wr32(far_make(0x4000, 0x0010), 0xA1B2C3D4);
    EXPECT_EQ(pc.ram[0x40010], 0xD4);
    EXPECT_EQ(pc.ram[0x40013], 0xA1);
    EXPECT_EQ(far_rd32(far_make(0x4001, 0)), 0xA1B2C3D4u);
    // A stored far pointer: offset word, then segment word.
    far_wrptr(far_make(0x4000, 0x20), far_make(0xF500, 0x004C));
    EXPECT_EQ(pc.word(0x4000, 0x20), 0x004C);
    EXPECT_EQ(pc.word(0x4000, 0x22), 0xF500);
    far_ptr p = far_rdptr(far_make(0x4000, 0x20));
    EXPECT_EQ(far_bits(p), 0xF500'004Cu);
    EXPECT_EQ(p.host, nullptr);
}

TEST(NativeFarMemory, NearDataBehindFarPointers) {
    fake_pc pc;
    char buf[64];
    for (int i = 0; i < 64; ++i) buf[i] = (char)i;
    far_ptr b = far_near(buf);
    EXPECT_FALSE(far_is_null(b));
    EXPECT_TRUE(far_is_null(far_near(nullptr)));
    EXPECT_EQ(far_rd8(far_add(b, 10)), 10);
    // Normalising keeps the address; so does stepping back with a wrapping count.
    EXPECT_EQ(far_rd8(far_norm(far_add(b, 37))), 37);
    EXPECT_EQ(far_rd8(far_add(far_near(buf + 20), 0xFFFF)), 19);
    far_wr16(far_add(b, 4), 0xBEEF);
    EXPECT_EQ((uint8_t)buf[4], 0xEF);
    EXPECT_EQ((uint8_t)buf[5], 0xBE);
    // A far pointer stored in near data reads back as a guest pointer.
    uint8_t stored[4] = {0x4C, 0x00, 0x00, 0xF5};
    EXPECT_EQ(far_bits(far_rdptr(far_near(stored))), 0xF500'004Cu);
    EXPECT_EQ(far_rdptr(far_near(stored)).host, nullptr);
}

TEST(NativeFarMemoryDeathTest, StoringANearPointerIntoGuestMemoryIsRefused) {
    fake_pc pc;
    char buf[4];
    EXPECT_DEATH(far_wrptr(far_make(0x1000, 0), far_near(buf)), "cannot be stored");
}

TEST(NativeFarMemory, CopyIsForwardByteByByte) {
    fake_pc pc;
    // Near to guest and back.
    const char src[] = "redirector";
    far_copy(far_make(0x5000, 0xFFFC), far_near(src), sizeof src);
    EXPECT_EQ(pc.text(0x5000, 0xFFFC, 'e'), "r"); // first byte where it belongs
    // The offset wraps within the segment: bytes 4.. land at 5000:0000.
    EXPECT_EQ(pc.text(0x5000, 0x0000), "rector");
    char back[sizeof src] = {};
    far_copy(far_near(back), far_make(0x5000, 0xFFFC), sizeof src);
    EXPECT_STREQ(back, "redirector");
    // Onto the next byte: the first byte repeats, as rep movsb does.
    char run[] = "x12345";
    far_copy(far_add(far_near(run), 1), far_near(run), 5);
    EXPECT_STREQ(run, "xxxxxx");
    std::memcpy(pc.at(0x6000, 0), "abcdef", 6);
    far_copy(far_make(0x6000, 1), far_make(0x6000, 0), 4);
    EXPECT_EQ(std::string((char*)pc.at(0x6000, 0), 6), "aaaaaf");
    // Onto a lower address the forward copy reads each byte before it is overwritten.
    std::memcpy(pc.at(0x6000, 0), "abcdef", 6);
    far_copy(far_make(0x6000, 0), far_make(0x6000, 1), 5);
    EXPECT_EQ(std::string((char*)pc.at(0x6000, 0), 6), "bcdeff");
    // A whole transfer between segments, at odd offsets, leaves its neighbours alone.
    for (int i = 0; i < 4099; i++) *pc.at(0x7000, uint16_t(3 + i)) = uint8_t(i * 7);
    far_copy(far_make(0x6100, 1), far_make(0x7000, 3), 4097);
    EXPECT_EQ(std::memcmp(pc.at(0x6100, 1), pc.at(0x7000, 3), 4097), 0);
    EXPECT_EQ(*pc.at(0x6100, 4098), 0);
    EXPECT_EQ(*pc.at(0x6100, 0), 0);
    // A count of 0 copies nothing.
    far_copy(far_make(0x6000, 0), far_near("zz"), 0);
    EXPECT_EQ(pc.ram[0x60000], 'b');
}

TEST(NativeServices, NearBuffersAreMarshalledThroughTheScratchArea) {
    fake_pc pc;
    std::vector<std::string> seen;
    pc.on_int = [&](uint8_t n, native_cpu& r) {
        ASSERT_EQ(n, 0x21);
        switch (ah(r)) {
        case 0x09: seen.push_back(pc.text(r.ds, r.dx, '$')); break;
        case 0x3B:
            seen.push_back(pc.text(r.ds, r.dx));
            r.flags |= CF;
            r.ax = 3;
            break;
        case 0x5E:
            if ((r.ax & 0xFF) == 0x01)
                seen.push_back(pc.text(r.ds, r.dx) + "/" + std::to_string(r.cx));
            else
                std::memcpy(pc.at(r.ds, r.dx), "GUEST_NODE     ", 16);
            break;
        }
    };
    dos_print("hello$ignored");
    EXPECT_EQ(dos_chdir("C:\\NOWHERE"), 3);
    dos_set_machine_name("pc");
    char name[20];
    name[0] = 0;
    name[16] = 'X';
    dos_get_machine_name(name);
    EXPECT_STREQ(name, "GUEST_NODE     ");
    EXPECT_EQ(name[16], 'X'); // 16 bytes come back, no more
    EXPECT_EQ(seen, (std::vector<std::string>{"hello", "C:\\NOWHERE", "pc/256"}));
    for (const native_cpu& r : pc.calls) {
        EXPECT_EQ(r.ds, pc.host.scratch_seg);
        EXPECT_EQ(r.ss, pc.host.scratch_seg);
        EXPECT_EQ(r.flags & IF, IF);
    }
    // Each call's buffers are freed when it ends.
    EXPECT_EQ(pc.calls[0].dx, pc.calls[1].dx);
}

TEST(NativeServices, WriteGoesOutInPiecesThatFitTheScratchArea) {
    fake_pc pc(512);
    std::string file;
    pc.on_int = [&](uint8_t, native_cpu& r) {
        if (r.bx != 1) {
            r.flags |= CF;
            r.ax = 6;
            return;
        }
        file.append((char*)pc.at(r.ds, r.dx), r.cx);
        r.ax = r.cx;
    };
    std::string data;
    for (int i = 0; i < 1000; ++i) data += (char)('a' + i % 26);
    uint16_t written = 0;
    EXPECT_EQ(dos_write(1, data.data(), (uint16_t)data.size(), &written), 0);
    EXPECT_EQ(written, 1000);
    EXPECT_EQ(file, data);
    EXPECT_GT(pc.calls.size(), 1u);
    EXPECT_EQ(dos_write(9, "x", 1, &written), 6);
    EXPECT_EQ(written, 0);
    // A write of 0 bytes still reaches DOS (it sets the file's size there).
    size_t before = pc.calls.size();
    EXPECT_EQ(dos_write(1, "", 0, &written), 0);
    EXPECT_EQ(pc.calls.size(), before + 1);
    EXPECT_EQ(pc.calls.back().cx, 0);
}

TEST(NativeServices, FindFirstFillsTheNearDta) {
    fake_pc pc;
    uint16_t dta_seg = 0, dta_off = 0;
    pc.on_int = [&](uint8_t, native_cpu& r) {
        if (ah(r) == 0x1A) {
            dta_seg = r.ds;
            dta_off = r.dx;
        } else if (ah(r) == 0x4E) {
            EXPECT_EQ(pc.text(r.ds, r.dx), "D:\\*.*");
            EXPECT_EQ(r.cx, 0x37);
            for (int i = 0; i < 43; ++i) *pc.at(dta_seg, (uint16_t)(dta_off + i)) = (uint8_t)(0x80 + i);
            r.flags &= ~CF;
        }
    };
    uint8_t dta[44];
    std::memset(dta, 0, sizeof dta);
    EXPECT_EQ(dos_findfirst("D:\\*.*", 0x37, dta), 0);
    EXPECT_EQ(dta[0], 0x80);
    EXPECT_EQ(dta[42], 0x80 + 42);
    EXPECT_EQ(dta[43], 0);
    pc.on_int = [&](uint8_t, native_cpu& r) {
        if (ah(r) == 0x4E) {
            r.flags |= CF;
            r.ax = 18;
        }
    };
    EXPECT_EQ(dos_findfirst("D:\\NONE", 0x37, dta), 18);
}

TEST(NativeServices, VectorsListsAndVersion) {
    fake_pc pc;
    pc.on_int = [&](uint8_t, native_cpu& r) {
        switch (ah(r)) {
        case 0x35:
            r.es = 0xF000;
            r.bx = (uint16_t)(0x1000 + (r.ax & 0xFF));
            break;
        case 0x25:
            EXPECT_EQ(r.ds, 0x1234);
            EXPECT_EQ(r.dx, 0x5678);
            EXPECT_EQ(r.ax & 0xFF, 0x2F);
            break;
        case 0x52:
            r.es = 0x00C9;
            r.bx = 0x0026;
            break;
        case 0x30: r.ax = 0x1E03; break;
        case 0x62: r.bx = 0x2000; break;
        }
    };
    EXPECT_EQ(far_bits(dos_getvect(0x2F)), 0xF000'102Fu);
    dos_setvect(0x2F, far_make(0x1234, 0x5678));
    EXPECT_EQ(far_bits(dos_lists()), 0x00C9'0026u);
    EXPECT_EQ(dos_version(), 0x1E03);
    EXPECT_EQ(dos_get_psp(), 0x2000);
    EXPECT_EQ(prog_psp(), 0x2000);
    // The resident part reaches to the end of the scratch area.
    EXPECT_EQ(prog_data_end(), 0x100 + 4096);
}

TEST(NativeServices, BiosKeysTicksPortsAndTheInterruptFlag) {
    fake_pc pc;
    std::string screen;
    int idles = 0;
    pc.on_int = [&](uint8_t n, native_cpu& r) {
        if (n == 0x10 && ah(r) == 0x0E && (r.bx & 0xFF) == 0) screen += (char)r.ax;
        if (n == 0x16 && ah(r) == 0x01) r.flags = (uint16_t)(screen.empty() ? r.flags | ZF : r.flags & ~ZF);
        if (n == 0x16 && ah(r) == 0x00) r.ax = 0x1E61;
        if (n == 0x28) idles++;
    };
    EXPECT_FALSE(bios_key_ready());
    bios_tty('A');
    EXPECT_EQ(screen, "A");
    EXPECT_TRUE(bios_key_ready());
    EXPECT_EQ(bios_key_read(), 0x1E61);
    far_wr32(far_make(0x0040, 0x006C), 0x00012345);
    EXPECT_EQ(bios_ticks(), 0x00012345u);
    port_out8(0xFCE0, 3);
    EXPECT_EQ(pc.ports, (std::vector<std::pair<uint16_t, uint8_t>>{{0xFCE0, 3}}));
    port_out32(0xCF8, 0x80002000);
    EXPECT_EQ(pc.ports32, (std::vector<std::pair<uint16_t, uint32_t>>{{0xCF8, 0x80002000}}));
    EXPECT_EQ(port_in32(0xCFC), 0x11100CFCu);
    cpu_cli();
    bios_tty('B');
    EXPECT_EQ(pc.calls.back().flags & IF, 0);
    // The idle step lets interrupts in even while IF is clear: the guest's idle call, with IF set.
    cpu_idle();
    EXPECT_EQ(idles, 1);
    EXPECT_EQ(pc.calls.back().flags & IF, IF);
    cpu_sti();
    bios_tty('C');
    EXPECT_EQ(pc.calls.back().flags & IF, IF);
}

TEST(NativeServices, MultiplexCallsAndTheControlBuffers) {
    fake_pc pc;
    std::string passed;
    pc.on_int = [&](uint8_t n, native_cpu& r) {
        ASSERT_EQ(n, 0x2F);
        if (r.ax == 0xB800) r.ax = 0xB801;
        if (ah(r) == 0x51 && (r.ax & 0xFF) == 0x6D) {
            passed = pc.text(r.es, r.di);
            r.bx = 1;
        }
        if (ah(r) == 0x51 && (r.ax & 0xFF) == 0x67) {
            std::memcpy(pc.at(r.es, r.di), "/home/dos", 10);
            r.bx = 1;
        }
        if (ah(r) == 0x51 && (r.ax & 0xFF) == 0x00) r.bx = (uint16_t)(r.es ^ r.di);
    };
    EXPECT_EQ(mux_net_check(), 0x01);
    char map[82] = "d:/usr/bin";
    EXPECT_EQ(mux_ctl(0x6D, 0, far_near(map)), 1);
    EXPECT_EQ(passed, "d:/usr/bin");
    // CTL_GETMAP fills an 82-byte buffer with a text: only the text comes back.
    char got[82];
    std::memset(got, '#', sizeof got);
    EXPECT_EQ(mux_ctl(0x67, 3, far_near(got)), 1);
    EXPECT_STREQ(got, "/home/dos");
    EXPECT_EQ(got[10], '#');
    EXPECT_EQ(pc.calls.back().bx, 3);
    // A guest pointer goes through unchanged.
    EXPECT_EQ(mux_ctl(0x00, 0, far_make(0x1234, 0x0FF0)), 0x1234 ^ 0x0FF0);
}

TEST(NativeServices, DosCallsOnTheCallersStack) {
    fake_pc pc;
    far_ptr caller = far_make(0x0070, 0x0800);
    pc.on_int = [&](uint8_t n, native_cpu& r) {
        ASSERT_EQ(n, 0x2F);
        if (r.ax == 0x120D) {
            r.ax = 0x0021; // 1 January 1980
            r.dx = 0x6000; // 12:00:00
        } else if (r.ax == 0x1206) {
            // The action: from the pushed AX value's low byte, with a high byte to be dropped.
            r.ax = (uint16_t)(0xAB00 | (pc.word(r.ss, r.sp) == 0x1800 ? 1 : 3));
        }
    };
    EXPECT_EQ(mux_now_on(caller), 0x0021'6000u);
    native_cpu now = pc.calls.back();
    EXPECT_EQ(now.ss, 0x0070);
    EXPECT_EQ(now.sp, 0x0800 - 4);
    native_cpu own = native_regs();
    EXPECT_EQ(pc.word(0x70, 0x800 - 4), own.sp); // pushed last: the own SP
    EXPECT_EQ(pc.word(0x70, 0x800 - 2), own.ss);

    EXPECT_EQ(mux_crit_on(caller, 0x1800, 2), 1);
    native_cpu crit = pc.calls.back();
    EXPECT_EQ(crit.ax, 0x1206);
    EXPECT_EQ(crit.di, 2);
    EXPECT_EQ(crit.sp, 0x0800 - 6);
    EXPECT_EQ(pc.word(0x70, 0x800 - 6), 0x1800);
    EXPECT_EQ(pc.word(0x70, 0x800 - 4), own.sp);
    EXPECT_EQ(pc.word(0x70, 0x800 - 2), own.ss);
    EXPECT_EQ(mux_crit_on(caller, 0x1A00, 2), 3);
}

TEST(NativeServices, RomServiceGetsTheNameAndFillsTheValue) {
    fake_pc pc;
    pc.on_call = [&](uint16_t seg, uint16_t off, native_cpu& r) {
        EXPECT_EQ(seg, 0xF000);
        EXPECT_EQ(off, 0x4000);
        EXPECT_EQ(r.ax, 0x011E);
        EXPECT_EQ(r.bx, 1);
        EXPECT_EQ(r.es, r.ds);
        EXPECT_EQ(*pc.at(r.es, r.di), 0);
        std::string name = pc.text(r.ds, r.si);
        if (name == "HOME") {
            std::memcpy(pc.at(r.es, r.di), "/Home/Dos", 10);
            r.bx = 0;
        } else {
            std::memcpy(pc.at(r.es, r.di), "junk", 5);
            r.bx = 2;
        }
        r.si = r.di = 0xFFFF; // the caller relies on no register but BX
    };
    char value[82];
    value[0] = 0;
    EXPECT_EQ(rom_getenv("HOME", value), 0);
    EXPECT_STREQ(value, "/Home/Dos");
    value[0] = 0;
    EXPECT_EQ(rom_getenv("NOPE", value), 2);
    EXPECT_STREQ(value, "");
}

TEST(NativeServices, AGuestCallMadeFromInsideAnotherGetsAStackBelowIt) {
    fake_pc pc;
    std::vector<uint16_t> sps;
    pc.on_int = [&](uint8_t n, native_cpu& r) {
        sps.push_back(r.sp);
        if (n == 0x21) bios_tty('x'); // the guest called back into the program
    };
    dos_putc('a');
    bios_tty('b');
    ASSERT_EQ(sps.size(), 3u);
    EXPECT_LT(sps[1], sps[0] - 64);
    EXPECT_EQ(sps[2], sps[0]);
    EXPECT_LE(sps[0], pc.host.scratch_size);
}

TEST(NativeServices, TerminationAndTheEntryAddress) {
    fake_pc pc;
    try {
        dos_keep(0, 0x123);
        FAIL() << "dos_keep returned";
    } catch (const terminated& t) {
        EXPECT_EQ(t.code, 0);
        EXPECT_EQ(t.keep, 1);
        EXPECT_EQ(t.paras, 0x123);
    }
    try {
        dos_exit(5);
        FAIL() << "dos_exit returned";
    } catch (const terminated& t) {
        EXPECT_EQ(t.code, 5);
        EXPECT_EQ(t.keep, 0);
    }
    EXPECT_EQ(far_bits(int2f_entry()), 0xC800'0040u);
}

} // namespace

// The entries' dispatchers: these tests only take the entry's address, and pass every call on.
uint16_t dispatch(far_ptr) { return 1; }
uint16_t dispatch21(far_ptr) { return 1; }
const char* lfn_again_path() { return ""; }
// The packet driver receiver's: nothing is taken.
uint32_t pkt_upcall(uint16_t, uint16_t) { return 0; }

// The module start: binds the host, runs the program, ends it with code 0 when it returns.
static int program_runs = 0;
void program_main() {
    ++program_runs;
    dos_putc('!');
}

TEST(NativeModule, StartRunsTheProgramAndExitsWithZero) {
    fake_pc pc;
    native_bind(nullptr);
    try {
        native_program_start(&pc.host);
        FAIL() << "native_program_start returned";
    } catch (const terminated& t) {
        EXPECT_EQ(t.code, 0);
        EXPECT_EQ(t.keep, 0);
    }
    EXPECT_EQ(program_runs, 1);
    EXPECT_EQ(host_ctx, &pc.host);
    ASSERT_EQ(pc.calls.size(), 1u);
    EXPECT_EQ(pc.calls[0].ax, 0x0200);
    EXPECT_EQ(pc.calls[0].dx, '!');
}
