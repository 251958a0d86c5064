/*
 * Tests the wording of the heap figures, the background thread that trims and reports them each
 * period, and the bound on the number of malloc arenas. The thread test shares its lists with the
 * report callback under a mutex and reads them freely once the upkeep object is gone. The arena
 * test counts what glibc itself reports.
 */
#include "common/allocatorUpkeep.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;

TEST(AllocatorUpkeep, FiguresReadAsTheLogShowsThem) {
    HeapFigures figures;
    // 400 KiB are 400 / 1024 = 0.39 MiB, so the text shows 812.4; the 35400 microseconds below
    // show as 35 ms.
    figures.inUseBytes = 812 * 1024 * 1024 + 400 * 1024;
    figures.freeBytes = 40 * 1024 * 1024;
    figures.residentBytes = 900 * 1024 * 1024;
    figures.releasedBytes = 12 * 1024 * 1024;
    figures.trimTime = 35400us;
    EXPECT_EQ(heapFiguresText(figures),
              "heap: in use 812.4 MiB, free 40.0 MiB, resident 900.0 MiB; the trim gave back 12.0 MiB in 35 ms");
    EXPECT_GT(residentBytes(), 0u);
    EXPECT_GT(heapFigures().residentBytes, 0u);
}

TEST(AllocatorUpkeep, TrimsAndReportsEachPeriodOnItsThreadAndStopsAtOnce) {
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<std::string> threads;
    std::vector<HeapFigures> reports;
    {
        const AllocatorUpkeep upkeep(
            [&](const HeapFigures& figures) {
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                std::lock_guard lock(mutex);
                threads.emplace_back(name);
                reports.push_back(figures);
                reported.notify_all();
                // Thrown after the report is stored and announced; a third report then proves that
                // the thread outlived the exception.
                if (reports.size() == 2) throw std::runtime_error("a report that fails stops nothing");
            },
            10ms);
        // Declared after upkeep and so destroyed before it: the mutex is free again when upkeep
        // stops its thread, which may be waiting for it in the callback.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(reported.wait_for(lock, 30s, [&] { return reports.size() >= 3; }));
    }
    EXPECT_EQ(threads.front(), "heap-upkeep");
    EXPECT_GT(reports.front().residentBytes, 0u);

    // A long period ends with the owner, not with the period.
    const auto started = std::chrono::steady_clock::now();
    { const AllocatorUpkeep idle(nullptr, std::chrono::hours(1)); }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(AllocatorUpkeep, ManyThreadsShareTheBoundedArenas) {
    // Threads that allocate at the same time, each holding its blocks until
    // all have allocated: without the bound most would get an arena of their own.
    constexpr int count = 48;
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&ready] {
            std::vector<void*> blocks;
            for (int j = 0; j < 64; ++j) blocks.push_back(std::malloc(512));
            // Each thread counts itself in and spins until all 48 have done so, which keeps them
            // alive together.
            ++ready;
            while (ready < count) std::this_thread::yield();
            for (void* block : blocks) std::free(block);
        });
    }
    for (auto& thread : threads) thread.join();
    char* text = nullptr;
    std::size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    ASSERT_NE(out, nullptr);
    malloc_info(0, out);
    // The buffer and its length are valid only after the stream is closed or flushed, and the
    // caller must free the buffer.
    std::fclose(out);
    const std::string xml(text, length);
    std::free(text);
    int arenas = 0;
    for (auto at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++arenas;
    // Shows that the search text matched at all; zero hits would otherwise pass the upper bound.
    EXPECT_GE(arenas, 1);
    EXPECT_LE(arenas, allocatorArenaLimit);
}
#endif
