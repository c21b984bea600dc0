/*
 * Wraps connection-library handles for a connecting link and for a listener. connect and listen
 * both go through open, which releases any handle already held, works out the TLS settings from
 * m_sslconfig and the security level, and asks the library for a new handle. accept gives each new
 * link to a fresh SecureSocket that owns it. Every failure becomes a status, with the library's
 * text kept in m_errorMsg. m_isServer records which kind of handle m_pc is, so that close releases
 * it with the matching call.
 */
#include "transport/SecureSocket.h"

#include <optional>

#include "transport/SslConfiguration.h"
#include "transport/VarnconnectLibrary.h"

namespace pantu {

SecureSocket::SecureSocket(SecurityLevel level, const std::wstring& host, int port)
    : m_host(host), m_port(port), m_secLevel(level) {}

SecureSocket::SecureSocket(SecurityLevel level, const std::wstring& host, int port, VARNconnection* handle)
    : m_host(host), m_port(port), m_secLevel(level), m_pc(handle) {}

SecureSocket::SecureSocket(SecurityLevel level, const std::wstring& host, int port, const wchar_t* sslconfig)
    : m_host(host), m_port(port), m_secLevel(level), m_sslconfig(sslconfig) {}

SecureSocket::~SecureSocket() { close(); }

// Keeps the loader's error text for getErrorMessage and returns the fixed status for a library
// that could not be loaded.
int SecureSocket::libraryMissing() {
    m_errorMsg = VarnconnectLibrary::loadError();
    return s_LIBRARY_MISSING;
}

// Returns the library's code unchanged, which may be 0, so each caller maps a zero code to
// s_NOT_CONNECTED itself.
int SecureSocket::libraryFailure(VARNconnection* handle) {
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    m_errorMsg = widenBytes(lib->getErrorString(handle));
    return lib->getErrorCode(handle);
}

void SecureSocket::close() {
    if (!m_pc) return;
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    // Listeners and links are released by different library calls, so m_isServer must match how
    // m_pc was obtained.
    if (m_isServer) lib->closeListener(m_pc);
    else lib->close(m_pc);
    // Clearing both fields makes a second close, or the destructor after an explicit close, do
    // nothing.
    m_pc = nullptr;
    m_isServer = false;
}

void SecureSocket::cutOff() {
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    // Only a link is interrupted, and only when the library provides interrupt; m_pc stays set, so
    // close still frees the handle afterwards.
    if (m_pc && !m_isServer && lib && lib->interrupt) lib->interrupt(m_pc);
}

int SecureSocket::open(bool listening, const timeval* timeout, int max_conn) {
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    if (!lib) return libraryMissing();
    // Reopening first releases the previous handle, so one object holds at most one handle.
    close();

    // A level other than none needs TLS settings: from the file the argument
    // names when it can be read, else by name through the library at level ssl.
    std::optional<SslConfiguration> parsed;
    if (m_secLevel != none) {
        std::string refusal;
        // refusal is filled only when the file's content is refused; a file that is missing,
        // unreadable or not an export leaves both parsed and refusal empty.
        if (m_sslconfig) parsed = SslConfiguration::parse(m_sslconfig, &refusal);
        if (!refusal.empty()) {
            // Not handed to the library by name: it must not guess either.
            m_errorMsg = L"SSL configuration '" + SslConfiguration::pathOf(m_sslconfig) + L"': " + widenBytes(refusal.c_str());
            return VARNCONNECT_ERROR_CONFIG;
        }
        // With no parsed file the level drops to ssl for good, and the argument goes to the
        // library by name. For example, ssl_immediate with a missing file opens at ssl and passes
        // name.c_str().
        if (!parsed) m_secLevel = ssl;
    }
    const std::string host = narrowHost(m_host);
    // Narrowed from the whole argument, including any ":password" part.
    const std::string name = m_sslconfig ? narrowHost(m_sslconfig) : std::string();
    const std::string port = std::to_string(m_port);
    VARNCONNECTSSLCONFIG record{};
    const void* config = nullptr;
    // record holds pointers into parsed's strings, so parsed, record and name must all live until
    // the library call below. Any other non-null argument is passed by name, whatever the level.
    if (m_secLevel == ssl_immediate && parsed) {
        record = parsed->record();
        config = &record;
    } else if (m_sslconfig) {
        config = name.c_str();
    }

    VARNconnection* handle =
        listening ? lib->listen(host.empty() ? nullptr : host.c_str(), port.c_str(), m_secLevel, config, max_conn)
                  : lib->connectToHostPort(host.c_str(), port.c_str(), timeout, m_secLevel, config);
    if (!handle) {
        // Without a handle, the error is read for null: the calling thread's last failure.
        const int status = libraryFailure(nullptr);
        // The library reports every failure with a code; keep a non-zero
        // status even if it did not.
        return status != 0 ? status : s_NOT_CONNECTED;
    }
    m_pc = handle;
    m_isServer = listening;
    // Overwritten with the level the library reports for the handle, so getSecurityLevel and
    // isEncrypted describe the open link rather than the request.
    m_secLevel = static_cast<SecurityLevel>(lib->getSecurityLevel(handle));
    return 0;
}

int SecureSocket::connect(const timeval* timeout) { return open(false, timeout, 0); }

int SecureSocket::listen(int max_conn) { return open(true, nullptr, max_conn); }

int SecureSocket::accept(Socket** returned_socket, const timeval* timeout) {
    if (!m_pc || !m_isServer) {
        m_errorMsg = L"Not listening";
        return s_NOT_CONNECTED;
    }
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    char peerHost[100] = "";
    int32_t peerPort = 0;
    // The buffer's size goes to the library with it. The new socket inherits this listener's level
    // and owns the link.
    VARNconnection* link = lib->accept(m_pc, peerHost, sizeof peerHost, &peerPort, timeout);
    if (!link) {
        const int status = libraryFailure(nullptr);
        return status != 0 ? status : s_NOT_CONNECTED;
    }
    *returned_socket = new SecureSocket(m_secLevel, widenBytes(peerHost), peerPort, link);
    return 0;
}

int SecureSocket::send(const unsigned char* buffer, size_t length, const timeval* timeout) {
    if (!m_pc) {
        m_errorMsg = L"Connection closed";
        return s_NOT_CONNECTED;
    }
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    // For send, a non-zero return means success; recv below uses 0 for success.
    if (lib->send(m_pc, buffer, length, timeout) != 0) return 0;
    const int status = libraryFailure(m_pc);
    return status != 0 ? status : s_NOT_CONNECTED;
}

int SecureSocket::receive(unsigned char* buffer, size_t length, const timeval* timeout) {
    if (!m_pc) {
        m_errorMsg = L"Connection closed";
        return s_NOT_CONNECTED;
    }
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    const int rc = lib->recv(m_pc, buffer, length, timeout);
    if (rc == 0) return 0;
    // This code with no error on the link counts as a time-out; with an error set, it is reported
    // as a failure.
    if (rc == VARNCONNECT_RECV_ASK_CODE && lib->getErrorCode(m_pc) == 0) {
        m_errorMsg = L"Communication timed out";
        return s_TIMEOUT;
    }
    const int status = libraryFailure(m_pc);
    return status != 0 ? status : s_NOT_CONNECTED;
}

void SecureSocket::setSecurityLevel(SecurityLevel level) {
    // Without a handle the level is only stored for the next open; with one, the level the library
    // returns is kept.
    m_secLevel = m_pc ? static_cast<SecurityLevel>(VarnconnectLibrary::get()->setSecurityLevel(m_pc, level))
                      : level;
}

int SecureSocket::getLocalPort() const {
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    // -1 when not open or when the library lacks getPort, the same as the base default.
    return (m_pc && lib && lib->getPort) ? lib->getPort(m_pc) : -1;
}

// Only ssl and ssl_immediate count; the authentication levels 1 to 3 do not.
bool SecureSocket::isEncrypted() const { return m_pc && (m_secLevel == ssl || m_secLevel == ssl_immediate); }

bool SecureSocket::peerIsLoopback() const {
    const VarnconnectLibrary* lib = VarnconnectLibrary::get();
    char address[100] = "";
    // A peer address that cannot be obtained counts as not loopback.
    if (!m_pc || !lib || !lib->getPeerAddress || lib->getPeerAddress(m_pc, address, sizeof address) != 0) return false;
    return isLoopbackAddress(address);
}

}  // namespace pantu
