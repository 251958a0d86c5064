#include "common/fifoMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;

namespace {

// Waits (without a deadline of its own: the test's time-out catches a hang)
// until `count` threads wait for the lock.
void waitForWaiters(const FifoMutex& mutex, std::size_t count) {
    while (mutex.waiting() < count) std::this_thread::sleep_for(1ms);
}

TEST(FifoMutexTest, WaitingThreadsGetTheLockInTheOrderTheyAskedAndAHolderThatAsksAgainQueuesBehindThem) {
    FifoMutex mutex;
    std::vector<int> order;  // written under the lock
    mutex.lock();
    std::vector<std::jthread> threads;
    for (int id = 1; id <= 3; ++id) {
        threads.emplace_back([&, id] {
            std::lock_guard guard(mutex);
            order.push_back(id);
        });
        waitForWaiters(mutex, static_cast<std::size_t>(id));
    }
    // Giving the lock back and taking it at once: the three go first.
    mutex.unlock();
    mutex.lock();
    order.push_back(0);
    mutex.unlock();
    threads.clear();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(mutex.waiting(), 0u);
}

}  // namespace
