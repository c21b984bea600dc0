// SecureSocket - the transport over libvarnconnect, for a connecting link and
// for a listener: plain, authenticated or TLS, as the security level says.
#ifndef PANTU_TRANSPORT_SECURESOCKET_H
#define PANTU_TRANSPORT_SECURESOCKET_H

#include <string>

#include "transport/Socket.h"
#include "varnconnect.h"

namespace pantu {

enum SecurityLevel : int {
    none = 0,
    auth = 1,
    auth_encap = 2,
    auth_encrypt = 3,
    ssl = 10,
    ssl_immediate = 11,
};

class SecureSocket : public Socket {
public:
    // Status when the connection library itself cannot be loaded
    // (12000 + ELIBACC).
    static constexpr int s_LIBRARY_MISSING = s_SYSTEM_ERROR_BASE + 79;
    // Status of an operation on a socket without a link.
    static constexpr int s_NOT_CONNECTED = -1;

    SecureSocket(SecurityLevel level, const std::wstring& host, int port);
    // An accepted link; the new object owns `handle`.
    SecureSocket(SecurityLevel level, const std::wstring& host, int port, VARNconnection* handle);
    // `sslconfig` (may be null) is borrowed and must outlive the socket.
    SecureSocket(SecurityLevel level, const std::wstring& host, int port, const wchar_t* sslconfig);
    ~SecureSocket() override;

    int connect(const timeval* timeout) override;
    int receive(unsigned char* buffer, size_t length, const timeval* timeout) override;
    int send(const unsigned char* buffer, size_t length, const timeval* timeout) override;
    void close() override;
    void cutOff() override;
    int listen(int max_conn) override;
    int accept(Socket** returned_socket, const timeval* timeout) override;
    std::wstring getErrorMessage() const override { return L"<SSL Error> " + m_errorMsg; }
    std::wstring getHost() const override { return m_host; }
    int getPort() const override { return m_port; }
    int getLocalPort() const override;
    bool isEncrypted() const override;
    bool peerIsLoopback() const override;

    void setSecurityLevel(SecurityLevel level);
    SecurityLevel getSecurityLevel() const { return m_secLevel; }

private:
    // Opens a link (listening = false) or a listener: the shared steps of
    // connect and listen.
    int open(bool listening, const timeval* timeout, int max_conn);
    // Takes the library's error text and code for `handle` (null: the
    // calling thread's last failure).
    int libraryFailure(VARNconnection* handle);
    int libraryMissing();

    std::wstring m_host;
    int m_port;
    SecurityLevel m_secLevel;
    const wchar_t* m_sslconfig = nullptr;
    bool m_isServer = false;
    std::wstring m_errorMsg;
    VARNconnection* m_pc = nullptr;
};

}  // namespace pantu

#endif
