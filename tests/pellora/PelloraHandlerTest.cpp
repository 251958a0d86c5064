/*
 * Runs request texts through PelloraHandler and checks both of its ends: the commands that reach a
 * scripted instrument link, and the replies that go out on a fake cloud stream. A test scripts the
 * instrument's replies first, then calls handleRequest and compares the pieces sent, the commands
 * on the link and the returned text. The stream looks at the link on each receive and send, and
 * the fixture fails the test at tear-down if the link was held at such a moment.
 */
#include "pellora/PelloraHandler.h"

#include "Device/CommandSetFixture.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <deque>

using namespace quorral;
using namespace quorral::test;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The cloud's side of the stream: the payload pieces it will deliver, the
// replies it got, and whether the instrument's link was held at any moment
// the handler waited on the network.
class FakeStream : public CloudStream {
public:
    explicit FakeStream(const ScriptedLink& link) : link_(link) {}

    // A piece longer than a read asks for stays at the front with its remainder; an empty queue
    // makes the next read time out.
    std::deque<std::string> incoming;
    std::vector<std::string> sent;
    // The default -1 matches no count of sent pieces, so nothing fails unless a test sets it.
    int failSendNumber = -1;  // the send (counted from 0) that fails
    // Sticky: once set it stays set, so one check at the end of a test covers its whole run.
    bool linkHeldOnNetwork = false;

    std::string receive(std::size_t maxBytes) override {
        linkHeldOnNetwork |= link_.held();
        if (incoming.empty()) throw boost::system::system_error(boost::asio::error::timed_out);
        std::string piece = incoming.front().substr(0, maxBytes);
        incoming.front().erase(0, piece.size());
        if (incoming.front().empty()) incoming.pop_front();
        return piece;
    }
    void send(std::string_view bytes) override {
        linkHeldOnNetwork |= link_.held();
        if (static_cast<int>(sent.size()) == failSendNumber) {
            // A failed send is not added to sent, so the count stays the same; without this reset
            // the next send would fail as well.
            failSendNumber = -2;
            throw boost::system::system_error(boost::asio::error::connection_reset);
        }
        sent.emplace_back(bytes);
    }

private:
    // Held by reference, so the link must outlive the stream.
    const ScriptedLink& link_;
};

class PelloraHandlerTest : public CommandSetTest {
protected:
    PelloraHandlerTest() {
        std::shared_ptr<connectionHelper> helper = make();
        handler = std::make_unique<PelloraHandler>(
            helper, AnswerContext{"12345", "742", "Tq7-fixture!value_25chars", "", "linux", "2.1.0"});
    }
    // The check sits here so that it applies to each test of this fixture without being repeated.
    void TearDown() override {
        CommandSetTest::TearDown();
        EXPECT_FALSE(stream.linkHeldOnNetwork) << "the link was held while the stream was used";
    }

    std::unique_ptr<PelloraHandler> handler;
    FakeStream stream{*link};
};

}  // namespace

// The text before the first "#" becomes the frame of the first reply: "AB12;" gives ">B1", "X;"
// gives a bare ">", and a request that starts with "#" gets no frame. The returned text joins the
// pieces that were sent one by one.
TEST_F(PelloraHandlerTest, FramesTheFirstReplyAndSendsEachReplyByItself) {
    link->reply("#1,N?;", "#1,N12345;").reply("#7,SN,0;", "#7,SN,?;");
    const auto all = handler->handleRequest("AB12;#1,N?;#7,SN,0;", &stream);
    EXPECT_THAT(stream.sent, ElementsAre(">B1#1,N12345;", "#7,SN,quorral_linux,0,2.1.0,0;"));
    EXPECT_EQ(all, ">B1#1,N12345;#7,SN,quorral_linux,0,2.1.0,0;");
    EXPECT_EQ(link->of("exchange")[0].timeout, 15000);

    // The same handler serves two more requests, which shows that no frame is carried over from
    // the request before.
    stream.sent.clear();
    handler->handleRequest("#1,N?;", &stream);
    handler->handleRequest("X;#1,N?;", &stream);
    EXPECT_THAT(stream.sent, ElementsAre("#1,N12345;", ">#1,N12345;"));
}

