#include "UserInterface/connectionThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;

namespace {

// Jobs that hold their thread until released.
struct Gate {
    ConnectionThreads::Job job(std::promise<void>& done) {
        return [this, &done] {
            {
                std::unique_lock lock(mutex);
                ++inside;
                peak = std::max(peak, inside);
                changed.notify_all();
                changed.wait(lock, [this] { return open; });
                --inside;
            }
            done.set_value();
        };
    }
    void waitInside(int count) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside == count; })) << inside;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int peak = 0;
    bool open = false;
};

void runOne(ConnectionThreads& threads) {
    std::promise<void> done;
    threads.submit([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace

TEST(ConnectionThreads, RunsJobsAtOnceUpToTheMostAndReusesThreads) {
    Gate gate;
    ConnectionThreads threads(3, 10s);
    threads.start();
    std::vector<std::promise<void>> done(5);
    for (auto& d : done) threads.submit(gate.job(d));
    gate.waitInside(3);
    // Three run at once; the other two wait their turn.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(threads.threadCount(), 3u);
    gate.release();
    for (auto& d : done) EXPECT_EQ(d.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(gate.peak, 3);

    // Jobs one after another need no new threads.
    for (int i = 0; i < 20; ++i) runOne(threads);
    EXPECT_EQ(threads.threadCount(), 3u);
}

TEST(ConnectionThreads, IdleThreadsEndButOneKeepsWaiting) {
    Gate gate;
    ConnectionThreads threads(4, 200ms);
    threads.start();
    std::vector<std::promise<void>> done(3);
    for (auto& d : done) threads.submit(gate.job(d));
    gate.waitInside(3);
    gate.release();
    for (auto& d : done) d.get_future().wait();

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (threads.threadCount() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threads.threadCount(), 1u);
    // However long it idles on.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(threads.threadCount(), 1u);
    runOne(threads);  // the last one still serves

    // A job that holds the last thread does not hold up the next one.
    std::this_thread::sleep_for(500ms);
    Gate held;
    std::promise<void> holding;
    threads.submit(held.job(holding));
    held.waitInside(1);
    runOne(threads);
    held.release();
    holding.get_future().wait();
}

TEST(ConnectionThreads, StopDropsWaitingJobsAndTakesNoMore) {
    Gate gate;
    ConnectionThreads threads(1, 60s);
    threads.start();
    std::promise<void> running;
    threads.submit(gate.job(running));
    gate.waitInside(1);
    std::atomic<int> ran{0};
    threads.submit([&] { ++ran; });
    auto stopped = std::async(std::launch::async, [&] { threads.stop(); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // the running job holds it
    gate.release();
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    threads.submit([&] { ++ran; });
    EXPECT_EQ(threads.threadCount(), 0u);
    EXPECT_EQ(ran, 0);
}

// The last thread stays after its idle lifetime and waits on as the one
// waiting thread: a job handed in while it serves another starts at once on
// a thread of its own (it is neither queued behind the busy one nor lost),
// and two jobs handed in at once both run.
TEST(ConnectionThreads, TheLastThreadWaitsOnAsOneAfterItsIdleLifetime) {
    ConnectionThreads threads(4, 300ms);
    threads.start();
    std::this_thread::sleep_for(450ms);  // past one idle lifetime, not two
    Gate gate;
    std::promise<void> first;
    threads.submit(gate.job(first));
    gate.waitInside(1);
    std::promise<void> second;
    threads.submit([&] { second.set_value(); });
    EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
    gate.release();
    EXPECT_EQ(first.get_future().wait_for(10s), std::future_status::ready);

    std::this_thread::sleep_for(450ms);
    std::atomic<int> ran{0};
    std::vector<std::promise<void>> done(2);
    for (auto& d : done) {
        threads.submit([&ran, &d] {
            ++ran;
            d.set_value();
        });
    }
    for (auto& d : done) EXPECT_EQ(d.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran, 2);
}
