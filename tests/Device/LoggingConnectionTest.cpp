/*
 * Checks the log lines LoggingConnection writes around the calls it passes to a wrapped link, and
 * that results and failures come through unchanged. The fixture puts it over a real UsbConnection
 * with two scripted endpoints: a test scripts packets or failures on `in`, calls `logging` and
 * compares the captured log as a whole. Which lines appear depends on the link's own switch, on
 * the logger's "readWrite" category and on the kind of line, since errors and warnings pass both.
 * Bare reads and writes need an open transaction, whereas read_single() is called without one.
 */
#include "Device/LoggingConnection.h"

#include "Device/UsbConnection.h"
#include "Device/scriptedEndPoint.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorral {
namespace {

using test::bytesOf;
using test::CapturedLog;
using test::outcome;
using test::packet;
using test::ScriptedEndPoint;
using test::unplugged;
using ::testing::ElementsAre;

class LoggingConnectionTest : public ::testing::Test {
protected:
    // Runs after all members are built, and so clears `in` only once the UsbConnection over it
    // exists.
    LoggingConnectionTest() { in->forget(); }

    // read() needs an open transaction, and this closes it on both ways out. Were it left open
    // after a failure, the next call on the link would start inside a stale transaction.
    Bytes readOne(int timeout = 1000) {
        logging.begin_transaction();
        try {
            Bytes b = logging.read(timeout);
            logging.end_transaction();
            return b;
        } catch (...) {
            logging.end_transaction();
            throw;
        }
    }

