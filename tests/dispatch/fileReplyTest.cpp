/*
 * Exercises the channel that carries a file reply from the producer appending chunks to the
 * carrier sending them. The producer is held back by a window of bytes, the carrier frees room by
 * letting go of chunks, and either side can end the exchange: the carrier by abandoning the reply,
 * the producer by its stop token. Chunk numbers stay stable throughout, so a dropped chunk still
 * takes up its place.
 */
#include "dispatch/Request.h"
#include "dispatch/fileReply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

using namespace quorral;
using namespace std::chrono_literals;

TEST(FileReplyChannel, AnAbandonedReplyLetsGoOfItsChunksAndStopsItsProducers) {
    FileReplyChannel channel;
    channel.append("first");
    channel.append("second");
    const auto stop = channel.stopToken();
    EXPECT_FALSE(stop.stop_requested());

    // Chunks 0 and 1 are there, so the wait for 2 has nothing to return with. The abandon may come
    // before or after the thread starts waiting and must end the wait in both orders.
    std::thread carrier([&] { channel.waitForBytes(2, 60s); });
    channel.abandon();
    carrier.join();  // woken by the abandon, not by its time-out

    EXPECT_TRUE(channel.abandoned());
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_EQ(channel.chunk(0), nullptr);
    channel.append("late");
    EXPECT_EQ(channel.count(), 3u);
    EXPECT_EQ(channel.chunk(2), nullptr);
}

TEST(FileReplyChannel, TheCarrierAbandonsAReplyUnlessItSentItAll) {
    for (const bool sentAll : {true, false}) {
        SCOPED_TRACE(sentAll ? "sent to the end" : "stopped before the end");
        const auto request = Request::create({{"Request", "downloadFile"}});
        request->setResponseFile("F.KVL");
        {
            // The destructor abandons the reply unless sent() was called, so the inner block has
            // to close before the results are checked.
            FileReplySending sending(*request);
            if (sentAll) sending.sent();
        }
        EXPECT_EQ(request->fileAbandoned(), !sentAll);
        EXPECT_EQ(request->fileStopToken().stop_requested(), !sentAll);
    }
}

TEST(FileReplyChannel, AProducerWaitsWhileItsWindowIsFullUntilTheCarrierLetsGo) {
    FileReplyChannel channel(100);
    channel.append(std::string(60, 'a'));
    channel.append(std::string(40, 'b'));  // fills the window exactly
    std::atomic<int> changes{0};
    // Registered after the first two appends, so the single change counted below is the third
    // append.
    channel.onChange([&changes] { ++changes; });
    std::atomic<bool> appended{false};
    std::thread producer([&] {
        channel.append(std::string(30, 'c'));
        appended = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(appended) << "appended beyond the window";
    EXPECT_EQ(channel.heldBytes(), 100u);

    auto first = channel.take(0);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(appended) << "a chunk taken for sending still counts until the carrier lets go of it";
    first.reset();
    // Letting go of the first chunk takes 60 bytes off the 100 held, which makes room for the
    // waiting 30: 40 + 30 = 70.
    producer.join();
    EXPECT_TRUE(appended);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(channel.heldBytes(), 70u);
    EXPECT_EQ(channel.count(), 3u);

    // Once nothing is held, a chunk of any size goes in.
    channel.take(1);
    // The returned chunks are not kept, so each is let go of at once and its bytes leave the
    // window.
    channel.take(2);
    EXPECT_EQ(channel.heldBytes(), 0u);
    channel.append(std::string(500, 'd'));
    EXPECT_EQ(channel.heldBytes(), 500u);
}

TEST(FileReplyChannel, AWaitingProducerIsLetGoByTheAbandonOrItsStop) {
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "its stop" : "the abandon");
        FileReplyChannel channel(10);
        channel.append("0123456789");
        std::stop_source stop;
        std::thread producer([&] { channel.append("late", stop.get_token()); });
        std::this_thread::sleep_for(50ms);
        if (byStop) {
            stop.request_stop();
        } else {
            channel.abandon();
        }
        producer.join();
        // Not sent: dropped, its place counted.
        ASSERT_EQ(channel.count(), 2u);
        EXPECT_EQ(channel.chunk(1), nullptr);
        // A stop ends just the one append, so the 10 bytes already held stay; an abandon drops
        // those too.
        EXPECT_EQ(channel.heldBytes(), byStop ? 10u : 0u);
    }
}
