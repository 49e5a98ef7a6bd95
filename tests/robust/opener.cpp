// OPENER.COM: opens D:\HELD.TXT for reading through INT 21h and prints the outcome, then what it
// read, one line each. The tests hold the file open elsewhere so that DOS raises the sharing prompt.
#include "tests/system/prog.h"

using namespace prog;

namespace {

char text[41];

} // namespace

void program_main() {
    static const char name[] = "D:\\HELD.TXT";
    regs r = int21(0x3D00, 0, 0, off(name));
    result("open", r);
    end_line();
    if (r.cf) return;
    uint16_t h = (uint16_t)r.ax;
    r = int21(0x3F00, h, sizeof text - 1, off(text));
    if (!r.cf) {
        text[r.ax] = 0;
        out(text);
        end_line();
    }
    int21(0x3E00, h);
}
