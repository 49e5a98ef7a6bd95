/* hostfs: the host file server, for emulators written in C.
 *
 * One server exports one host directory to the guest. The emulator calls hostfs_doorbell each
 * time the guest writes HOSTFS_DOORBELL_VALUE to port HOSTFS_DOORBELL_PORT, with its memory at
 * HOSTFS_WINDOW_ADDRESS; the reply is complete when the call returns. Errors come back as
 * return codes; nothing is thrown across this interface. A server is used by one thread at a time.
 */
#ifndef HOSTFS_H
#define HOSTFS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOSTFS_WINDOW_ADDRESS 0xF5000u /* F500:0000 in the guest's memory */
#define HOSTFS_WINDOW_MIN 4172u        /* window bytes a request may use */
#define HOSTFS_DOORBELL_PORT 0xFCE0u
#define HOSTFS_DOORBELL_VALUE 3u

/* hostfs_create flags */
#define HOSTFS_READ_ONLY 1u /* refuse every change with DOS error 5 */

enum hostfs_status {
    HOSTFS_OK = 0,
    HOSTFS_EINVAL = -1,  /* a null argument or an unknown flag */
    HOSTFS_ENOROOT = -2, /* the directory cannot be opened */
    HOSTFS_ENOMEM = -3,
    HOSTFS_EFAIL = -4 /* anything else the server could not do */
};

typedef struct hostfs_server hostfs_server;

/* Makes a server over the directory `root` (the guest's "/"). `trace`, when not NULL, gets one
 * line per request. On success *out is the new server. */
int hostfs_create(const char* root, unsigned flags, FILE* trace, hostfs_server** out);

/* Serves the one request posted in the window: `window` is the guest's memory at the window
 * address, `size` the bytes of it the server may read and write. A malformed request still gets
 * a well-formed reply with a DOS error code; the return code says only whether it was served. */
int hostfs_doorbell(hostfs_server* server, uint8_t* window, size_t size);

/* Closes every file and search of the server and frees it. NULL is allowed. */
void hostfs_destroy(hostfs_server* server);

/* A short English text for a hostfs_status. */
const char* hostfs_strerror(int status);

#ifdef __cplusplus
}
#endif

#endif
