/* RANDOM.COM (dev86): a seeded run of random INT 21h file calls on drive D: (the seed is the
 * command tail's number): create, open, read, write, seek, close, delete, rename, find, mkdir,
 * rmdir and attributes, on a few names and handles, some of them wrong (a missing directory, a
 * wildcard, a handle never opened, a read-only file written). It closes what it left open, then
 * prints how many calls failed. What it leaves must be the same on every DOS: the test compares
 * the host directory after a kernel's run with the DOS model's. Seeks are from the start and the
 * current position. */
#include <bios.h>
#include <stdio.h>
#include <stdlib.h>

int int86x(int intno, union REGS* in, union REGS* out, struct SREGS* segs);
void segread(struct SREGS* segs);

static union REGS r;
static struct SREGS s;
static unsigned long state;
static char buf[600];
static char dta[64];
static int handles[4] = {-1, -1, -1, -1};

static unsigned int next(unsigned int n) {
    state = state * 1103515245L + 12345L;
    return (unsigned int)(state >> 16) % n;
}

static char* names[] = {"D:\\A.DAT", "D:\\B.DAT", "D:\\C.TXT",       "D:\\SUB1",   "D:\\SUB2",
                        "D:\\SUB1\\X.DAT", "D:\\SUB2\\Y.DAT", "D:\\NO\\Z.DAT", "D:\\*.DAT"};
#define NAMES 9

static int dos(unsigned int ax, unsigned int bx, unsigned int cx, unsigned int dx, unsigned int di) {
    r.x.ax = ax;
    r.x.bx = bx;
    r.x.cx = cx;
    r.x.dx = dx;
    r.x.di = di;
    int86x(0x21, &r, &r, &s);
    return r.x.cflag ? -(int)r.x.ax : (int)r.x.ax;
}

int main(int argc, char** argv) {
    int i, k, h, op, calls = 200, failed = 0, rc = 0;
    char* name;

    segread(&s);
    s.es = s.ds;
    state = argc > 1 ? atol(argv[1]) : 1;
    for (i = 0; i < 600; i++) buf[i] = (char)('a' + i % 26);
    dos(0x1A00, 0, 0, (unsigned int)dta, 0);
    for (i = 0; i < calls; i++) {
        k = next(4);
        h = handles[k] >= 0 || next(8) ? handles[k] : 40 + k; /* now and then a handle never opened */
        name = names[next(NAMES)];
        op = next(14);
        switch (op) {
        case 0: rc = dos(0x3C00, 0, next(3) == 0 ? 1 : 0, (unsigned int)name, 0); break;
        case 1: rc = dos(0x3D00 | next(3), 0, 0, (unsigned int)name, 0); break;
        case 2: rc = dos(0x3F00, h, next(600), (unsigned int)buf, 0); break;
        case 3: rc = dos(0x4000, h, next(600), (unsigned int)buf, 0); break;
        case 4: rc = dos(0x4200 | next(2), h, 0, next(2000), 0); break;
        case 5: rc = dos(0x3E00, h, 0, 0, 0); if (rc >= 0) handles[k] = -1; break;
        case 6: rc = dos(0x4100, 0, 0, (unsigned int)name, 0); break;
        case 7: rc = dos(0x5600, 0, 0, (unsigned int)name, (unsigned int)names[next(NAMES)]); break;
        case 8: rc = dos(next(2) ? 0x4E00 : 0x4F00, 0, 0x16, (unsigned int)name, 0); break;
        case 9: rc = dos(0x3900, 0, 0, (unsigned int)name, 0); break;
        case 10: rc = dos(0x3A00, 0, 0, (unsigned int)name, 0); break;
        case 11: rc = dos(0x4300, 0, 0, (unsigned int)name, 0); break;
        case 12: rc = dos(0x4301, 0, next(2) ? 0x20 : 0x21, (unsigned int)name, 0); break;
        case 13: rc = dos(0x4000, h, 0, 0, 0); break; /* a write of 0 bytes cuts the file */
        }
        if (rc < 0) failed++;
        if (rc < 0 || (op != 0 && op != 1)) continue;
        /* A handle opened or created takes the slot; what was there is closed. */
        if (handles[k] >= 0) dos(0x3E00, handles[k], 0, 0, 0);
        handles[k] = rc;
    }
    for (k = 0; k < 4; k++)
        if (handles[k] >= 0) dos(0x3E00, handles[k], 0, 0, 0);
    printf("calls %d, failed %d\n", calls, failed);
    return 0;
}
