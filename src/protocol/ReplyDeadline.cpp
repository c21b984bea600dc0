/*
 * Sets a deadline on a Device for the life of one wait, clears it in the destructor, and moves it
 * later by each paused span. Only an instance that set the deadline ever clears or moves it.
 */
#include "protocol/ReplyDeadline.h"

namespace pantu {

ReplyDeadline::ReplyDeadline(Device* device) {
    // m_device stays null here, so the destructor, pause and resume do nothing.
    if (device == nullptr || device->getDeadline()) return;
    m_deadline = device->deadlineFromTimeout();
    if (!m_deadline) return;
    m_device = device;
    m_device->setDeadline(m_deadline);
}

ReplyDeadline::~ReplyDeadline() {
    if (m_device) m_device->setDeadline(std::nullopt);
}

void ReplyDeadline::pause() {
    if (!m_device) return;
    m_pausedAt = Device::Clock::now();
    m_device->setDeadline(std::nullopt);
}

void ReplyDeadline::resume() {
    if (!m_device || !m_pausedAt) return;
    *m_deadline += Device::Clock::now() - *m_pausedAt;
    m_pausedAt.reset();
    m_device->setDeadline(m_deadline);
}

}  // namespace pantu
