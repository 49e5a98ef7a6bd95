/* STDIO.COM (dev86): what a C program does through its C library on drive D: text lines
 * written, appended and read back, a binary file of some hundred kilobytes written and read
 * back by checksum, seeks, many files open at once, deletion, the errors as errno shows them,
 * and the command line. Prints one line per step.
 *
 * dev86's DOS library shapes the steps: fopen "a" creates the file anew (its open() turns
 * O_CREAT into INT 21h 3Ch and has no O_APPEND), so appending is "r+" and a seek to the end;
 * lseek() and ftell() give only the low 16 bits of a position; localtime() needs a time zone
 * call that DOS lacks. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The drive the program works on, and in lower case; the oracle tests build it for the kernel's
 * own drive too. */
#ifndef DRIVE
#define DRIVE "D:"
#define DRIVE_LOWER "d:"
#endif

#define BIG_SIZE (100L * 1024 + 17)
#define CHUNK 4096

static unsigned char buf[CHUNK];
static unsigned long seed;

/* The bytes of the big file: the same generator as the test's. */
static unsigned char next_byte(void) {
    seed = seed * 1103515245L + 12345L;
    return (unsigned char)(seed >> 16);
}

static unsigned long checksum(unsigned long sum, unsigned char* p, int n) {
    while (n-- > 0) sum = sum * 31 + *p++;
    return sum;
}

static void text_file(void) {
    FILE* f;
    char line[80];
    int n = 0;

    f = fopen(DRIVE "\\TEXT.TXT", "w");
    fprintf(f, "first %d\n", 1);
    fputs("second\n", f);
    fclose(f);
    f = fopen(DRIVE "\\TEXT.TXT", "r+");
    fseek(f, 0L, SEEK_END);
    printf("text size %ld\n", ftell(f));
    fprintf(f, "appended %s\n", "third");
    fclose(f);
    f = fopen(DRIVE_LOWER "/text.txt", "r");
    while (fgets(line, sizeof line, f)) printf("line %d: %s", ++n, line);
    printf("end of file: %d\n", feof(f) != 0);
    fclose(f);
}

static void big_file(void) {
    FILE* f;
    long left;
    unsigned long sum = 0;
    int i, n;

    seed = 7;
    f = fopen(DRIVE "\\BIG.BIN", "wb");
    for (left = BIG_SIZE; left > 0; left -= n) {
        n = left > CHUNK ? CHUNK : (int)left;
        for (i = 0; i < n; i++) buf[i] = next_byte();
        sum = checksum(sum, buf, n);
        if (fwrite(buf, 1, n, f) != n) printf("short write\n");
    }
    fclose(f);
    printf("written %ld bytes, checksum %08lx\n", BIG_SIZE, sum);

    f = fopen(DRIVE "\\BIG.BIN", "rb");
    sum = 0;
    for (left = 0; (n = fread(buf, 1, 1000, f)) > 0; left += n) sum = checksum(sum, buf, n);
    printf("read %ld bytes, checksum %08lx\n", left, sum);
    fseek(f, -10L, SEEK_END);
    n = fread(buf, 1, 20, f);
    printf("last %d bytes, checksum %08lx\n", n, checksum(0L, buf, n));
    fseek(f, 65536L, SEEK_SET);
    n = fread(buf, 1, 4, f);
    printf("at 64 KiB: %02x %02x %02x %02x\n", buf[0], buf[1], buf[2], buf[3]);
    fclose(f);
}

static void many_files(void) {
    int fd[20];
    char name[20];
    int i, n;

    for (n = 0; n < 20; n++) {
        sprintf(name, DRIVE "\\MANY%d.TXT", n);
        fd[n] = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd[n] < 0) break;
    }
    printf("open at once: %d, then errno %d\n", n, errno);
    for (i = 0; i < n; i++) {
        sprintf(name, "file %d\n", i);
        write(fd[i], name, strlen(name));
    }
    for (i = 0; i < n; i++) close(fd[i]);
    for (i = 1; i < n; i++) {
        sprintf(name, DRIVE "\\MANY%d.TXT", i);
        unlink(name);
    }
}

/* A call's result and the errno it left (bcc evaluates arguments right to left, so errno is
 * read here, after the call). */
static void show(char* what, int result) {
    printf("%s: %d, errno %d\n", what, result, errno);
    errno = 0;
}

static void errors(void) {
    int fd;

    errno = 0;
    show("fopen missing", fopen(DRIVE "\\NOSUCH.TXT", "r") != NULL);
    show("fopen in a missing directory", fopen(DRIVE "\\NODIR\\X.TXT", "w") != NULL);
    show("unlink", unlink(DRIVE "\\MANY0.TXT"));
    show("unlink again", unlink(DRIVE "\\MANY0.TXT"));
    fd = open(DRIVE "\\TEXT.TXT", O_RDONLY);
    show("write to a read-only handle", write(fd, "x", 1));
    show("close", close(fd));
    show("close again", close(fd));
}

int main(int argc, char** argv) {
    int i;

    printf("argc %d:", argc);
    for (i = 1; i < argc; i++) printf(" [%s]", argv[i]);
    printf("\n");
    text_file();
    big_file();
    many_files();
    errors();
    return 3;
}
