// TcpSocket - the plain BSD-socket transport (IPv4).
#ifndef PANTU_TRANSPORT_TCPSOCKET_H
#define PANTU_TRANSPORT_TCPSOCKET_H

#include <netdb.h>

#include <atomic>
#include <memory>
#include <string>

#include "transport/Socket.h"

namespace pantu {

class TcpSocket : public Socket {
public:
    // Status of a failed name resolution.
    static constexpr int s_RESOLVE_FAILED = -2;
    // The descriptor value of a socket that has none yet.
    static constexpr int s_NO_SOCKET = -1;

    // `sock` is an accepted descriptor the new object owns, or s_NO_SOCKET
    // when connect or listen will create one.
    TcpSocket(const std::wstring& host, int port, int sock);
    ~TcpSocket() override;

    int connect(const timeval* timeout) override;
    int receive(unsigned char* buffer, size_t length, const timeval* timeout) override;
    int receiveSome(unsigned char* buffer, size_t length, const timeval* timeout, size_t* received) override;
    int send(const unsigned char* buffer, size_t length, const timeval* timeout) override;
    void close() override;
    void cutOff() override;
    int listen(int max_conn) override;
    int accept(Socket** returned_socket, const timeval* timeout) override;
    std::wstring getErrorMessage() const override { return m_errorMsg; }
    std::wstring getHost() const override { return m_host; }
    int getPort() const override { return m_port; }
    int getLocalPort() const override;
    bool peerIsLoopback() const override;

    bool setBlocking(bool blocking);
    static int getLastErrorID();
    // The system's text for an error number, widened.
    static std::wstring getErrorText(int error);

private:
    // Resolves the host and creates a socket for the first address. `hints`
    // carries the flags in and the address list out (freed by the caller).
    int init(addrinfo** hints_and_result);
    // Records the failure of a system call and returns its status.
    int systemFailure(int error);
    int timeoutFailure();
    // Sets SO_RCVTIMEO / SO_SNDTIMEO when it differs from what is set.
    void applyTimeout(int option, const timeval* timeout, timeval& current);
    // Waits until the socket is ready for `events`: 0 ready, else a status.
    int waitReady(short events, const timeval* timeout);
    void closeDescriptor();
    // Moves read-ahead bytes into `buffer`; returns how many.
    size_t takeBuffered(unsigned char* buffer, size_t length);
    // One recv into the empty read-ahead buffer: 0 when it brought bytes,
    // else a status.
    int fillReadAhead(const timeval* timeout);
    // Fills `buffer` from the socket alone, as many recvs as it takes.
    int receiveDirect(unsigned char* buffer, size_t length, const timeval* timeout);

    // Reads shorter than this go through the read-ahead buffer, so one recv
    // serves a message header, its body and whatever already follows.
    static constexpr size_t s_READ_AHEAD = 64 * 1024;

    // Atomic: cutOff() reads it from another thread.
    std::atomic<int> m_sock;
    std::wstring m_host;
    int m_port;
    std::wstring m_errorMsg;
    timeval m_receiveTimeout{0, 0};
    timeval m_sendTimeout{0, 0};
    std::unique_ptr<unsigned char[]> m_readAhead;
    size_t m_readStart = 0;
    size_t m_readEnd = 0;
};

}  // namespace pantu

#endif
