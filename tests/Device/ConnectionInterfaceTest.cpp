/*
 * Runs a UsbConnection against two scripted end points, one taking the commands and one playing
 * back packets, time-outs and failures. The tests pin down how packets are put together into one
 * reply, which failures reach the caller, and when stale input is drained. Results are compared as
 * text made by `outcome`, so replies and errors fit in the same tables. The time-out of each read
 * is recorded as well, because it shows which step of the exchange made the read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Device/ConnectionInterface.h"
#include "Device/UsbConnection.h"
#include "Device/scriptedEndPoint.h"
#include "testSupport.h"

namespace quorral {
namespace {

using test::bytesOf;
using test::CapturedLog;
using test::failing;
using test::linkIsFree;
using test::outcome;
using test::packet;
using test::ScriptedEndPoint;
using test::Step;
using test::timedOut;
using test::unplugged;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Records what the exchange hands to write.
class RecordingUsbConnection : public UsbConnection {
public:
    using UsbConnection::UsbConnection;
    // Notes the arguments and then forwards them, so the command still reaches the scripted end
    // point.
    void write(std::string_view command, int timeout, bool add_to_Log) override {
        writeArgs.push_back({timeout, add_to_Log});
        UsbConnection::write(command, timeout, add_to_Log);
    }
    std::vector<std::pair<int, bool>> writeArgs;
};

class ExchangeTest : public ::testing::Test {
protected:
    ExchangeTest()
        : out(std::make_shared<ScriptedEndPoint>()), in(std::make_shared<ScriptedEndPoint>()), link(nullptr, out, in) {
        // Without this the reads made while the link was constructed would be counted among those
        // of the first exchange.
        in->forget();  // the draining at construction
    }

    // Reads of 1000 ms: the draining of clear_queue.
    std::size_t drainReads() const {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (int t : in->readTimeouts()) n += t == UsbConnection::drainTimeout;
        return n;
    }

    // Members are initialised in the order of declaration, so the log exists before the link is
    // made, and so do `out` and `in`, which the link's constructor takes. Keep `link` last.
    CapturedLog log;
    std::shared_ptr<ScriptedEndPoint> out;
    std::shared_ptr<ScriptedEndPoint> in;
    RecordingUsbConnection link;
};

// Differs from both the 1 ms follow-up read and the 1000 ms draining read, so a recorded time-out
// tells the three kinds apart.
constexpr int T = 700;

// `readTimeouts` lists every read of the exchange in order, so it fixes their number as well as
// their time-outs.
struct FramingCase {
    const char* name;
    std::vector<Step> script;
    std::string expected;
    std::vector<int> readTimeouts;
};

TEST_F(ExchangeTest, ReadSingleGathersTheReplyByThePacketRules) {
    const Bytes full = bytesOf(64, 'a');
    const Bytes fullEnd = bytesOf(64, ';');
    // A packet under 64 bytes ends the reply, and a full one not ending in ";" is followed by
    // another read with T. A full one ending in ";" may be the end, so a 1 ms read looks for more:
    // nothing there completes the reply, while bytes are appended and reading goes on with T, even
    // after a single "x". 150 bytes thus take three reads with T, as 22 is short. One empty read
    // is forgiven before any byte has come; a second is an error.
    const std::vector<FramingCase> cases = {
        {"short reply is complete after one read", {packet("#1,N1234;"), packet("#1,late;")}, "reply #1,N1234;", {T}},
        {"short packet ends the reply whatever its last byte", {packet("#1,N12"), packet("34;")}, "reply #1,N12", {T}},
        {"full packet ending in ; then nothing within 1 ms", {packet(fullEnd), packet("")}, "reply " + fullEnd, {T, 1}},
        {"bytes of the 1 ms read are appended and read on with the full time-out",
         {packet(fullEnd), packet("x"), packet("")},
         "reply " + fullEnd + "x",
         {T, 1, T}},
        {"150 bytes as 64, 64 and 22",
         {packet(full), packet(full), packet(bytesOf(22, ';'))},
         "reply " + full + full + bytesOf(22, ';'),
         {T, T, T}},
        {"128 bytes, the second full packet ending in ;",
         {packet(full), packet(fullEnd), packet("")},
         "reply " + full + fullEnd,
         {T, T, 1}},
        {"empty first read, then the reply", {packet(""), packet("#1,N1;")}, "reply #1,N1;", {T, T}},
        {"empty first read, then full packets",
         {packet(""), packet(full), packet("#1;")},
         "reply " + full + "#1;",
         {T, T, T}},
        {"two empty reads before any byte",
         {packet(""), packet(""), packet("#1;")},
         "error no readsingle data",
         {T, T}},
        {"empty read after bytes completes the reply",
         {packet(full), packet(""), packet("#1;")},
         "reply " + full,
         {T, T}},
        {"first read times out: no second read", {timedOut(), packet("#1;")}, "UsbError -7", {T}},
        {"first read finds the instrument gone", {unplugged(), packet("#1;")}, "Disconnected", {T}},
        {"instrument unplugged in the middle of a reply", {packet(full), unplugged()}, "Disconnected", {T, T}},
        {"the 1 ms read fails", {packet(fullEnd), failing(UsbError(-9, "Pipe error"))}, "UsbError -9", {T, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in->forget();
        out->forget();
        link.writeArgs.clear();
        in->script(c.script);

        EXPECT_EQ(outcome([&] { return link.read_single("#1,N?;", true, T); }), c.expected);

        EXPECT_THAT(in->readTimeouts(), ElementsAreArray(c.readTimeouts));
        for (const auto& r : in->reads()) EXPECT_EQ(r.size, 64);
        // The command goes out once, with the exchange's time-out and add_to_Log false.
        EXPECT_THAT(link.writeArgs, ElementsAre(std::pair{T, false}));
        // ASSERT ends the test here if nothing was written, since the next line indexes the first
        // write.
        ASSERT_EQ(out->writes().size(), 1u);
        EXPECT_EQ(out->writes()[0].data, "#1,N?;");
        EXPECT_TRUE(linkIsFree(link));
        link.clear_queue();  // leftovers of the script
    }
}

TEST_F(ExchangeTest, FailingWriteEndsTheExchangeAndFreesTheLink) {
    out->failNextWrite(std::make_exception_ptr(quorral::Disconnected()));
    in->script({packet("#1;")});

    EXPECT_EQ(outcome([&] { return link.read_single("#1;"); }), "Disconnected");
    // The reply is scripted and waiting, so the empty record shows that a failed write stops the
    // exchange before any read.
    EXPECT_TRUE(in->reads().empty());
    EXPECT_TRUE(linkIsFree(link));
}

TEST(ConnectionInterface, PacketSizeMustBePositive) {
    for (int size : {0, -1}) {
        SCOPED_TRACE(size);
        auto out = std::make_shared<ScriptedEndPoint>(size);
        try {
            // Only the out end point has the bad size; the other keeps its default, so one bad
            // size is enough for the constructor to throw.
            UsbConnection link(nullptr, out, std::make_shared<ScriptedEndPoint>());
            FAIL() << "a link was made";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "bufferSize must be positive");
        }
    }
}

TEST_F(ExchangeTest, CheckResponseComparesOnlyHashAndGroup) {
    struct Case {
        std::string_view command, reply;
        bool same;
    };
    // The first two characters decide: "#1" matches "#1,S?;" although the rest differs. A reply
    // shorter than that matches only if the command is equally short, as "#" with "#".
    const Case cases[] = {
        {"#1,N?;", "#1,N12345;", true},
        {"#1,N?;", "#1,S?;", true},
        {"#1,N?;", "#2,M1;", false},
        {"#1,N?;", "1,N12345;", false},
        {"#1,N?;", "", false},
        {"#1,N?;", "#", false},
        {"#", "#", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link.checkResponse(c.command, c.reply), c.same) << c.command << " " << c.reply;
}

// `drainReads` counts the 1000 ms reads expected after the exchange, so 0 means that no draining
// took place.
struct TextCase {
    const char* name;
    std::vector<Step> script;
    std::string expected;
    std::size_t drainReads;
};

TEST_F(ExchangeTest, ReadSingleStrChecksTheReplyAndDrainsOnMismatch) {
    // Draining follows only when a reply did arrive but was refused; failures of the exchange
    // itself pass through untouched. Byte positions count from 0: in the UTF-8 case "#1,N" fills
    // bytes 0 to 3, so the first bad byte is 4. The empty script stands for an instrument that
    // sends nothing, which ends in the error for two empty reads.
    const std::vector<TextCase> cases = {
        {"whole reply with head and final ;", {packet("#1,N1234;")}, "reply #1,N1234;", 0},
        {"reply of another group: drained twice",
         {packet("#2,M1;"), packet("#2,stale;"), packet("#2,stale;")},
         "LinkError reading single | checkResponse failed",
         // first draining: two stale packets and the empty read; second: one empty read
         4},
        {"reply not valid UTF-8: drained once",
         {packet("#1,N\xff\xfe;")},
         "LinkError reading single | reply is not valid UTF-8 at byte 4",
         1},
        {"the exchange's failure passes as it is, nothing drained", {timedOut()}, "UsbError -7", 0},
        {"unplugged mid-reply: Disconnected, nothing drained",
         {packet(bytesOf(64, 'a')), unplugged()},
         "Disconnected",
         0},
        {"no data at all", {}, "error no readsingle data", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in->forget();
        in->script(c.script);

        EXPECT_EQ(outcome([&] { return link.read_singleStr("#1,N?;", true, T); }), c.expected);

        EXPECT_EQ(drainReads(), c.drainReads);
        // Nothing scripted may be left over, so the stale packets of the mismatch case must have
        // been consumed by the draining.
        EXPECT_EQ(in->pending(), 0u);
        EXPECT_TRUE(linkIsFree(link));
    }
}

}  // namespace
}  // namespace quorral
