/*
 * Counts admitted sessions and keeps the tickets of unauthenticated peers in arrival order, all
 * under one mutex. A ticket moves from WAITING to ADMITTED, PUSHED_OUT or LEFT: the listener calls
 * arrive, the peer's session calls attach, then admit once the peer has authenticated, and finally
 * leave. Each method checks the ticket's state first, so a ticket that another thread's arrive has
 * pushed out gets false or PUSHED_OUT instead of being counted.
 */
#include "gateway/SessionSlots.h"

#include <algorithm>

#include "transport/Device.h"

namespace pantu {

SessionSlots::SessionSlots(int sessions, int waiting)
    : m_maxSessions(std::max(sessions, 1)), m_maxWaiting(std::max(waiting, 1)) {}

SessionSlots::TicketPtr SessionSlots::arrive(bool& pushedOut) {
    std::lock_guard<std::mutex> hold(m_lock);
    pushedOut = false;
    // The session count is checked before the waiting room, so a peer refused here pushes no
    // waiting peer out.
    if (m_sessions >= m_maxSessions) return nullptr;
    if (static_cast<int>(m_waiting.size()) >= m_maxWaiting) {
        TicketPtr oldest = m_waiting.front();
        m_waiting.pop_front();
        oldest->state = Ticket::PUSHED_OUT;
        // Its session wakes from the read and ends on its own.
        if (oldest->device != nullptr) oldest->device->cutOff();
        oldest->device = nullptr;
        pushedOut = true;
    }
    auto ticket = std::make_shared<Ticket>();
    m_waiting.push_back(ticket);
    return ticket;
}

bool SessionSlots::attach(const TicketPtr& ticket, Device* device) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Also false after leave; a device attached after a push-out would never be cut off, so the
    // caller must not go on reading.
    if (ticket->state != Ticket::WAITING) return false;
    ticket->device = device;
    return true;
}

SessionSlots::Admission SessionSlots::admit(const TicketPtr& ticket) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (ticket->state != Ticket::WAITING) return PUSHED_OUT;
    leaveRoom(ticket);
    // Another peer may have taken the last slot since this one arrived.
    if (m_sessions >= m_maxSessions) {
        ticket->state = Ticket::LEFT;
        return FULL;
    }
    ++m_sessions;
    ticket->state = Ticket::ADMITTED;
    return ADMITTED;
}

void SessionSlots::leave(const TicketPtr& ticket) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (ticket->state == Ticket::WAITING) leaveRoom(ticket);
    // Only an ADMITTED ticket holds a slot; since the state always ends as LEFT, a second leave
    // changes nothing.
    if (ticket->state == Ticket::ADMITTED) --m_sessions;
    ticket->state = Ticket::LEFT;
    ticket->device = nullptr;
}

void SessionSlots::leaveRoom(const TicketPtr& ticket) {
    m_waiting.remove(ticket);
    ticket->device = nullptr;
}

int SessionSlots::sessions() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sessions;
}

int SessionSlots::waiting() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<int>(m_waiting.size());
}

}  // namespace pantu
