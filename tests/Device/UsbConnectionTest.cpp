/*
 * Runs UsbConnection between two scripted endpoints and checks how it cuts commands, reads
 * packets, guards the link between threads and empties the input queue. Constructing a link
 * already reads from the in endpoint until nothing is left, so most tests script their packets
 * after makeLink(), which also clears the record of those first reads. Writes and reads need
 * begin_transaction() first and end_transaction() after, while read_single(), read_singleStr() and
 * clear_queue() are called on a free link.
 */
#include "Device/UsbConnection.h"

#include "Device/scriptedEndPoint.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorral {
namespace {

using test::bytesOf;
using test::CapturedLog;
using test::failing;
using test::linkIsFree;
using test::outcome;
using test::packet;
using test::ScriptedEndPoint;
using test::timedOut;
using test::unplugged;
using ::testing::ElementsAre;
using ::testing::Each;

class UsbConnectionTest : public ::testing::Test {
protected:
    // Replaces `out` on each call, so out->writes() covers the newest link only, while `in` is
    // shared by the links of a test. Without forget() the draining done by the constructor would
    // count in in->reads().
    std::unique_ptr<UsbConnection> makeLink(std::optional<int> outBufferSize = std::nullopt) {
        out = std::make_shared<ScriptedEndPoint>(outBufferSize);
        auto link = std::make_unique<UsbConnection>(dev, out, in);
        in->forget();
        return link;
    }

