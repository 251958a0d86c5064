/*
 * Checks that WorkerThreads runs named jobs on threads of their own, hands each a stop token and
 * joins them in stop. The jobs report back through atomics, promises and weak pointers, since the
 * test can't see the threads themselves.
 */
#include "common/workerThreads.h"

#include "common/stoppableSleep.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace quorral;
using namespace std::chrono_literals;

namespace {

// Linux limits a thread name to 15 characters and the closing null, so "download 12345" with its
// 14 fits uncut.
std::string ownThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Polls, because a job's end sends the test no signal; the deadline turns a hang into a failure.
bool eventually(const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

TEST(WorkerThreads, StopCutsEveryWaitShortAndJoinsBeforeItReturns) {
    std::atomic<int> stopped{0};
    std::promise<std::string> named;
    const auto begun = std::chrono::steady_clock::now();
    {
        WorkerThreads workers;
        ASSERT_TRUE(workers.start("download 12345", [&](std::stop_token stop) {
            named.set_value(ownThreadName());
            // sleepUnlessStopped returns false when the stop token ends the wait, so stopped
            // counts only jobs that were cut short, not ones that slept five minutes.
            if (!sleepUnlessStopped(stop, std::chrono::minutes(5))) ++stopped;
        }));
        ASSERT_TRUE(workers.start("zip 12345", [&](std::stop_token stop) {
            if (!sleepUnlessStopped(stop, std::chrono::minutes(5))) ++stopped;
        }));
        EXPECT_EQ(named.get_future().get(), "download 12345");
        EXPECT_EQ(workers.running(), 2u);
        workers.stop();
        // Both jobs are past their ends once stop returns.
        EXPECT_EQ(stopped.load(), 2);
        EXPECT_EQ(workers.running(), 0u);

        // A stopped set runs nothing more.
        bool ran = false;
        EXPECT_FALSE(workers.start("late", [&](std::stop_token) { ran = true; }));
        workers.stop();
        EXPECT_FALSE(ran);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
}

TEST(WorkerThreads, WhatAFinishedJobHeldIsReleasedAndItsThreadJoinedAtTheNextStart) {
    WorkerThreads workers;
    // The move leaves the job's closure as sole owner, so watch expires only once that closure is
    // destroyed.
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    ASSERT_TRUE(workers.start("first", [held = std::move(held)](std::stop_token) {}));
    // Released on the job's thread, before the job counts as finished.
    ASSERT_TRUE(eventually([&] { return workers.running() == 0; }));
    EXPECT_TRUE(watch.expired());

    // A failing job is logged and counts as finished all the same.
    ASSERT_TRUE(workers.start("failing", [](std::stop_token) { throw std::runtime_error("no instrument"); }));
    ASSERT_TRUE(eventually([&] { return workers.running() == 0; }));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(workers.start("short", [](std::stop_token) {}));
    ASSERT_TRUE(eventually([&] { return workers.running() == 0; }));
}
