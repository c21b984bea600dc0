/*
 * zbusshm.h - C interface of libzbusshm, the shared-memory channel between a
 * client and a server on the same machine.
 *
 * A channel is one shared segment holding two byte rings (client to server
 * and server to client), each with a single producer and a single consumer.
 * The server offers a channel for one of its jobs after the client has
 * logged in over the network; the client attaches to it by job number and
 * optional channel name. The segment is created with mode 0600 under a name
 * with a random part and unlinked as soon as the server has mapped it: the
 * client receives the open segment over a local rendezvous socket that only
 * processes of the server's own user may use, so nothing is left behind in
 * /dev/shm whichever side ends, or crashes, first.
 *
 * Every call returns a status: 0 on success, one of ZBUSSHM_E* otherwise.
 * One handle is used by at most one reading and one writing thread at a
 * time; ZBUSshm_Shutdown may be called from any thread.
 */
#ifndef ZBUSSHM_H
#define ZBUSSHM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZBUSSHM_API __attribute__((visibility("default")))
#else
#define ZBUSSHM_API
#endif

enum {
    ZBUSSHM_OK = 0,
    ZBUSSHM_EARGUMENT = 1, /* null handle or buffer, bad name or size */
    ZBUSSHM_ECLOSED = 2,   /* the channel was closed (by the peer or locally) */
    ZBUSSHM_EPEERGONE = 3, /* the peer process ended without closing */
    ZBUSSHM_ECORRUPT = 4,  /* the shared ring holds positions no writer could have left */
    ZBUSSHM_ESYSTEM = 5,   /* a system call failed; the extra value holds errno */
    ZBUSSHM_EREFUSED = 6,  /* no channel offered for this job and name, or not ours to use */
    ZBUSSHM_EDECLINED = 7, /* server side: the client went on over its network link */
    ZBUSSHM_ETIMEDOUT = 110
};

typedef struct ZBUSshm ZBUSshm;

/* ---- client side ------------------------------------------------------ */

/* A handle for the channel of server job `jobNumber` (without a name, or with
 * `name`: 1 to 64 printable characters, no '/'). Nothing is opened yet. */
ZBUSSHM_API int16_t SharedMemory_Initialize(ZBUSshm** handle, uint32_t jobNumber);
ZBUSSHM_API int16_t SharedMemory_InitializeWithName(ZBUSshm** handle, uint32_t jobNumber, const char* name);

/* Attaches to the channel the server offers. `timeoutSeconds` bounds the wait
 * for the server's answer (0: 12 seconds); `flags` must be 0. On failure
 * *result holds the (non-zero) status. */
ZBUSSHM_API int16_t SharedMemory_Connect(ZBUSshm* handle, uint32_t flags, uint32_t timeoutSeconds, int32_t* result);

/* ---- both sides ------------------------------------------------------- */

/* Waits for at least one byte, then delivers up to *count bytes; *count is set
 * to the number delivered. `extra` (may be null) receives errno for
 * ZBUSSHM_ESYSTEM. Bytes the peer wrote before closing are still delivered. */
ZBUSSHM_API int16_t SharedMemory_Read(ZBUSshm* handle, void* buffer, uint32_t* count, int32_t* extra);

/* Writes all `count` bytes, waiting for room as the peer reads. */
ZBUSSHM_API int16_t SharedMemory_Write(ZBUSshm* handle, const void* buffer, uint64_t count, int32_t* extra);

/* Ends the channel (the peer's next wait reports ZBUSSHM_ECLOSED) and frees
 * the handle. */
ZBUSSHM_API int16_t SharedMemory_Close(ZBUSshm* handle);

/* ---- server side ------------------------------------------------------ */

/* Offers a channel for job `jobNumber` under `name` (NULL or "" for none),
 * with rings of `ringBytes` each (a power of two from 64 KiB to 64 MiB; 0 for
 * 1 MiB). The rendezvous is open when this returns. After a failure
 * *handle, when set, tells the reason (ZBUSshm_ErrorText) and must be closed. */
ZBUSSHM_API int16_t ZBUSshm_Offer(ZBUSshm** handle, uint32_t jobNumber, const char* name, uint32_t ringBytes);

/* Waits at most `timeoutMs` milliseconds (-1: no limit) for the client to
 * attach. Returns 0 once it has; ZBUSSHM_EDECLINED as soon as `watchFd` (the
 * client's network link, or -1) becomes readable, which means the client went
 * on without the channel; ZBUSSHM_ETIMEDOUT. The rendezvous is closed in
 * every case; after a failure the handle only needs SharedMemory_Close. */
ZBUSSHM_API int16_t ZBUSshm_Accept(ZBUSshm* handle, int32_t watchFd, int32_t timeoutMs);

/* Bounds later reads and writes on this handle (-1: no limit, the default);
 * an operation that runs out of time returns ZBUSSHM_ETIMEDOUT. */
ZBUSSHM_API int16_t ZBUSshm_SetTimeout(ZBUSshm* handle, int32_t timeoutMs);

/* Ends the channel without freeing the handle: blocked and later reads and
 * writes on this handle return ZBUSSHM_ECLOSED. Safe from any thread. */
ZBUSSHM_API int16_t ZBUSshm_Shutdown(ZBUSshm* handle);

/* The last failure on this handle, as text ("" when none). */
ZBUSSHM_API const char* ZBUSshm_ErrorText(const ZBUSshm* handle);

#ifdef __cplusplus
}
#endif

#endif
