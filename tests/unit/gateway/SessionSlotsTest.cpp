// SessionSlots: peers wait unauthenticated in a room of their own, the
// newest pushing out the longest waiting, and only authenticated peers take
// session slots.
#include <gtest/gtest.h>

#include <vector>

#include "gateway/SessionSlots.h"

using pantu::SessionSlots;

namespace {

SessionSlots::TicketPtr arrive(SessionSlots& slots) {
    bool pushedOut = false;
    return slots.arrive(pushedOut);
}

TEST(SessionSlots, SilentPeersNeverTakeTheSessionSlots) {
    SessionSlots slots(2, 3);
    std::vector<SessionSlots::TicketPtr> silent;
    int pushedOutCount = 0;
    for (int i = 0; i < 10; ++i) {
        bool pushedOut = false;
        silent.push_back(slots.arrive(pushedOut));
        ASSERT_NE(silent.back(), nullptr);
        pushedOutCount += pushedOut ? 1 : 0;
    }
    EXPECT_EQ(pushedOutCount, 7);
    EXPECT_EQ(slots.waiting(), 3);
    // The longest waiting made way: they can neither wait on nor be admitted.
    EXPECT_FALSE(slots.attach(silent[0], nullptr));
    EXPECT_EQ(slots.admit(silent[6]), SessionSlots::PUSHED_OUT);
    // A real peer arriving now is admitted, and so is a second one.
    auto real = arrive(slots);
    EXPECT_TRUE(slots.attach(real, nullptr));
    EXPECT_EQ(slots.admit(real), SessionSlots::ADMITTED);
    auto second = arrive(slots);
    EXPECT_EQ(slots.admit(second), SessionSlots::ADMITTED);
    EXPECT_EQ(slots.sessions(), 2);
    // Every slot taken by authenticated sessions: a newcomer is turned away.
    EXPECT_EQ(arrive(slots), nullptr);
    slots.leave(real);
    EXPECT_EQ(slots.sessions(), 1);
    EXPECT_NE(arrive(slots), nullptr);
}

TEST(SessionSlots, AnAdmissionPastTheLastFreeSlotIsRefused) {
    SessionSlots slots(1, 4);
    auto first = arrive(slots);
    auto second = arrive(slots);
    EXPECT_EQ(slots.admit(first), SessionSlots::ADMITTED);
    EXPECT_EQ(slots.admit(second), SessionSlots::FULL);
    EXPECT_EQ(slots.waiting(), 0);
    slots.leave(second);  // nothing to give back
    EXPECT_EQ(slots.sessions(), 1);
}

TEST(SessionSlots, LeavingGivesBackWhateverTheTicketHolds) {
    SessionSlots slots(2, 2);
    auto waiting = arrive(slots);
    auto admitted = arrive(slots);
    ASSERT_EQ(slots.admit(admitted), SessionSlots::ADMITTED);
    slots.leave(waiting);
    slots.leave(admitted);
    slots.leave(admitted);  // twice is harmless
    EXPECT_EQ(slots.waiting(), 0);
    EXPECT_EQ(slots.sessions(), 0);
}

}  // namespace
