/*
 * Owns one transport link: the constructor's port and sslconfig decide which socket initSocket
 * builds, and connect or listen must open it before send, receive or accept. Each wait takes its
 * limit from limits(): a deadline, turned into the time left, wins over the time-out. Transport
 * statuses become CoreExceptions through failure() or deviceMessage(). m_stateLock guards the
 * socket pointer, the time-out and the deadline against other threads. m_open, m_cutOff and
 * m_limited are atomics that are read without it.
 */
#include "transport/Device.h"

#include <cwchar>

#include "transport/SecureSocket.h"
#include "transport/SharedMemorySocket.h"
#include "transport/TcpSocket.h"

namespace pantu {

// Examples: port -5 gives plain TCP on 5; port 5 with sslconfig "tcp" gives TCP on 5; port 5 with
// any other or no config gives a SecureSocket.
Device::Device(const std::wstring& host, int port, const wchar_t* sslconfig)
    : m_hostname(host),
      m_port(port < 0 ? -port : port),
      m_open(false),
      m_useVarnconnect(port > 0 && !(sslconfig && std::wcscmp(sslconfig, L"tcp") == 0)),
      m_sslconfig(sslconfig) {}

// Starts open, so initSocket never replaces the given socket.
Device::Device(Socket* sock)
    : m_port(-1), m_open(true), m_socket(sock), m_useVarnconnect(false), m_sslconfig(nullptr) {}

Device::~Device() { close(); }

std::wstring Device::deviceMessage(int status) const {
    // getSocket takes the state lock, so callers must not already hold it.
    Socket* socket = getSocket();
    return L"Error code: " + std::to_wstring(status) + L" Error message: " +
           (socket ? socket->getErrorMessage() : std::wstring());
}

CoreException Device::failure(ErrorCode code, int status) const {
    // A cut-off is checked first, so a wait it interrupted reports the connection closed, whatever
    // status the transport gave.
    if (m_cutOff.load()) return CoreException(ERROR_CONNECTION_CLOSED);
    return CoreException(code, deviceMessage(status));
}

bool Device::isEncrypted() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_open && m_socket && m_socket->isEncrypted();
}

bool Device::peerIsLoopback() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_open && m_socket && m_socket->peerIsLoopback();
}

Socket* Device::getSocket() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_socket.get();
}

// A session without a time-out (the usual case once logged in) reads none
// without the lock.
Device::Limits Device::limits() const {
    // Pairs with the release store in noteLimits. When no limit is set, both fields are empty and
    // no lock is taken.
    if (!m_limited.load(std::memory_order_acquire)) return Limits{};
    std::lock_guard<std::mutex> hold(m_stateLock);
    return Limits{m_timeout, m_deadline};
}

void Device::setDeadline(std::optional<Clock::time_point> deadline) {
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_deadline = deadline;
    noteLimits();
}

std::optional<Device::Clock::time_point> Device::getDeadline() const { return limits().deadline; }

std::optional<Device::Clock::time_point> Device::deadlineFromTimeout() const {
    const std::optional<timeval> timeout = limits().timeout;
    // Examples: a time-out of {2, 500000} gives now plus 2.5 s; {0, 0} or a negative second count
    // gives none.
    if (!timeout || timeout->tv_sec < 0 || (timeout->tv_sec == 0 && timeout->tv_usec <= 0)) return std::nullopt;
    return Clock::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
}

void Device::noteLimits() { m_limited.store(m_timeout.has_value() || m_deadline.has_value(), std::memory_order_release); }

void Device::initSocket() {
    if (m_open) return;
    std::unique_ptr<Socket> made;
    if (!m_useVarnconnect)
        made = std::make_unique<TcpSocket>(m_hostname, m_port, TcpSocket::s_NO_SOCKET);
    else if (m_sslconfig)
        made = std::make_unique<SecureSocket>(ssl_immediate, m_hostname, m_port, m_sslconfig);
    else
        made = std::make_unique<SecureSocket>(none, m_hostname, m_port);
    // The socket is built outside the lock and only swapped in under it. A socket left from an
    // earlier failed connect is freed by the assignment.
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_socket = std::move(made);
}

void Device::connect() {
    if (m_cutOff.load()) throw CoreException(ERROR_CONNECTION_CLOSED);
    initSocket();
    const Limits now = limits();
    timeval left{};
    if (now.deadline) left = timeLeft(*now.deadline, ERROR_FAILED_TO_CONNECT);
    // With a deadline the wait is what is left of it, and timeLeft throws before any attempt once
    // under a millisecond remains; otherwise the time-out, or null when there is none.
    const int status = m_socket->connect(now.deadline ? &left : now.wait());
    if (status != 0) throw failure(ERROR_FAILED_TO_CONNECT, status);
    m_open = true;
    // A cut-off that came while the link was being made applies to it too.
    if (m_cutOff.load()) cutOff();
}

void Device::listen(int max_conn) {
    if (m_open) return;
    initSocket();
    const int status = m_socket->listen(max_conn);
    // Uses deviceMessage directly, so a cut-off does not change how a failed listen is reported.
    if (status != 0) throw CoreException(ERROR_FAILED_TO_LISTEN, deviceMessage(status));
    m_open = true;
}

