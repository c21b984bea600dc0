#include "transport/Device.h"

#include <cwchar>

#include "transport/SecureSocket.h"
#include "transport/SharedMemorySocket.h"
#include "transport/TcpSocket.h"

namespace pantu {

Device::Device(const std::wstring& host, int port, const wchar_t* sslconfig)
    : m_hostname(host),
      m_port(port < 0 ? -port : port),
      m_open(false),
      m_useVarnconnect(port > 0 && !(sslconfig && std::wcscmp(sslconfig, L"tcp") == 0)),
      m_sslconfig(sslconfig) {}

Device::Device(Socket* sock)
    : m_port(-1), m_open(true), m_socket(sock), m_useVarnconnect(false), m_sslconfig(nullptr) {}

Device::~Device() { close(); }

std::wstring Device::deviceMessage(int status) const {
    return L"Error code: " + std::to_wstring(status) + L" Error message: " +
           (m_socket ? m_socket->getErrorMessage() : std::wstring());
}

void Device::initSocket() {
    if (m_open) return;
    if (!m_useVarnconnect)
        m_socket = std::make_unique<TcpSocket>(m_hostname, m_port, TcpSocket::s_NO_SOCKET);
    else if (m_sslconfig)
        m_socket = std::make_unique<SecureSocket>(ssl_immediate, m_hostname, m_port, m_sslconfig);
    else
        m_socket = std::make_unique<SecureSocket>(none, m_hostname, m_port);
}

void Device::connect() {
    initSocket();
    timeval left{};
    if (m_deadline) left = timeLeft(ERROR_FAILED_TO_CONNECT);
    const int status = m_socket->connect(m_deadline ? &left : timeout());
    if (status != 0) throw CoreException(ERROR_FAILED_TO_CONNECT, deviceMessage(status));
    m_open = true;
}

void Device::listen(int max_conn) {
    if (m_open) return;
    initSocket();
    const int status = m_socket->listen(max_conn);
    if (status != 0) throw CoreException(ERROR_FAILED_TO_LISTEN, deviceMessage(status));
    m_open = true;
}

Socket* Device::accept() {
    if (!m_open) throw CoreException(ERROR_LINK_FAILURE, L"There is no connection available listening.");
    Socket* peer = nullptr;
    const int status = m_socket->accept(&peer, timeout());
    if (status == 0) return peer;
    if (!m_open || status == Socket::s_TIMEOUT) return nullptr;
    throw CoreException(ERROR_FAILED_TO_ACCEPT, deviceMessage(status));
}

void Device::send(const unsigned char* buffer, size_t length) {
    if (!m_open) throw CoreException(ERROR_FAILED_TO_SEND, L"Connection closed.");
    timeval left{};
    if (m_deadline) left = timeLeft(ERROR_FAILED_TO_SEND);
    const int status = m_socket->send(buffer, length, m_deadline ? &left : timeout());
    if (status != 0) throw CoreException(ERROR_FAILED_TO_SEND, deviceMessage(status));
}

void Device::receive(unsigned char* buffer, size_t length) {
    if (!m_open) throw CoreException(ERROR_FAILED_TO_RECEIVE, L"Connection closed.");
    if (m_deadline) {
        receiveByDeadline(buffer, length);
        return;
    }
    const int status = m_socket->receive(buffer, length, timeout());
    if (status != 0) throw CoreException(ERROR_FAILED_TO_RECEIVE, deviceMessage(status));
}

// One byte per call, each wait bounded by what is left of the deadline: a
// transport restarts its time-out whenever some bytes arrive, so a peer that
// trickles them could otherwise stretch one receive without end. Only the
// few small messages of a login are read this way.
void Device::receiveByDeadline(unsigned char* buffer, size_t length) {
    for (size_t done = 0; done < length; ++done) {
        timeval left = timeLeft(ERROR_FAILED_TO_RECEIVE);
        const int status = m_socket->receive(buffer + done, 1, &left);
        if (status != 0) throw CoreException(ERROR_FAILED_TO_RECEIVE, deviceMessage(status));
    }
}

timeval Device::timeLeft(ErrorCode failure) const {
    using std::chrono::microseconds;
    const auto left = std::chrono::duration_cast<microseconds>(*m_deadline - Clock::now());
    // Under a millisecond counts as none: a zero time value means "no limit"
    // to some transports.
    if (left < std::chrono::milliseconds(1)) {
        throw CoreException(failure, L"Error code: " + std::to_wstring(Socket::s_TIMEOUT) + L" Error message: Timeout");
    }
    return timeval{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
}

void Device::close() {
    if (!m_open) return;
    m_open = false;
    m_socket->close();
}

std::wstring Device::getHost() const { return m_open ? m_socket->getHost() : std::wstring(); }

int Device::getPort() const { return m_open ? m_socket->getPort() : 0; }

int Device::getLocalPort() const { return m_open ? m_socket->getLocalPort() : -1; }

int Device::getTimeout() const { return m_timeout ? static_cast<int>(m_timeout->tv_sec) : -1; }

bool Device::setTimeout(int seconds) {
    m_timeout = convertSeconds(seconds);
    return seconds != -1;
}

void Device::setTimeoutMillisecs(int ms) { m_timeout = convertMillisecs(ms); }

std::optional<timeval> Device::convertSeconds(int seconds) {
    if (seconds == -1) return std::nullopt;
    return timeval{seconds, 0};
}

std::optional<timeval> Device::convertMillisecs(int ms) {
    if (ms == -1) return std::nullopt;
    return timeval{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
}

bool Device::establishSHMSocket(const std::wstring& varnBinDir, int serverJobNum, const std::wstring& fname) {
    if (!m_open || !SharedMemorySocket::loadZBUSshm(varnBinDir)) return false;
    auto shm = std::make_unique<SharedMemorySocket>(serverJobNum, fname, 0);
    if (shm->connect(nullptr) != 0) {
        shm->close();
        return false;  // the connection stays on its network link
    }
    m_socket->close();
    m_socket = std::move(shm);
    return true;
}

}  // namespace pantu
