/* An emulator's side of the host file server, through the C interface.
 *
 * It exports a fresh temporary directory holding HELLO.TXT, then plays the guest: posts an open,
 * a read and a close in the window the way the resident redirector does, rings the doorbell
 * through the emulator's port-write handler, and checks each reply. Exit status 0 when all is
 * as expected.
 */
#define _POSIX_C_SOURCE 200809L   /* mkdtemp */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host/hostfs.h"

#define MEMORY_SIZE 0x100000u            /* the guest's 1 MiB */

static uint8_t* memory;
static hostfs_server* files;

/* What an emulator adds to its port-write handler. */
static void port_write(uint16_t port, uint8_t value) {
    if (port == HOSTFS_DOORBELL_PORT && value == HOSTFS_DOORBELL_VALUE) {
        int rc = hostfs_doorbell(files, memory + HOSTFS_WINDOW_ADDRESS, MEMORY_SIZE - HOSTFS_WINDOW_ADDRESS);
        if (rc != HOSTFS_OK) fprintf(stderr, "hostfs: %s\n", hostfs_strerror(rc));
    }
    /* ... the emulator's other ports ... */
}

/* ---- the guest's side, as the redirector posts a request ---- */

/* Window layout: control bytes at 0, the 28-byte header at 48, the payload at 76. */
enum { CTL_CODE = 0, CTL_DONE = 1, HDR = 48, HDR_LEN = 28, DATA = 76 };
enum { SRV_OPEN = 1, SRV_READ = 12, SRV_CLOSE = 28 };

static void put16(uint8_t* p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
static void put32(uint8_t* p, uint32_t v) { put16(p, (uint16_t)v); put16(p + 2, (uint16_t)(v >> 16)); }
static uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t get32(const uint8_t* p) { return get16(p) | (uint32_t)get16(p + 2) << 16; }

struct reply {
    uint32_t code, p1;                  /* code 0: success, p1 the result; else p1 is a DOS error */
    const uint8_t* data;
    uint16_t len;
};

static struct reply call(uint32_t code, uint32_t p1, uint32_t p2, const void* payload, uint16_t len) {
    uint8_t* w = memory + HOSTFS_WINDOW_ADDRESS;
    struct reply r;
    w[CTL_CODE] = 1;
    w[CTL_DONE] = 0;
    put16(w + HDR, 1);                   /* rq_kind */
    put16(w + HDR + 4, (uint16_t)(HDR_LEN + len));
    put32(w + HDR + 16, code);
    put32(w + HDR + 20, p1);
    put32(w + HDR + 24, p2);
    if (len) memcpy(w + DATA, payload, len);
    port_write(HOSTFS_DOORBELL_PORT, HOSTFS_DOORBELL_VALUE);   /* OUT DX, AL */
    if (w[CTL_DONE] == 0 || w[CTL_CODE] != 0) {
        fprintf(stderr, "no reply in the window\n");
        exit(1);
    }
    r.code = get32(w + HDR + 16);
    r.p1 = get32(w + HDR + 20);
    r.len = (uint16_t)(get16(w + HDR + 4) - HDR_LEN);
    r.data = w + DATA;
    return r;
}

static int check(int ok, const char* what) {
    printf("%s: %s\n", what, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

int main(void) {
    static const char text[] = "Hello from the host\r\n";
    static const char path[] = "\\hello.txt";  /* DOS sends the drive's prefix and its path */
    char dir[] = "/tmp/hostfs-example-XXXXXX";
    char file[64];
    FILE* f;
    struct reply r;
    uint32_t id;
    int rc, failed = 0;

    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    snprintf(file, sizeof file, "%s/HELLO.TXT", dir);
    f = fopen(file, "wb");
    if (!f || fputs(text, f) < 0 || fclose(f) != 0) {
        perror(file);
        return 1;
    }
    memory = calloc(1, MEMORY_SIZE);
    if (!memory) {
        perror("calloc");
        return 1;
    }
    rc = hostfs_create(dir, HOSTFS_READ_ONLY, NULL, &files);
    if (rc != HOSTFS_OK) {
        fprintf(stderr, "hostfs_create: %s\n", hostfs_strerror(rc));
        return 1;
    }

    r = call(SRV_OPEN, 0x40 /* read, deny none */, 0, path, sizeof path);
    failed |= check(r.code == 0 && r.p1 >= 3, "open");
    id = r.p1;
    r = call(SRV_READ, id, 4096, NULL, 0);
    failed |= check(r.code == 0 && r.p1 == strlen(text) && r.len == strlen(text) &&
                    memcmp(r.data, text, r.len) == 0, "read");
    r = call(SRV_CLOSE, id, 0, NULL, 0);
    failed |= check(r.code == 0, "close");
    r = call(SRV_READ, id, 16, NULL, 0);
    failed |= check(r.code != 0 && r.p1 == 6, "read after close: error 6, invalid handle");

    hostfs_destroy(files);
    free(memory);
    unlink(file);
    rmdir(dir);
    return failed;
}
