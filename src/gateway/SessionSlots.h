// SessionSlots — how many peers the gateway server serves at once. A peer
// takes a session slot only once it has authenticated; until then it waits
// in a room of its own with a short deadline, so that peers that connect and
// say nothing can never take the slots from the server the gateway is there
// for. When the waiting room is full, the peer that has waited longest makes
// way for the newcomer: a real server authenticates as soon as it connects
// and is out of the room long before many others arrive.
#ifndef PANTU_GATEWAY_SESSIONSLOTS_H
#define PANTU_GATEWAY_SESSIONSLOTS_H

#include <list>
#include <memory>
#include <mutex>

namespace pantu {

class Device;

class SessionSlots {
public:
    // One accepted peer's place; its fields belong to the slots' lock.
    struct Ticket {
        enum State { WAITING, PUSHED_OUT, ADMITTED, LEFT };
        State state = WAITING;
        Device* device = nullptr;  // cut off when pushed out; borrowed
    };
    using TicketPtr = std::shared_ptr<Ticket>;
    enum Admission { ADMITTED, PUSHED_OUT, FULL };

    // At most `sessions` authenticated peers and `waiting` unauthenticated
    // ones (both at least 1).
    SessionSlots(int sessions, int waiting);
    SessionSlots(const SessionSlots&) = delete;
    SessionSlots& operator=(const SessionSlots&) = delete;

    // The listener, for a new peer: its ticket, or null when every session
    // slot is taken (the peer is turned away). `pushedOut` tells whether the
    // longest-waiting peer made way for it.
    TicketPtr arrive(bool& pushedOut);
    // The peer's session, before it reads anything: the device to cut off
    // should the peer be pushed out. False when it was pushed out already.
    bool attach(const TicketPtr& ticket, Device* device);
    // The peer authenticated: it leaves the waiting room for a session slot.
    Admission admit(const TicketPtr& ticket);
    // The session ends: whatever the ticket holds is given back. Called
    // before the device goes away.
    void leave(const TicketPtr& ticket);

    int sessions() const;
    int waiting() const;

private:
    void leaveRoom(const TicketPtr& ticket);

    mutable std::mutex m_lock;
    const int m_maxSessions;
    const int m_maxWaiting;
    int m_sessions = 0;
    std::list<TicketPtr> m_waiting;  // longest waiting first
};

}  // namespace pantu

#endif
