/* WALK.COM (dev86): a directory walk of drive D: with find first and next, as file managers and
 * backup programs do it; dev86's C library has no findfirst(), so it calls DOS through int86x().
 * Prints each entry, indented by depth, with its attributes, size and date; then the files that a
 * search without the hidden and system bits finds in the root. */
#include <bios.h>
#include <stdio.h>
#include <string.h>

int int86x(int intno, union REGS* in, union REGS* out, struct SREGS* segs);
void segread(struct SREGS* segs);

/* DOS's find area, as 4Eh and 4Fh fill it. */
struct find {
    char reserved[21];
    unsigned char attr;
    unsigned int time, date;
    unsigned long size;
    char name[13];
};

static union REGS r;
static struct SREGS s;

/* INT 21h with AX, CX and DX (DS:DX a near pointer: data and stack share DS); DOS's error code,
 * or 0. */
static int dos(unsigned int ax, unsigned int cx, void* dx) {
    r.x.ax = ax;
    r.x.cx = cx;
    r.x.dx = (unsigned int)dx;
    int86x(0x21, &r, &r, &s);
    return r.x.cflag ? r.x.ax : 0;
}

static void walk(char* dir, int depth) {
    struct find f;
    char path[80];
    int err, i;

    sprintf(path, "%s\\*.*", dir);
    dos(0x1A00, 0, &f);
    for (err = dos(0x4E00, 0x16, path); !err; dos(0x1A00, 0, &f), err = dos(0x4F00, 0, 0)) {
        if (f.name[0] == '.') continue;
        for (i = 0; i < depth; i++) printf("  ");
        printf("%s %02x %ld %d-%02d-%02d\n", f.name, f.attr, f.size, (f.date >> 9) + 1980, (f.date >> 5) & 15,
               f.date & 31);
        if (f.attr & 0x10) {
            sprintf(path, "%s\\%s", dir, f.name);
            walk(path, depth + 1);
        }
    }
    if (err != 18) printf("find ended with error %d\n", err);
}

int main(void) {
    struct find f;
    int err;

    segread(&s);
    walk("D:", 0);
    printf("plain search:");
    dos(0x1A00, 0, &f);
    for (err = dos(0x4E00, 0, "D:\\*.*"); !err; err = dos(0x4F00, 0, 0)) printf(" %s", f.name);
    printf("\nmissing directory: error %d\n", dos(0x4E00, 0x16, "D:\\NODIR\\*.*"));
    return 0;
}