    CapturedLog log;
    UsbDevicePtr dev = std::make_shared<UsbDeviceRef>(UsbDeviceRef{7, nullptr});
    std::shared_ptr<ScriptedEndPoint> out;
    std::shared_ptr<ScriptedEndPoint> in = std::make_shared<ScriptedEndPoint>();
};

TEST_F(UsbConnectionTest, KeepsDeviceAndTakesItsSizesFromTheOutEndpoint) {
    auto link = makeLink();
    EXPECT_EQ(link->dev(), dev);
    EXPECT_EQ(link->defaultTimeout(), 4000);
    EXPECT_EQ(link->get_ep_buffer_size(), 64);
    EXPECT_EQ(link->bufferSize(), 64);

    // An out endpoint that states a size sets bufferSize(); one that states none, as above, leaves
    // it at 64.
    auto large = makeLink(33554432);
    EXPECT_EQ(large->bufferSize(), 33554432);
}

TEST_F(UsbConnectionTest, WritesTheCommandInPiecesOfTheBufferSize) {
    struct Case {
        std::optional<int> outBufferSize;
        std::size_t commandLength;
        std::vector<std::size_t> pieces;
    };
    // 150 bytes at 64 per piece give 64 + 64 + 22. An exact multiple adds no empty piece, and an
    // empty command writes nothing at all.
    const Case cases[] = {
        {std::nullopt, 150, {64, 64, 22}},
        {std::nullopt, 64, {64}},
        {std::nullopt, 0, {}},
        {33554432, 150, {150}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLength);
        auto link = makeLink(c.outBufferSize);
        std::string command;
        // The digits repeat every 10 bytes, which does not divide 64: the second piece starts with
        // '4', not '0', so swapped pieces would show in the joined text.
        for (std::size_t i = 0; i < c.commandLength; ++i) command += static_cast<char>('0' + i % 10);

        link->begin_transaction();
        link->write(command, 9000);
        link->end_transaction();

        std::vector<std::size_t> sizes;
        std::string sent;
        for (const auto& w : out->writes()) {
            sizes.push_back(w.data.size());
            sent += w.data;
        }
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(sent, command);
    }
}

// The large size belongs to the out endpoint; reads must still ask for 64 bytes.
TEST_F(UsbConnectionTest, ReadAsksForOnePacketOf64Bytes) {
    auto link = makeLink(33554432);
    in->script({packet("#1,N1;")});

    link->begin_transaction();
    EXPECT_EQ(link->read(250), "#1,N1;");
    link->end_transaction();

    ASSERT_EQ(in->reads().size(), 1u);
    EXPECT_EQ(in->reads()[0].size, 64);
    EXPECT_EQ(in->reads()[0].timeout, 250);
}

TEST_F(UsbConnectionTest, WriteAndReadRefusedToAThreadThatDoesNotHoldTheLink) {
    auto link = makeLink();
    in->script({packet("#1;")});
    struct Case {
        const char* text;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"write without begin_transaction", [&] { link->write("#1;", 1000); }},
        {"read without begin_transaction", [&] { (void)link->read(1000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // On a free link.
        EXPECT_EQ(outcome([&] { c.call(); return std::string(); }), std::string("error ") + c.text);
        // While another thread holds it.
        link->begin_transaction();
        std::string fromOtherThread;
        // outcome() runs inside the thread because an exception leaving a thread function would
        // end the whole program. join() comes before the string is read, so the two threads do not
        // race on it.
        std::thread([&] { fromOtherThread = outcome([&] { c.call(); return std::string(); }); }).join();
        link->end_transaction();
        EXPECT_EQ(fromOtherThread, std::string("error ") + c.text);

        int errorLines = 0;
        for (const auto& line : log.lines()) errorLines += line == std::string("ERROR - ") + c.text;
        // One line from the free link and one from the other thread. The log keeps growing over
        // the cases, but each case counts only its own text.
        EXPECT_EQ(errorLines, 2);
    }
    EXPECT_TRUE(out->writes().empty());
    EXPECT_TRUE(in->reads().empty());
    // The scripted packet is still queued, so the refused reads never reached the endpoint.
    EXPECT_EQ(in->pending(), 1u);
}

TEST_F(UsbConnectionTest, SecondThreadWaitsForTheExchangeOfTheFirst) {
    auto link = makeLink();
    link->begin_transaction();
    std::atomic<bool> entered{false};
    std::thread second([&] {
        link->begin_transaction();
        entered = true;
        link->end_transaction();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A second thread that starts late also leaves this false, so a slow machine cannot make the
    // check fail. It must not be an ASSERT: returning here would destroy a joinable std::thread,
    // which terminates the program.
    EXPECT_FALSE(entered);
    // Has to come before join(), otherwise both threads would wait for each other.
    link->end_transaction();
    second.join();
    EXPECT_TRUE(entered);
}

TEST_F(UsbConnectionTest, TakingTheLinkTwiceInOneThreadIsRefused) {
    auto link = makeLink();
    link->begin_transaction();
    EXPECT_THROW(link->begin_transaction(), std::logic_error);
    // The refused second begin_transaction() leaves the first hold in place, so one
    // end_transaction() gives the link back and the next one has nothing to end.
    link->end_transaction();
    EXPECT_THROW(link->end_transaction(), std::logic_error);
    EXPECT_TRUE(linkIsFree(*link));
}

TEST_F(UsbConnectionTest, EndTransactionHoldsTheLinkAtLeast4Ms) {
    auto link = makeLink();
    link->begin_transaction();
    const auto start = std::chrono::steady_clock::now();
    link->end_transaction();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4));
}

TEST_F(UsbConnectionTest, DrainingReadsWith1000MsUntilEmptyOrFailed) {
    struct Case {
        const char* name;
        std::vector<test::Step> script;
        std::size_t reads;
        std::size_t left;
    };
    // `reads` includes the read that ends the draining. In the second case three packets and the
    // empty one make 4 reads, and "#1,after;" is the 1 step left.
    const std::vector<Case> cases = {
        {"idle device", {}, 1, 0},
        {"queued packets, then nothing",
         {packet("#1,a;"), packet(bytesOf(64, 'x')), packet("#1;"), packet(""), packet("#1,after;")},
         4,
         1},
        {"device keeps sending until it is unplugged",
         {packet("#1;"), packet("#1;"), packet("#1;"), unplugged(), packet("#1,after;")},
         4,
         1},
        {"a time-out ends the draining", {packet("#1;"), timedOut(), packet("#1,after;")}, 2, 1},
        {"any other failure ends it too", {failing(std::runtime_error("odd")), packet("#1,after;")}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At construction: the link is made only after the draining ended.
        in = std::make_shared<ScriptedEndPoint>();
        // Scripted before the link exists, because the constructor does the draining. A failure
        // step must end it without leaving the constructor as an exception.
        in->script(c.script);
        UsbConnection link(dev, std::make_shared<ScriptedEndPoint>(), in);
        EXPECT_EQ(in->reads().size(), c.reads);
        EXPECT_EQ(in->pending(), c.left);
        EXPECT_THAT(in->readTimeouts(), Each(1000));

        // And on request, with the link free afterwards.
        in->forget();
        // The first run can leave "#1,after;" queued, which would be served ahead of the new
        // script and change the counts.
        in->dropScript();
        in->script(c.script);
        link.clear_queue();
        EXPECT_EQ(in->reads().size(), c.reads);
        EXPECT_EQ(in->pending(), c.left);
        EXPECT_TRUE(linkIsFree(link));
    }
}

TEST_F(UsbConnectionTest, UnplugMidReplyReachesTheCallerAndFreesTheLink) {
    auto link = makeLink();
    // The first packet is a full 64 bytes without ";", so the exchange reads on and meets the
    // unplug.
    in->script({packet(bytesOf(64, 'a')), unplugged()});

    EXPECT_EQ(outcome([&] { return link->read_singleStr("#1,N?;"); }), "Disconnected");
    EXPECT_TRUE(linkIsFree(*link));

    // The next exchange runs normally.
    in->script({packet("#1,N42;")});
    EXPECT_EQ(link->read_singleStr("#1,N?;"), "#1,N42;");
}

TEST_F(UsbConnectionTest, ExchangesOnTheBareLinkWriteNoTrafficLines) {
    auto link = makeLink();
    // Both replies are queued at once, so the first exchange must stop after its own packet or the
    // second would lose its reply.
    in->script({packet("#1,N42;"), packet("#2,M;")});
    EXPECT_EQ(link->read_singleStr("#1,N?;"), "#1,N42;");
    EXPECT_EQ(link->read_single("#2,M?;"), "#2,M;");
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quorral
