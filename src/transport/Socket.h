// Socket - the transport interface under a Device. Transports never throw:
// every operation returns a status (0 success, 110 time-out, anything else a
// failure described by getErrorMessage()), and the Device turns statuses into
// exceptions.
#ifndef PANTU_TRANSPORT_SOCKET_H
#define PANTU_TRANSPORT_SOCKET_H

#include <sys/time.h>

#include <cstddef>
#include <string>

namespace pantu {

class Socket {
public:
    // Status of an operation that did not complete within its time-out.
    static constexpr int s_TIMEOUT = 110;
    // Failed system calls are reported as this plus errno.
    static constexpr int s_SYSTEM_ERROR_BASE = 12000;

    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A null time-out waits without limit.
    virtual int connect(const timeval* timeout) = 0;
    // Fills exactly `length` bytes or fails.
    virtual int receive(unsigned char* buffer, size_t length, const timeval* timeout) = 0;
    // Waits at most `timeout` for some bytes and takes what has arrived, at
    // most `length`, counted in *received (none only when readiness came and
    // went: the caller asks again). A peer that trickles its bytes cannot
    // stretch this beyond `timeout`, as it can a receive of many bytes. This
    // default takes one byte at a time.
    virtual int receiveSome(unsigned char* buffer, size_t length, const timeval* timeout, size_t* received);
    // Sends exactly `length` bytes or fails.
    virtual int send(const unsigned char* buffer, size_t length, const timeval* timeout) = 0;
    virtual void close() = 0;
    // Ends the link without freeing anything, so that a thread waiting in
    // receive or send on it wakes and fails. Called from another thread
    // while one may wait; the transports without a way to do so do nothing
    // (the waiting call then runs to its end or its time-out).
    virtual void cutOff();
    virtual int listen(int max_conn) = 0;
    // On success *returned_socket is a new socket for the peer, owned by the caller.
    virtual int accept(Socket** returned_socket, const timeval* timeout) = 0;
    virtual std::wstring getErrorMessage() const = 0;
    virtual std::wstring getHost() const = 0;
    virtual int getPort() const = 0;
    virtual ~Socket();

    // The local port of an open socket (after listening on port 0, the port
    // the system chose), or -1 when the transport has none.
    virtual int getLocalPort() const;
    // Whether the link's bytes travel encrypted (TLS). False by default.
    virtual bool isEncrypted() const;
    // Whether the connected peer is on this machine (a loopback address).
    // False when the transport cannot tell.
    virtual bool peerIsLoopback() const;

protected:
    // Host names are handed to the system as 8-bit text in the process's
    // default locale; a character without an 8-bit form becomes '#'.
    static std::string narrowHost(const std::wstring& host);
    // Each byte becomes the character with that code.
    static std::wstring widenBytes(const char* text);
    // True for a numeric address in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
    static bool isLoopbackAddress(const std::string& numeric);
};

}  // namespace pantu

#endif