TEST_F(PelloraHandlerTest, TheSetupGoesInTheBinaryFormWithItsLength) {
    const std::string image = "\x01\x02\x03\x04\x05\x06"s;
    // The s suffix keeps the zero bytes, which would end a plain literal. The four bytes after
    // "#4,4;" are the image's length, 6, lowest byte first.
    const std::string head = "#4,4;\x06\x00\x00\x00"s;
    // The handler asks for the size with "#4,4,?;" before it fetches the setup itself, so both
    // exchanges are scripted.
    link->packets("#4,4,?;", {"#4,4,6;"}).packets("#4,4;", {head + image});
    handler->handleRequest("AB12#4,4;", &stream);
    ASSERT_EQ(stream.sent.size(), 1u);
    // The length counts head and image: 5 + 4 + 6 = 15, or 0x0f, again lowest byte first. The
    // frame opens with "<" here instead of ">".
    EXPECT_EQ(stream.sent[0], "<B1\x0f\x00\x00\x00"s + head + image);
}

TEST_F(PelloraHandlerTest, StartAndStopAreWrittenWithoutAReplyAndFrameNothing) {
    link->reply("#1,N?;", "#1,N12345;");
    // The frame belongs to the first command. "#1,S1;" has no reply to carry it, so the later
    // "#1,N12345;" goes out bare.
    handler->handleRequest("AB12#1,S1;#1,N?;#1,S0;", &stream);
    EXPECT_THAT(stream.sent, ElementsAre("#1,N12345;"));
    EXPECT_THAT(link->sent(), ElementsAre("#1,S1;", "#1,N?;", "#1,S0;"));
    // Each write has a begin and an end of its own, while the query between them is a plain
    // exchange.
    EXPECT_THAT(link->kinds(), ElementsAre("begin", "write", "end", "exchange", "begin", "write", "end"));
    EXPECT_EQ(link->of("write")[0].timeout, 4000);
}

TEST_F(PelloraHandlerTest, APayloadIsReadWholeAndAppendedToItsCommand) {
    link->reply("#9,6,1,5;<a/>x", "#9,6;");
    // The last field announces 5 bytes and the pieces bring 3 and 2, so the handler has to read
    // twice before it can send the command.
    stream.incoming = {"<a/", ">x"};
    handler->handleRequest("#9,6,1,5;", &stream);
    EXPECT_THAT(link->sent(), ElementsAre("#9,6,1,5;<a/>x"));
    EXPECT_THAT(stream.sent, ElementsAre("#9,6;"));
}

TEST_F(PelloraHandlerTest, ABadOrTooLargeAnnouncementFailsTheRequestBeforeAnythingIsRead) {
    // Stays in the queue through all three calls, which proves that the stream was not read.
    stream.incoming = {"abc"};
    EXPECT_THROW(handler->handleRequest("#9,6,abc;", &stream), std::invalid_argument);
    // 1048577 is one byte more than 1024 * 1024.
    EXPECT_THROW(handler->handleRequest("#9,6,1,1048577;", &stream), std::length_error);
    // A payload can't be fetched without a stream, so a null one is refused here, although plain
    // commands accept it.
    EXPECT_THROW(handler->handleRequest("#9,6,1,3;", nullptr), std::logic_error);
    EXPECT_THAT(stream.incoming, ElementsAre("abc"));
    EXPECT_THAT(link->sent(), IsEmpty());
}

