/*
 * Checks how downloads of one instrument share a single slot by priority. add_task() hands LOW and
 * MEDIUM downloads a handle that is set while they may run; HIGH ones get none and are merely
 * counted, and while that count is above zero nothing else runs. finish_task() must follow each
 * add_task(), since it is what passes the slot on. Tests compare whole snapshots after each step.
 */
#include "autoFileDownload/PriorityController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace quorral;

namespace {

using Queue = std::deque<TaskHandlePtr>;

// Handles are compared by identity, so the order within each queue is checked too.
void expectState(const PriorityController& controller, int high, const TaskHandlePtr& current, const Queue& medium,
                 const Queue& low) {
    const auto s = controller.snapshot();
    EXPECT_EQ(s.high_active, high);
    EXPECT_EQ(s.current, current);
    EXPECT_EQ(s.current_priority.has_value(), current != nullptr);
    EXPECT_EQ(s.medium, medium);
    EXPECT_EQ(s.low, low);
    // Invariants: the running handle is set, every queued one cleared.
    if (s.current) {
        EXPECT_TRUE(s.current->isSet());
    }
    for (const auto& h : s.medium) EXPECT_FALSE(h->isSet());
    for (const auto& h : s.low) EXPECT_FALSE(h->isSet());
}

}  // namespace

TEST(PriorityController, WorkedSequenceOnOneInstrument) {
    PriorityController c;
    const auto L1 = c.add_task(Priority::LOW);
    expectState(c, 0, L1, {}, {});
    const auto L2 = c.add_task(Priority::LOW);
    expectState(c, 0, L1, {}, {L2});
    const auto M1 = c.add_task(Priority::MEDIUM);
    // A MEDIUM download takes the slot from a running LOW one. L1 goes back to the front of its
    // queue, ahead of L2, and so resumes first.
    expectState(c, 0, M1, {}, {L1, L2});
    const auto M2 = c.add_task(Priority::MEDIUM);
    expectState(c, 0, M1, {M2}, {L1, L2});
    EXPECT_EQ(c.add_task(Priority::HIGH), nullptr);
    EXPECT_EQ(c.add_task(Priority::HIGH), nullptr);
    // M1 likewise returns in front of M2. One finish_task() is not enough to release the slot, as
    // two HIGH downloads were added.
    expectState(c, 2, nullptr, {M1, M2}, {L1, L2});
    c.finish_task(Priority::HIGH);
    expectState(c, 1, nullptr, {M1, M2}, {L1, L2});
    c.finish_task(Priority::HIGH);
    expectState(c, 0, M1, {M2}, {L1, L2});
    c.finish_task(Priority::MEDIUM, M1);
    expectState(c, 0, M2, {}, {L1, L2});
    c.finish_task(Priority::MEDIUM, M2);
    expectState(c, 0, L1, {}, {L2});
    c.finish_task(Priority::LOW, L1);
    expectState(c, 0, L2, {}, {});
    c.finish_task(Priority::LOW, L2);
    expectState(c, 0, nullptr, {}, {});
    // Idle again: the next download of either priority starts at once.
    const auto M3 = c.add_task(Priority::MEDIUM);
    EXPECT_TRUE(M3->isSet());
}

TEST(PriorityController, ADownloadThatEndsWhilePausedLeavesNoHandleBehind) {
    {
        SCOPED_TRACE("paused by a HIGH download during its last block");
        PriorityController c;
        const auto M = c.add_task(Priority::MEDIUM);
        const auto L = c.add_task(Priority::LOW);
        c.add_task(Priority::HIGH);
        expectState(c, 1, nullptr, {M}, {L});
        // The handle is queued at this point, not running, so finishing has to take it out of the
        // queue. Left there, it would get the slot later with nobody to give it back.
        c.finish_task(Priority::MEDIUM, M);
        expectState(c, 1, nullptr, {}, {L});
        c.finish_task(Priority::HIGH);
        expectState(c, 0, L, {}, {});
        EXPECT_FALSE(M->isSet());
    }
    {
        SCOPED_TRACE("paused by a MEDIUM download: the MEDIUM one keeps the slot");
        PriorityController c;
        const auto L1 = c.add_task(Priority::LOW);
        const auto L2 = c.add_task(Priority::LOW);
        const auto M = c.add_task(Priority::MEDIUM);
        c.finish_task(Priority::LOW, L1);
        expectState(c, 0, M, {}, {L2});
        c.finish_task(Priority::MEDIUM, M);
        expectState(c, 0, L2, {}, {});
    }
    PriorityController c;
    c.add_task(Priority::LOW);
    // Without its handle a LOW download cannot be told from others of its kind, so the call is
    // refused.
    EXPECT_THROW(c.finish_task(Priority::LOW), std::invalid_argument);
}

TEST(PriorityController, WaitersBlockUntilTheirTurn) {
    PriorityController c;
    const auto L = c.add_task(Priority::LOW);
    c.add_task(Priority::HIGH);
    std::atomic<bool> passed = false;
    std::thread waiter([&] {
        L->wait();
        passed = true;
    });
    // Gives the thread time to reach wait(), so that the check below means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed);
    c.finish_task(Priority::HIGH);
    waiter.join();
    EXPECT_TRUE(passed);
}
