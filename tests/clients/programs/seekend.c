/* SEEKEND.COM (dev86): two handles on one file, both read/write and deny-none, as programs
 * that share a log file open it; one writes, the other appends from the end, then the same
 * after the first cut the file short. The second handle's seek must find the file's size as
 * it is now, not as that handle last saw it. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

/* The drive the program works on; the oracle tests build it for the kernel's own drive too. */
#ifndef DRIVE
#define DRIVE "D:"
#endif

int main(void) {
    int a, b;

    close(open(DRIVE "\\SHARED.DAT", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    a = open(DRIVE "\\SHARED.DAT", O_RDWR | O_DENYNONE);
    b = open(DRIVE "\\SHARED.DAT", O_RDWR | O_DENYNONE);
    printf("opened: %d %d\n", a >= 0, b >= 0);
    write(a, "0123456789", 10);
    printf("end seen by the other handle: %ld\n", lseek(b, 0L, SEEK_END) & 0xFFFF);
    write(b, "XYZ", 3);
    lseek(a, 4L, SEEK_SET);
    write(a, "", 0); /* cut at 4 */
    printf("end after the cut: %ld\n", lseek(b, 0L, SEEK_END) & 0xFFFF);
    write(b, "!", 1);
    close(a);
    close(b);
    return 0;
}
