#include "dispatch/Request.h"
#include "dispatch/fileReply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quorral;
using namespace std::chrono_literals;

TEST(FileReplyChannel, AnAbandonedReplyLetsGoOfItsChunksAndStopsItsProducers) {
    FileReplyChannel channel;
    channel.append("first");
    channel.append("second");
    const auto stop = channel.stopToken();
    EXPECT_FALSE(stop.stop_requested());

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
            FileReplySending sending(*request);
            if (sentAll) sending.sent();
        }
        EXPECT_EQ(request->fileAbandoned(), !sentAll);
        EXPECT_EQ(request->fileStopToken().stop_requested(), !sentAll);
    }
}