    // Members are built in this order and each uses those above it: the endpoints go into `usb`,
    // and `usb` and the switch into `logging`. The log comes first, so it captures from the start
    // and outlives the links.
    CapturedLog log;
    UsbDevicePtr dev = std::make_shared<UsbDeviceRef>(UsbDeviceRef{5, nullptr});
    std::shared_ptr<ScriptedEndPoint> out = std::make_shared<ScriptedEndPoint>();
    std::shared_ptr<ScriptedEndPoint> in = std::make_shared<ScriptedEndPoint>();
    std::shared_ptr<UsbConnection> usb = std::make_shared<UsbConnection>(dev, out, in);
    LogEnablerPtr logSwitch = std::make_shared<LogEnabler>();
    LoggingConnection logging{usb, "12345", "742", logSwitch};
};

TEST(PrintableBytes, QuotesAndEscapesWhatIsNotPrintableAscii) {
    struct Case {
        std::string_view bytes, shown;
    };
    // The control bytes need an explicit length of 5, because their leading zero byte would
    // otherwise end the text at once. The quote and the backslash are escaped too, which keeps the
    // shown form unambiguous.
    const Case cases[] = {
        {"#1,N?;", R"("#1,N?;")"},
        {"", R"("")"},
        {"a\r\n\tb", R"("a\r\n\tb")"},
        {std::string_view("\x00\x1f\x7f\x80\xff", 5), R"("\x00\x1f\x7f\x80\xff")"},
        {R"(say "x" \ y)", R"("say \"x\" \\ y")"},
    };
    for (const auto& c : cases) EXPECT_EQ(printableBytes(c.bytes), c.shown);
}

TEST_F(LoggingConnectionTest, ReadsTheWrappedLinksValues) {
    EXPECT_EQ(logging.defaultTimeout(), 4000);
    EXPECT_EQ(logging.bufferSize(), 64);
    EXPECT_EQ(logging.dev(), dev);
    EXPECT_EQ(logging.dev()->address, 5);
}

TEST_F(LoggingConnectionTest, TrafficLinesWhileTheSwitchIsOn) {
    // The limit for a plain read lies between these two: 500 bytes are still shown, 501 become a
    // count.
    in->script({packet(bytesOf(501, 'x')), packet(bytesOf(500, 'x')), packet("#1,\x01;")});
    readOne();
    readOne();
    readOne();
    logging.begin_transaction();
    logging.write("#1,S1;\r\n", 4000);
    logging.end_transaction();

    EXPECT_THAT(log.lines(), ElementsAre("INFO - 12345 742 read: 501bytes",
                                         "INFO - 12345 742 read: " + printableBytes(bytesOf(500, 'x')),
                                         R"(INFO - 12345 742 read: "#1,\x01;")",
                                         R"(INFO - 12345 742 write: "#1,S1;\r\n")"));
}

TEST_F(LoggingConnectionTest, ExchangeLineShowsRepliesFrom500BytesAsACount) {
    // 499 and 500 bytes: seven full packets and a short one.
    auto script = [&](std::size_t length) {
        std::vector<test::Step> steps;
        for (int i = 0; i < 7; ++i) steps.push_back(packet(bytesOf(64, 'a')));
        // 7 x 64 = 448 bytes are already scripted, so the last packet has 52 bytes for 500 and 51
        // for 499. Being shorter than 64, it ends the reply.
        steps.push_back(packet(bytesOf(length - 448, ';')));
        in->script(steps);
    };
    script(500);
    const Bytes long500 = logging.read_single("#1,Z?;");
    script(499);
    const Bytes long499 = logging.read_single("#1,Z?;");
    EXPECT_EQ(long500.size(), 500u);
    EXPECT_EQ(long499.size(), 499u);

    // The limit is one byte lower than for a plain read: here 500 bytes already become a count,
    // and the count stands without the word "bytes".
    EXPECT_THAT(log.lines(), ElementsAre("INFO - 12345 742 read_single: #1,Z?; -> 500",
                                         "INFO - 12345 742 read_single: #1,Z?; -> " + printableBytes(long499)));
}

TEST_F(LoggingConnectionTest, OneExchangeLinePerTextQueryAndTwoDrainWarningsOnMismatch) {
    // The second answer does not fit the question. Its exchange line is written all the same,
    // before the check fails, so the log shows what really came.
    in->script({packet("#1,N12345;"), packet("#2,M1;")});
    EXPECT_EQ(logging.read_singleStr("#1,N?;"), "#1,N12345;");
    EXPECT_EQ(outcome([&] { return logging.read_singleStr("#1,N?;"); }),
              "LinkError reading single | checkResponse failed");

    EXPECT_THAT(log.lines(), ElementsAre(R"(INFO - 12345 742 read_single: #1,N?; -> "#1,N12345;")",
                                         R"(INFO - 12345 742 read_single: #1,N?; -> "#2,M1;")",
                                         "WARNING - clearing queue", "WARNING - clearing queue"));
}

TEST_F(LoggingConnectionTest, SwitchedOffOnlyErrorsAndWarningsAreWritten) {
    logSwitch->disable();
    // Shared out over three calls: the first read gets the answer, the second the unplugging, and
    // read_single() a full packet, after which it reads on and meets the second unplugging.
    in->script({packet("#1,N1;"), unplugged(), packet(bytesOf(64, 'a')), unplugged()});
    (void)readOne();
    EXPECT_EQ(outcome([&] { return readOne(); }), "Disconnected");
    EXPECT_EQ(outcome([&] { return logging.read_single("#1,N?;"); }), "Disconnected");
    logging.begin_transaction();
    logging.write("#1,S1;");
    logging.end_transaction();
    in->script({packet("#1;")});
    EXPECT_EQ(outcome([&] { return logging.read_single("#1,N?;", true, 50); }), "reply #1;");
    logging.clear_queue();

    // The good read, the write and the good exchange leave no line. Disconnected carries no text,
    // so the two error lines end right after their prefix.
    EXPECT_THAT(log.lines(), ElementsAre("ERROR - 12345 742 read: ", "ERROR - 12345 742 read_single: #1,N?; -> ",
                                         "WARNING - clearing queue"));
}

TEST_F(LoggingConnectionTest, FailuresKeepTheirKindAndCarryTheirText) {
    in->script({test::timedOut()});
    EXPECT_EQ(outcome([&] { return readOne(); }), "UsbError -7");
    // Two empty packets are scripted because read_single() does not give up at the first one.
    in->script({packet(""), packet("")});
    EXPECT_EQ(outcome([&] { return logging.read_single("#1,N?;"); }), "error no readsingle data");
    // A failing write has no line of the logging link; the USB link writes its own.
    EXPECT_EQ(outcome([&] { logging.write("#1;"); return std::string(); }), "error write without begin_transaction");

    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR - 12345 742 read: Operation timed out",
                            "ERROR - 12345 742 read_single: #1,N?; -> no readsingle data",
                            "ERROR - write without begin_transaction"));
}

TEST_F(LoggingConnectionTest, TrafficLinesBelongToTheReadWriteCategory) {
    test::TempDir dir;
    LoggerClass quiet(dir.path(), {{"readWrite", false}});
    // exchangeLogger() swaps the logger for the whole program and returns the old one. It has to
    // be put back before `quiet` goes out of scope, or later log calls would use a destroyed
    // object.
    LoggerClass* previous = exchangeLogger(&quiet);
    in->script({packet("#1,N1;"), unplugged()});
    (void)logging.read_single("#1,N?;");
    (void)outcome([&] { return logging.read_single("#1,N?;"); });
    exchangeLogger(previous);

    auto lines = test::readLines(dir / "logs" / "debug.log");
    // Two exchanges but one line: the good one belongs to the category that is off, the failed one
    // is an error and is written regardless.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("ERROR - 12345 742 read_single: #1,N?; -> "));
}

TEST_F(LoggingConnectionTest, WithoutSwitchOrTagsItLogsAsUnknownUnderTheSharedSwitch) {
    LoggingConnection plain(usb);
    // The very same switch object is expected, not an equal one, so turning off the default switch
    // silences all links made without their own.
    EXPECT_EQ(plain.condition(), defaultLogEnabler());
    EXPECT_TRUE(*plain.condition());
    EXPECT_EQ(plain.maxLogLen(), 500);

    in->script({packet("#1,N1;")});
    (void)plain.read_single("#1,N?;");
    EXPECT_THAT(log.lines(), ElementsAre(R"(INFO - unknown unknown read_single: #1,N?; -> "#1,N1;")"));
}

}  // namespace
}  // namespace quorral
