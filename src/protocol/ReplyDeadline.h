// ReplyDeadline — while one reply is awaited, the connection's time-out bounds
// the whole wait rather than each read: a server that trickles its bytes, or
// keeps sending pings, empty chunks or requests of its own, cannot hold the
// call longer. The time the host spends serving a request of the server is
// left out (pause/resume): that is the host's own work, bounded by its own
// calls' time-outs.
#ifndef PANTU_PROTOCOL_REPLYDEADLINE_H
#define PANTU_PROTOCOL_REPLYDEADLINE_H

#include <optional>

#include "transport/Device.h"

namespace pantu {

class ReplyDeadline {
public:
    // Starts the wait's clock on `device` (null: nothing to bound). A
    // deadline already in force (a login's) is left as it is.
    explicit ReplyDeadline(Device* device);
    ~ReplyDeadline();
    ReplyDeadline(const ReplyDeadline&) = delete;
    ReplyDeadline& operator=(const ReplyDeadline&) = delete;

    // Around serving a server request: the clock stops, and nested waits
    // the host starts meanwhile run under their own time-outs.
    void pause();
    void resume();

private:
    Device* m_device = nullptr;
    std::optional<Device::Clock::time_point> m_deadline;
    std::optional<Device::Clock::time_point> m_pausedAt;
};

}  // namespace pantu

#endif
