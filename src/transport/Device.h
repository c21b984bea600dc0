// Device - one link to a peer: chooses and owns the transport, keeps the
// time-out, and turns transport statuses into CoreExceptions with a uniform
// message ("Error code: <status> Error message: <text>").
//
// One thread at a time sends and receives (the connection's lock sees to
// that). Any other thread may ask whether it is closed, change the time-out
// for the next wait, or cut it off: a cut-off wakes a thread waiting in
// send or receive, which then fails with ERROR_CONNECTION_CLOSED, while the
// transport itself stays allocated until close().
#ifndef PANTU_TRANSPORT_DEVICE_H
#define PANTU_TRANSPORT_DEVICE_H

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/CoreException.h"
#include "transport/Socket.h"

namespace pantu {

class Device {
public:
    // port > 0: libvarnconnect (SecureSocket), unless `sslconfig` is "tcp";
    // port <= 0: plain TCP on the port's absolute value. `sslconfig` is
    // borrowed and must outlive the device.
    Device(const std::wstring& host, int port, const wchar_t* sslconfig);
    // Wraps an already connected socket (an accepted session); owns it.
    explicit Device(Socket* sock);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    void connect();
    void listen(int max_conn);
    // A new socket for the next peer (owned by the caller), or null when the
    // time-out expired or the device was closed meanwhile.
    Socket* accept();
    void send(const unsigned char* buffer, size_t length);
    void receive(unsigned char* buffer, size_t length);
    void close();
    // Ends the link without freeing it; safe from any thread, while another
    // waits on the device. Every later send or receive fails.
    void cutOff();

    bool isClosed() const { return !m_open.load(); }
    std::wstring getHost() const;
    int getPort() const;
    // The local port of the open socket (the chosen one after listening on
    // port 0), or -1.
    int getLocalPort() const;
    // Whole seconds of the time-out, or -1 when there is none.
    int getTimeout() const;
    // -1 removes the time-out and returns false; other values set it.
    bool setTimeout(int seconds);
    void setTimeoutMillisecs(int ms);
    // Until cleared (nullopt), connect, send and receive must all be done by
    // `deadline`, however the peer paces its bytes: the time-out of a whole
    // exchange (a login) rather than of each wait.
    using Clock = std::chrono::steady_clock;
    void setDeadline(std::optional<Clock::time_point> deadline);
    // The deadline in force, if any.
    std::optional<Clock::time_point> getDeadline() const;
    // The time-out as a deadline counted from now: none without a time-out,
    // or with one of zero (which the transports take as "no limit").
    std::optional<Clock::time_point> deadlineFromTimeout() const;
    bool usesVarnconnect() const { return m_useVarnconnect; }
    // Whether the open link is encrypted, and whether its peer is this
    // machine (see Socket); false when there is no link.
    bool isEncrypted() const;
    bool peerIsLoopback() const;

    static std::optional<timeval> convertSeconds(int seconds);
    static std::optional<timeval> convertMillisecs(int ms);

    // Moves an open device to the shared-memory channel of the server job;
    // false (and the current socket kept) when that is not possible.
    bool establishSHMSocket(const std::wstring& varnBinDir, int serverJobNum, const std::wstring& fname);

    // The transport in use (null before the first connect or listen).
    Socket* getSocket() const;

    // "Error code: <status> Error message: <socket's message>"
    std::wstring deviceMessage(int status) const;

private:
    void initSocket();
    // The time-out and deadline of the next wait, taken under the state lock
    // (another thread may change them meanwhile).
    struct Limits {
        std::optional<timeval> timeout;
        std::optional<Clock::time_point> deadline;
        const timeval* wait() const { return timeout ? &*timeout : nullptr; }
    };
    Limits limits() const;
    // Called under the state lock whenever the time-out or deadline changes.
    void noteLimits();
    // What is left of the deadline; fails with a time-out once it has passed.
    static timeval timeLeft(const Clock::time_point& deadline, ErrorCode failure);
    void receiveByDeadline(unsigned char* buffer, size_t length, const Clock::time_point& deadline);
    // The failure of a transport status: a cut-off device reports itself
    // closed, whatever the transport made of it.
    CoreException failure(ErrorCode code, int status) const;

    std::wstring m_hostname;
    int m_port;
    std::atomic<bool> m_open;
    std::atomic<bool> m_cutOff{false};
    // Guards the time-out, the deadline and the socket pointer (replaced on
    // the switch to shared memory, freed on close) against cutOff() and the
    // time-out setters called from other threads.
    mutable std::mutex m_stateLock;
    std::optional<timeval> m_timeout;
    std::optional<Clock::time_point> m_deadline;
    // Whether a time-out or a deadline is set: without either, the next
    // wait's limits are read without the lock.
    std::atomic<bool> m_limited{false};
    std::unique_ptr<Socket> m_socket;
    bool m_useVarnconnect;
    const wchar_t* m_sslconfig;
};

}  // namespace pantu

#endif
