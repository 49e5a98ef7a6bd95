// FCBIO.COM: file I/O through File Control Blocks on drive D:, one line of outcome per call.
//
// Without arguments it creates D:FCB.DAT with three 128-byte records 'A', 'B' and 'C', opens it
// again, reads the records in sequence and at random, reads a short record with a record size
// of 100, writes record 5 ('F') at random and asks for the file's size in records; the file stays
// for the caller to check.
// With the argument L it keeps three FCB files open at once (D:A.DAT, D:B.DAT, D:C.DAT), more
// than a DOS with FCBS=2 holds, and writes to the first again after the other two.
#include "tests/system/prog.h"

using namespace prog;

namespace {

// An FCB: drive, name, current block, record size, file size, date, time, reserved, current
// record, random record.
struct __attribute__((packed)) fcb {
    uint8_t drive;
    char name[11];
    uint16_t block;
    uint16_t recsize;
    uint32_t size;
    uint16_t date, time;
    uint8_t reserved[8];
    uint8_t currec;
    uint32_t random;
};
static_assert(sizeof(fcb) == 0x25, "the FCB layout");

uint8_t record[128];

void set_name(fcb& f, const char* name11) {
    fill((uint8_t*)&f, sizeof f, 0);
    f.drive = 4; // D:
    for (int i = 0; i < 11; ++i) f.name[i] = name11[i];
}

uint8_t call(uint16_t ah, fcb& f) { return (uint8_t)int21((uint16_t)(ah << 8), 0, 0, off(&f)).ax; }

void line(const char* what, uint8_t al) {
    out(what);
    out_hex(al, 2);
    end_line();
}

void read_line(const char* what, uint8_t al) {
    out(what);
    out_hex(al, 2);
    out_char(' ');
    out_char((char)record[0]);
    end_line();
}

void records() {
    static fcb f;
    set_name(f, "FCB     DAT");
    line("create", call(0x16, f));
    for (int i = 0; i < 3; ++i) {
        fill(record, 128, (uint8_t)('A' + i));
        line("write", call(0x15, f));
    }
    line("close", call(0x10, f));

    set_name(f, "FCB     DAT");
    uint8_t al = call(0x0F, f);
    out("open");
    out_hex(al, 2);
    out_hex(f.size, 8);
    out_hex(f.recsize, 4);
    end_line();
    for (int i = 0; i < 4; ++i) {
        fill(record, 128, '.');
        read_line("read", call(0x14, f));
    }
    f.random = 1;
    read_line("random-read", call(0x21, f));
    out("position");
    out_hex(f.block, 4);
    out_hex(f.currec, 2);
    end_line();

    f.recsize = 100; // record 3 is bytes 300-399 of 384
    f.random = 3;
    fill(record, 128, '.');
    al = call(0x21, f);
    out("short-read");
    out_hex(al, 2);
    out_hex(record[83], 2);
    out_hex(record[84], 2);
    out_hex(record[99], 2);
    out_hex(record[100], 2);
    end_line();

    f.recsize = 128;
    f.random = 5;
    fill(record, 128, 'F');
    line("random-write", call(0x22, f));
    out("size-in-fcb");
    out_hex(f.size, 8);
    end_line();
    line("close", call(0x10, f));

    set_name(f, "FCB     DAT");
    f.recsize = 128;
    al = call(0x23, f);
    out("file-size");
    out_hex(al, 2);
    out_hex(f.random & 0xFFFFFF, 6);
    end_line();
    set_name(f, "NONE    DAT");
    line("open-missing", call(0x0F, f));
}

void three_at_once() {
    static fcb files[3];
    static const char* const names[3] = {"A       DAT", "B       DAT", "C       DAT"};
    for (int i = 0; i < 3; ++i) {
        set_name(files[i], names[i]);
        line("create", call(0x16, files[i]));
        fill(record, 128, (uint8_t)('a' + i));
        line("write", call(0x15, files[i]));
    }
    // The first file's table entry has gone to the third one by now.
    fill(record, 128, 'z');
    line("write-first-again", call(0x15, files[0]));
    for (int i = 0; i < 3; ++i) line("close", call(0x10, files[i]));
}

} // namespace

void program_main() {
    int21(0x1A00, 0, 0, off(record));
    far_ptr tail = far_make(prog_psp(), 0x81);
    uint16_t i = 0;
    while (far_rd8(far_add(tail, i)) == ' ') ++i;
    if (far_rd8(far_add(tail, i)) == 'L')
        three_at_once();
    else
        records();
    dos_exit(0);
}
