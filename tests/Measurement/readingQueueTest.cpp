#include "Measurement/readingQueue.h"

#include "Measurement/measurement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;

namespace {

ReadingQueue::Reading reading() { return std::make_shared<const Measurement>(); }

}  // namespace

TEST(ReadingQueue, TakesTheOldestUpToTheMostInOrder) {
    ReadingQueue queue;
    const std::vector<ReadingQueue::Reading> put{reading(), reading(), reading()};
    for (const auto& one : put) queue.put(one);
    queue.put(nullptr);
    EXPECT_EQ(queue.takeAll(2), (std::vector<ReadingQueue::Reading>{put[0], put[1]}));
    // Once closed, what is left is taken without waiting for more.
    queue.close();
    EXPECT_EQ(queue.takeAll(2, 1h), (std::vector<ReadingQueue::Reading>{put[2]}));
    EXPECT_EQ(queue.size(), 0u);
}

// A consumer gathering readings takes together what arrives while it waits,
// and close() ends its wait at once; later readings are dropped.
TEST(ReadingQueue, GatheringTakesWhatArrivesMeanwhileUntilClosed) {
    ReadingQueue queue;
    const std::vector<ReadingQueue::Reading> put{reading(), reading(), reading()};
    auto taken = std::async(std::launch::async, [&] { return queue.takeAll(512, 1h); });
    for (const auto& one : put) queue.put(one);
    queue.close();
    queue.put(reading());
    EXPECT_EQ(taken.get(), put);
    EXPECT_TRUE(queue.takeAll(512, 1h).empty());
}

// Readings beyond the most one take holds stay for the next take, which
// does not wait for more.
TEST(ReadingQueue, AFullTakeDoesNotWaitForMore) {
    ReadingQueue queue;
    const std::vector<ReadingQueue::Reading> put{reading(), reading(), reading()};
    for (const auto& one : put) queue.put(one);
    EXPECT_EQ(queue.takeAll(3, 1h), put);
}

// A wake-up ends a wait with what is queued, even nothing: at once, or, as
// a reading's arrival, after the gathering; close() ends that too.
TEST(ReadingQueue, AWakeUpEndsTheWaitWithWhatIsQueued) {
    ReadingQueue queue;
    queue.wake(false);
    EXPECT_TRUE(queue.takeAll(512, 1h).empty());
    const auto one = reading();
    queue.put(one);
    queue.wake(false);
    EXPECT_EQ(queue.takeAll(512, 1h), std::vector<ReadingQueue::Reading>{one});

    auto taken = std::async(std::launch::async, [&] { return queue.takeAll(512, 1h); });
    queue.wake(true);
    queue.put(one);
    queue.close();
    EXPECT_EQ(taken.get(), std::vector<ReadingQueue::Reading>{one});
    EXPECT_TRUE(queue.drained());
}
