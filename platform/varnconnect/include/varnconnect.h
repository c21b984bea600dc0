/*
 * varnconnect.h - C interface of libvarnconnect, the connection library that
 * carries a client's or a listener's bytes over plain TCP or TLS.
 *
 * Every call is safe to make from any thread; one handle is used by one
 * thread at a time. Calls that return a handle report a failure by returning
 * NULL; the reason is then available from VARNconnectGetErrorCode(NULL) and
 * VARNconnectGetErrorString(NULL), which describe the last failure of the
 * calling thread. Calls on a handle record their failures in the handle.
 */
#ifndef VARNCONNECT_H
#define VARNCONNECT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VARNCONNECT_API __attribute__((visibility("default")))
#else
#define VARNCONNECT_API
#endif

/* Security levels. */
enum {
    VARNCONNECT_LEVEL_NONE = 0,          /* plain TCP */
    VARNCONNECT_LEVEL_AUTH = 1,          /* need an authentication service: */
    VARNCONNECT_LEVEL_AUTH_ENCAP = 2,    /*   not provided by this build,   */
    VARNCONNECT_LEVEL_AUTH_ENCRYPT = 3,  /*   refused with VARNCONNECT_ERROR_LEVEL */
    VARNCONNECT_LEVEL_SSL = 10,          /* TLS, configuration given by name (a file path) */
    VARNCONNECT_LEVEL_SSL_IMMEDIATE = 11 /* TLS, configuration given as a record */
};

/* Error codes. System call failures are VARNCONNECT_ERROR_SYSTEM + errno
 * (12111 = connection refused, 12104 = peer closed the link). */
enum {
    VARNCONNECT_OK = 0,
    VARNCONNECT_ERROR_RESOLVE = -2,         /* host name could not be resolved */
    VARNCONNECT_ERROR_TIMEOUT = 110,        /* an operation did not complete in time */
    VARNCONNECT_ERROR_SYSTEM = 12000,       /* + errno */
    VARNCONNECT_ERROR_TLS = 13001,          /* handshake, verification or TLS record failure */
    VARNCONNECT_ERROR_CONFIG = 13002,       /* SSL configuration unusable (files, ciphers, versions) */
    VARNCONNECT_ERROR_LEVEL = 13003,        /* security level not available */
    VARNCONNECT_ERROR_ARGUMENT = 13004      /* bad argument (null handle, bad port text, ...) */
};

/* Return value of VARNconnectRecv for a failure whose code must be asked for
 * with VARNconnectGetErrorCode; a code of 0 then means the time-out expired. */
#define VARNCONNECT_RECV_ASK_CODE (-2)

/* TLS settings. Every field is a NUL-terminated 8-bit string; NULL or "" means
 * "not set". Numbers are written in decimal. The switches VerifyPeer and
 * VerifyHost take yes/no, true/false, on/off (any case) or a number (non-zero
 * is on); any other value is refused with VARNCONNECT_ERROR_CONFIG. */
typedef struct _VARNCONNECTSSLCONFIG {
    char* Protocols;     /* bit sum: 4 TLSv1.0, 8 TLSv1.1, 16 TLSv1.2, 32 TLSv1.3 */
    char* KeyType;       /* 1 DSA, 2 RSA, 0 other (keys are read as PEM of any type) */
    char* VerifyPeer;    /* on: verify the peer's certificate (a listener requires one);
                            unset: on for a client, off for a listener */
    char* VerifyDepth;   /* maximum certificate chain depth */
    char* CipherList;    /* OpenSSL cipher list for TLS 1.2 and lower; unset: forward-secret
                            suites only */
    char* Password;      /* private key password (already decoded) */
    char* CertFile;      /* PEM certificate (chain) file */
    char* KeyFile;       /* PEM private key file */
    char* CAfile;        /* PEM file of trusted certificates */
    char* CApath;        /* directory of hashed trusted certificates */
    char* VerifyHost;    /* on: the server certificate must name the host (or address)
                            connected to; unset: on whenever the peer is verified */
    char* TLSMinVersion; /* bit value as in Protocols; the lowest bit set is the minimum;
                            unset: TLS 1.2 (a Protocols list never lowers it) */
    char* TLSMaxVersion; /* bit value as in Protocols; the highest bit set is the maximum */
    char* Ciphersuites;  /* OpenSSL TLS 1.3 cipher suites */
    char* Role;          /* "0" client, "1" server; must match the call when set */
} VARNCONNECTSSLCONFIG;

typedef struct VARNconnection VARNconnection;

/* Connects. `config` is a VARNCONNECTSSLCONFIG* for VARNCONNECT_LEVEL_SSL_IMMEDIATE
 * and otherwise a const char* naming a configuration file ("path" or
 * "path:base64password"; NULL = system trust store, no client certificate). */
VARNCONNECT_API VARNconnection* VARNconnectToHostPort(const char* host, const char* port,
                                                      const struct timeval* timeout, int level,
                                                      const void* config);
/* Listens; host NULL = all interfaces; port "0" = a port chosen by the system
 * (see VARNconnectGetPort). A TLS listener needs a certificate and key. */
VARNCONNECT_API VARNconnection* VARNconnectListen(const char* host, const char* port, int level,
                                                  const void* config, int backlog);
/* Waits at most `timeout` (NULL = no limit) for a peer; fills its dotted address
 * and port. A time-out returns NULL with error code VARNCONNECT_ERROR_TIMEOUT. */
VARNCONNECT_API VARNconnection* VARNconnectAccept(VARNconnection* listener, char* peerHost,
                                                  int peerHostSize, int32_t* peerPort,
                                                  const struct timeval* timeout);
/* Sends all `length` bytes; non-zero when all were sent. The time-out limits
 * each wait for the peer to take more bytes. */
VARNCONNECT_API int VARNconnectSend(VARNconnection* link, const void* buffer, size_t length,
                                    const struct timeval* timeout);
/* Receives exactly `length` bytes; 0 on success, VARNCONNECT_RECV_ASK_CODE or
 * -1 on failure. The time-out limits each wait for more bytes. */
VARNCONNECT_API int VARNconnectRecv(VARNconnection* link, void* buffer, size_t length,
                                    const struct timeval* timeout);
VARNCONNECT_API void VARNconnectClose(VARNconnection* link);
VARNCONNECT_API void VARNconnectCloseListener(VARNconnection* listener);
VARNCONNECT_API int VARNconnectGetSecurityLevel(VARNconnection* handle);
/* The level of an established link cannot change; returns the level in force. */
VARNCONNECT_API int VARNconnectSetSecurityLevel(VARNconnection* handle, int level);
VARNCONNECT_API int VARNconnectGetErrorCode(VARNconnection* handle);
VARNCONNECT_API const char* VARNconnectGetErrorString(VARNconnection* handle);
/* The local port of a handle (useful after listening on port "0"); -1 for NULL. */
VARNCONNECT_API int VARNconnectGetPort(VARNconnection* handle);
/* The numeric address of a link's peer (dotted IPv4 or IPv6 text) into
 * `buffer`; 0 on success, -1 when there is none or it does not fit. */
VARNCONNECT_API int VARNconnectGetPeerAddress(VARNconnection* link, char* buffer, int size);
/* Ends the traffic of a link without freeing it: a send or receive waiting on
 * it in another thread returns with a failure, and so does every later one.
 * May be called from any thread until VARNconnectClose. */
VARNCONNECT_API void VARNconnectInterrupt(VARNconnection* link);

#ifdef __cplusplus
}
#endif

#endif /* VARNCONNECT_H */
