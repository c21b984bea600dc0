// VARNconnection - one link (a connected socket, plain or TLS) or one
// listener. The public header only names the type; this is its definition.
#ifndef VARNCONNECT_LINK_H
#define VARNCONNECT_LINK_H

#include <openssl/ssl.h>
#include <sys/time.h>

#include <cstddef>
#include <string>

#include "ConfigFile.h"
#include "Failure.h"

struct VARNconnection {
    int fd = -1;
    bool listener = false;
    int level = VARNCONNECT_LEVEL_NONE;
    SSL_CTX* ctx = nullptr;  // TLS only; a listener's context is shared with its links
    SSL* ssl = nullptr;      // TLS links only
    bool verifyHost = false;  // listener: nothing; link: checked during the handshake
    varnconnect::Failure last;

    ~VARNconnection();

    // Plain TCP part.
    varnconnect::Failure connectTcp(const char* host, const char* port, const timeval* timeout);
    varnconnect::Failure listenTcp(const char* host, const char* port, int backlog);
    // Waits for a peer; returns its descriptor in *peerFd.
    varnconnect::Failure acceptTcp(int* peerFd, std::string& peerHost, int& peerPort,
                                   const timeval* timeout);

    // TLS on top of a connected descriptor. `host` is checked against the
    // server certificate when verifyHost is set (client side only).
    varnconnect::Failure startTls(bool server, const std::string& host, const timeval* timeout);

    varnconnect::Failure sendAll(const unsigned char* data, size_t length, const timeval* timeout);
    varnconnect::Failure receiveAll(unsigned char* data, size_t length, const timeval* timeout);
    void shutdown();
};

namespace varnconnect {

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT): 1 ready, 0 timed
// out, -1 failed (errno). A null time-out waits without limit.
int waitReady(int fd, short events, const timeval* timeout);

}  // namespace varnconnect

#endif