TEST_F(PelloraHandlerTest, APayloadThatIsNotUtf8OrCutShortFails) {
    // Both announced bytes arrive, but 0xff occurs nowhere in valid UTF-8.
    stream.incoming = {"\xff\xfe"};
    EXPECT_THROW(handler->handleRequest("#9,6,1,2;", &stream), std::runtime_error);
    // A time-out while the payload is read reaches the data loop as one.
    stream.incoming = {"ab"};
    // Caught by hand because the error code matters too, not just the type. Two of five bytes
    // arrive, then the empty queue times out.
    try {
        handler->handleRequest("#9,6,1,5;", &stream);
        FAIL() << "no failure";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::timed_out);
    }
    EXPECT_THAT(link->sent(), IsEmpty());
}

TEST_F(PelloraHandlerTest, AnInstrumentFailureEndsTheRequestAfterTheEarlierRepliesWereSent) {
    link->reply("#1,N?;", "#1,N12345;").reply("#1,W?;", disconnectedFailure());
    // Replies go out as they come, so the first has left before "#1,W?;" fails; "#7,SN,0;" is then
    // not run.
    EXPECT_THROW(handler->handleRequest("AB12;#1,N?;#1,W?;#7,SN,0;", &stream), Disconnected);
    EXPECT_THAT(stream.sent, ElementsAre(">B1#1,N12345;"));
    EXPECT_THAT(link->sent(), ElementsAre("#1,N?;", "#1,W?;"));

    link->reply("#1,D?;", linkFailure("no readsingle data"));
    EXPECT_THROW(handler->handleRequest("#1,D?;", &stream), LinkError);
    // A reply of one byte is too short to be checked and fails as an invalid argument, not as a
    // link failure.
    link->reply("#1,M?;", ";");
    EXPECT_THROW(handler->handleRequest("#1,M?;", &stream), std::invalid_argument);
}

TEST_F(PelloraHandlerTest, AFailedSendDropsTheRestOfTheRequest) {
    link->reply("#1,N?;", "#1,N12345;").reply("#1,W?;", "#1,W1.0;");
    // Send 0 succeeds and send 1 fails, after "#1,W?;" has already run on the instrument.
    stream.failSendNumber = 1;
    // The failure isn't thrown on: the result is empty, even though one reply was sent, and
    // "#1,D?;" is not run.
    EXPECT_EQ(handler->handleRequest("#1,N?;#1,W?;#1,D?;", &stream), "");
    EXPECT_THAT(stream.sent, ElementsAre("#1,N12345;"));
    EXPECT_THAT(link->sent(), ElementsAre("#1,N?;", "#1,W?;"));
    EXPECT_TRUE(log.contains("ERROR - Socket error while sending response: Connection reset by peer"));
}

TEST_F(PelloraHandlerTest, WithoutAStreamTheRepliesAreOnlyReturned) {
    link->reply("#7,GP;", "#7,GP,?;");
    EXPECT_EQ(handler->handleRequest("#7,GP;", nullptr), "#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;");
}

TEST_F(PelloraHandlerTest, OnceStoppedNoFurtherCommandOfTheRequestRuns) {
    // A flood of stops and starts: each command is an exchange of its own,
    // and the stop is asked for before each.
    link->reply("#1,N?;", "#1,N12345;");
    std::string flood = "AB12;#1,N?;";
    // Adds 200 commands to the one query, far more than may run.
    for (int i = 0; i < 100; ++i) flood += "#1,S0;#1,S1;";
    std::size_t asked = 0;
    // Says no to the first five questions and yes to the sixth, so exactly five commands run: the
    // query and four stops or starts.
    const auto stopAfterFive = [&] { return ++asked > 5; };
    EXPECT_EQ(handler->handleRequest(flood, &stream, stopAfterFive), ">B1#1,N12345;");
    EXPECT_THAT(link->sent(), ElementsAre("#1,N?;", "#1,S0;", "#1,S1;", "#1,S0;", "#1,S1;"));
    EXPECT_THAT(stream.sent, ElementsAre(">B1#1,N12345;"));
    EXPECT_EQ(link->of("begin").size(), 4u);  // one transaction per stop or start
}
