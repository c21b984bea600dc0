// SessionExtension — state a layer above the protocol keeps for one session
// (the SQL statement caches): the connection holds it without knowing its
// type, so the protocol depends on nothing above it, and tells it when the
// session closes.
#ifndef PANTU_PROTOCOL_SESSIONEXTENSION_H
#define PANTU_PROTOCOL_SESSIONEXTENSION_H

namespace pantu {

class SessionExtension {
public:
    SessionExtension() = default;
    virtual ~SessionExtension() = default;
    SessionExtension(const SessionExtension&) = delete;
    SessionExtension& operator=(const SessionExtension&) = delete;

    // The session closed: whatever belonged to it on the server is gone.
    // Called under the connection's lock; must not throw.
    virtual void sessionClosed() noexcept = 0;
};

}  // namespace pantu

#endif
