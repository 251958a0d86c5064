/*
 * Tests how MirroringThreads replaces and ends the threads it owns. The same instrument is handed
 * in three times, and the threads note their start and end in a shared list whose order shows that
 * a successor waits for its predecessor. An old-file check then runs beside the last of them, and
 * leaving the block must end both quickly.
 */
#include "autoFileDownload/mirroringThreads.h"

#include "common/stoppableSleep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;

TEST(MirroringThreads, AnInstrumentHandedInAgainGetsOneThreadThatStartsWhenTheOldOneHasStopped) {
    std::mutex mutex;
    std::vector<std::string> events;
    const auto note = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    const auto started = [&](int generation) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            {
                // Locked in a block of its own, so the mutex is free during the sleep below and
                // the threads can add their events.
                std::lock_guard lock(mutex);
                if (std::find(events.begin(), events.end(), "start " + std::to_string(generation)) != events.end()) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    {
        MirroringThreads threads;
        for (int generation = 1; generation <= 3; ++generation) {
            // generation is captured by value, since the loop variable moves on while the thread
            // still needs its number for the end note.
            threads.startMirroring("742", [&, generation](std::stop_token stop) {
                note("start " + std::to_string(generation));
                // A pass pause of an hour, cut short by the stop.
                sleepUnlessStopped(stop, std::chrono::hours(1));
                note("end " + std::to_string(generation));
            });
            // Wait for the start before handing in the next one, or a thread could be told to stop
            // before it had noted anything.
            EXPECT_TRUE(started(generation));
        }
        EXPECT_TRUE(threads.startOldFileCheck("742", [](std::stop_token stop) { sleepUnlessStopped(stop, 1h); }));
        EXPECT_FALSE(threads.startOldFileCheck("742", [](std::stop_token) { ADD_FAILURE() << "a second check"; }));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (threads.running() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        // The two are the third mirroring thread and the one accepted check.
        EXPECT_EQ(threads.running(), 2u);
    }
    // The sleeps last an hour, so getting here within 10 seconds shows that the stops cut them
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Each began once the one before had ended; the last ran until its owner went.
    EXPECT_EQ(events, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}));
}
