// HANDLES.COM: file handle I/O on drive D: through INT 21h, one line of outcome per call.
//
// It creates D:\H.DAT (300 bytes, "XY" at 100 and "END" at 290, its date and time set to
// 1 January 1994 12:00 through a duplicated handle), reads it back, makes it read-only and
// writable again, finds it, renames it to D:\G.DAT (which it leaves for the caller to check),
// makes, enters and removes D:\HSUB, locks and unlocks bytes of D:\L.DAT and deletes that file.
#include "tests/system/prog.h"

using namespace prog;

namespace {

uint8_t data[300];
uint8_t buf[64];
uint8_t dta[43];

void line(const char* what, const regs& r) {
    result(what, r);
    end_line();
}

void bytes(const uint8_t* p, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) out_hex(p[i], 2);
}

} // namespace

void program_main() {
    static const char h_dat[] = "D:\\H.DAT";
    static const char g_dat[] = "D:\\G.DAT";
    static const char l_dat[] = "D:\\L.DAT";
    static const char sub[] = "D:\\HSUB";
    static const char root[] = "D:\\";
    static const char pattern[] = "D:\\*.DAT";

    for (uint16_t i = 0; i < 300; ++i) data[i] = (uint8_t)(i * 7);
    regs r = int21(0x3C00, 0, 0, off(h_dat));
    line("create", r);
    uint16_t h = (uint16_t)r.ax;
    line("write", int21(0x4000, h, 300, off(data)));
    line("seek", int21(0x4200, h, 0, 100));
    line("write", int21(0x4000, h, 2, off("XY")));
    r = int21(0x4202, h, 0xFFFF, 0xFFF6); // 10 bytes before the end
    result("seek-end", r);
    out_hex(r.dx, 4);
    end_line();
    r = int21(0x4500, h);
    line("dup", r);
    uint16_t h2 = (uint16_t)r.ax;
    line("close", int21(0x3E00, h));
    line("write", int21(0x4000, h2, 3, off("END")));
    line("settime", int21(0x5701, h2, 0x6000, 0x1C21)); // 12:00:00, 1 January 1994
    line("close", int21(0x3E00, h2));
    line("close-again", int21(0x3E00, h2));

    r = int21(0x3D00, 0, 0, off(h_dat));
    line("open", r);
    h = (uint16_t)r.ax;
    int21(0x4200, h, 0, 98);
    r = int21(0x3F00, h, 4, off(buf));
    result("read", r);
    bytes(buf, 4);
    end_line();
    r = int21(0x4201, h, 0, 186); // from the current position: 102 + 186
    result("seek-cur", r);
    end_line();
    r = int21(0x3F00, h, 64, off(buf));
    result("read", r);
    bytes(buf, 5);
    end_line();
    r = int21(0x3F00, h, 64, off(buf));
    line("read-eof", r);
    r = int21(0x5700, h);
    result("gettime", r);
    out_hex(r.cx, 4);
    out_hex(r.dx, 4);
    end_line();
    line("write-readonly-handle", int21(0x4000, h, 1, off(buf)));
    line("close", int21(0x3E00, h));

    r = int21(0x4300, 0, 0, off(h_dat));
    result("getattr", r);
    out_hex(r.cx, 4);
    end_line();
    line("setattr", int21(0x4301, 0, 0x21, off(h_dat)));
    line("open-write", int21(0x3D01, 0, 0, off(h_dat)));
    {
        // AH=59h comes back with DS and ES changed on a real DOS (and DX, SI, DI): they are set
        // back from CS, which this .COM program shares with them, before anything reads memory.
        regs e{0x5900, 0, 0, 0, 0, 0, false};
        asm volatile("int $0x21\n\tmovw %%cs, %%dx\n\tmovw %%dx, %%ds\n\tmovw %%dx, %%es"
                     : "+a"(e.ax), "+b"(e.bx), "+c"(e.cx), "=d"(e.dx), "=S"(e.si), "=D"(e.di)
                     :
                     : "cc", "memory");
        e.ax &= 0xFFFF;
        e.bx &= 0xFFFF;
        e.cx &= 0xFFFF;
        r = e;
    }
    result("exterr", r);
    out_hex(r.bx, 4);
    out_hex(r.cx >> 8, 2);
    end_line();
    line("setattr", int21(0x4301, 0, 0x20, off(h_dat)));

    int21(0x1A00, 0, 0, off(dta));
    r = int21(0x4E00, 0, 0, off(pattern));
    result("find", r);
    out_char(' ');
    out((const char*)dta + 0x1E);
    out_hex(dta[0x1A] | (uint32_t)dta[0x1B] << 8 | (uint32_t)dta[0x1C] << 16 | (uint32_t)dta[0x1D] << 24, 8);
    out_hex(dta[0x15], 2);
    end_line();
    line("find-next", int21(0x4F00));

    {
        regs rn{0x5600, 0, 0, off(h_dat), 0, off(g_dat), false};
        // ES:DI names the new file: ES is set here, since a DOS kernel does not keep it equal
        // to DS across the calls before (MS-DOS 4.00 and FreeDOS leave other values in it).
        asm volatile("movw %%ds, %%bx\n\tmovw %%bx, %%es\n\tint $0x21"
                     : "+a"(rn.ax), "+d"(rn.dx), "+D"(rn.di), "=@ccc"(rn.cf)
                     :
                     : "ebx", "ecx", "esi", "memory");
        rn.ax &= 0xFFFF;
        line("rename", rn);
    }
    line("open-old-name", int21(0x3D00, 0, 0, off(h_dat)));

    line("mkdir", int21(0x3900, 0, 0, off(sub)));
    line("chdir", int21(0x3B00, 0, 0, off(sub)));
    r = int21(0x4700, 0, 0, 4, off(buf));
    result("getcwd", r);
    out_char(' ');
    out((const char*)buf);
    end_line();
    line("rmdir-current", int21(0x3A00, 0, 0, off(sub)));
    line("chdir", int21(0x3B00, 0, 0, off(root)));
    line("rmdir", int21(0x3A00, 0, 0, off(sub)));
    line("chdir-gone", int21(0x3B00, 0, 0, off(sub)));

    r = int21(0x3C00, 0, 0, off(l_dat));
    line("create", r);
    h = (uint16_t)r.ax;
    line("write", int21(0x4000, h, 20, off(data)));
    line("lock", int21(0x5C00, h, 0, 0, 0, 10));
    line("unlock", int21(0x5C01, h, 0, 0, 0, 10));
    line("close", int21(0x3E00, h));
    line("delete", int21(0x4100, 0, 0, off(l_dat)));
    line("delete-gone", int21(0x4100, 0, 0, off(l_dat)));

    r = int21(0x3600, 0, 0, 4);
    out("free");
    out(r.ax != 0xFFFF && r.cx != 0 ? " yes" : " no");
    end_line();
    dos_exit(0);
}