Socket* Device::accept() {
    if (!m_open) throw CoreException(ERROR_LINK_FAILURE, L"There is no connection available listening.");
    Socket* peer = nullptr;
    // Waits by the time-out only; a deadline does not apply to accept.
    const int status = m_socket->accept(&peer, limits().wait());
    if (status == 0) return peer;
    if (!m_open || status == Socket::s_TIMEOUT) return nullptr;
    throw CoreException(ERROR_FAILED_TO_ACCEPT, deviceMessage(status));
}

void Device::send(const unsigned char* buffer, size_t length) {
    if (!m_open) throw CoreException(ERROR_FAILED_TO_SEND, L"Connection closed.");
    const Limits now = limits();
    timeval left{};
    if (now.deadline) left = timeLeft(*now.deadline, ERROR_FAILED_TO_SEND);
    // The time left is computed once, so a single send is bounded by the deadline as it stood at
    // the start.
    const int status = m_socket->send(buffer, length, now.deadline ? &left : now.wait());
    if (status != 0) throw failure(ERROR_FAILED_TO_SEND, status);
}

void Device::receive(unsigned char* buffer, size_t length) {
    if (!m_open) throw CoreException(ERROR_FAILED_TO_RECEIVE, L"Connection closed.");
    const Limits now = limits();
    if (now.deadline) {
        receiveByDeadline(buffer, length, *now.deadline);
        return;
    }
    const int status = m_socket->receive(buffer, length, now.wait());
    if (status != 0) throw failure(ERROR_FAILED_TO_RECEIVE, status);
}

// What has arrived, a piece at a time, each wait bounded by what is left of
// the deadline: a transport restarts its time-out whenever some bytes arrive,
// so a peer that trickles them could otherwise stretch one receive of many
// bytes without end.
void Device::receiveByDeadline(unsigned char* buffer, size_t length, const Clock::time_point& deadline) {
    size_t done = 0;
    while (done < length) {
        timeval left = timeLeft(deadline, ERROR_FAILED_TO_RECEIVE);
        size_t received = 0;
        // A piece of zero bytes with status 0 just loops; the next timeLeft throws once the
        // deadline is within a millisecond.
        const int status = m_socket->receiveSome(buffer + done, length - done, &left, &received);
        if (status != 0) throw failure(ERROR_FAILED_TO_RECEIVE, status);
        done += received;
    }
}

timeval Device::timeLeft(const Clock::time_point& deadline, ErrorCode failure) {
    using std::chrono::microseconds;
    const auto left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
    // Under a millisecond counts as none: a zero time value means "no limit"
    // to some transports.
    if (left < std::chrono::milliseconds(1)) {
        throw CoreException(failure, L"Error code: " + std::to_wstring(Socket::s_TIMEOUT) + L" Error message: Timeout");
    }
    // Example: 2,345,678 µs left gives {2, 345678}.
    return timeval{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
}

// Only the thread that sends and receives closes (it holds the connection's
// lock); the state lock keeps a concurrent cutOff() off the transport while
// it is freed.
void Device::close() {
    // The exchange makes close idempotent: only the first call reaches the transport, including
    // the one from the destructor.
    if (!m_open.exchange(false)) return;
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_socket->close();
}

void Device::cutOff() {
    // The flag is set before taking the lock, so a connect in progress sees it even when no socket
    // is open yet.
    m_cutOff = true;
    std::lock_guard<std::mutex> hold(m_stateLock);
    if (m_socket && m_open.load()) m_socket->cutOff();
}

std::wstring Device::getHost() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_open && m_socket ? m_socket->getHost() : std::wstring();
}

int Device::getPort() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_open && m_socket ? m_socket->getPort() : 0;
}

int Device::getLocalPort() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_open && m_socket ? m_socket->getLocalPort() : -1;
}

int Device::getTimeout() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    // Whole seconds only: a time-out of 2500 ms reads as 2.
    return m_timeout ? static_cast<int>(m_timeout->tv_sec) : -1;
}

bool Device::setTimeout(int seconds) {
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_timeout = convertSeconds(seconds);
    noteLimits();
    // Any value but -1 is stored, negative ones included; deadlineFromTimeout treats those as no
    // time-out.
    return seconds != -1;
}

void Device::setTimeoutMillisecs(int ms) {
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_timeout = convertMillisecs(ms);
    noteLimits();
}

std::optional<timeval> Device::convertSeconds(int seconds) {
    if (seconds == -1) return std::nullopt;
    return timeval{seconds, 0};
}

std::optional<timeval> Device::convertMillisecs(int ms) {
    if (ms == -1) return std::nullopt;
    // Example: 2500 gives {2, 500000}.
    return timeval{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
}

bool Device::establishSHMSocket(const std::wstring& varnBinDir, int serverJobNum, const std::wstring& fname) {
    if (!m_open || !SharedMemorySocket::loadZBUSshm(varnBinDir)) return false;
    auto shm = std::make_unique<SharedMemorySocket>(serverJobNum, fname, 0);
    // The shared-memory socket is connected outside the lock, so a failure leaves the network
    // socket untouched.
    if (shm->connect(nullptr) != 0) {
        shm->close();
        return false;  // the connection stays on its network link
    }
    std::lock_guard<std::mutex> hold(m_stateLock);
    // The network socket is closed before the assignment frees it and installs the shared-memory
    // one.
    m_socket->close();
    m_socket = std::move(shm);
    return true;
}

}  // namespace pantu
