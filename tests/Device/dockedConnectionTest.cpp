/*
 * Drives a dockedConnection against a scripted station and checks the framing around an
 * instrument's commands. A write asks the station for room, announces the length, forwards the
 * command and waits for an acknowledgement; a read repeats its request until the station reports
 * nothing waiting. Both need an open transaction. The link also remembers whether an earlier
 * exchange may have left bytes behind, and if so the next transaction's first write drains them.
 * Tests script packets per request, make a call, then compare the recorded traffic. Pauses, resets
 * and the clock are replaced, so no test waits in real time.
 */
#include "Device/Disconnected.h"
#include "Device/ScriptedLink.h"
#include "Device/dockedConnection.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace quorral::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The request that asks the station for up to 2048 bytes from the instrument with serial 111.
// Opening, reading and draining all send this same text, so tests tell them apart by position and
// count.
const std::string kRead = "#@0,R,111,2048;";

class DockedConnectionTest : public ::testing::Test {
protected:
    DockedConnectionTest() {
        // Pauses and resets are recorded instead of carried out. The clock stands still unless a
        // test replaces it, so by default no wait limit is ever reached.
        environment.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        environment.reset = [this](unsigned id) { resets.push_back(id); };
        environment.now = [this] { return clock; };
    }

    // A docked link whose opening exchange has run; the record starts empty.
    std::unique_ptr<dockedConnection> open() {
        // Opening sends a read request of its own, so it needs an answer. "Nothing waiting" is the
        // one answer that leaves the link with no reason to drain before its first write.
        station->clearScript();
        station->packets("#@0,R,111,", {std::string("#R,111,0;")});
        auto link = std::make_unique<dockedConnection>(station, "111", environment);
        station->forget();
        // Without this the opening answer would stay in the script and be served to the first read
        // request of the test.
        station->clearScript();
        return link;
    }

    // The framed reply `bytes` of one read cycle, in packets of 64 bytes.
    static std::vector<Packet> cycle(const std::string& bytes, const std::string& serial = "111") {
        // The count in the header covers the bytes after the semicolon, not the header itself. For
        // "abc" this gives "#R,111,3;abc"; for 70 bytes the header adds 10, and the 80 bytes make
        // two packets, of 64 and 16.
        return inPackets("#R," + serial + "," + std::to_string(bytes.size()) + ";" + bytes);
    }

    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& call : station->of("write")) out.push_back(call.text);
        return out;
    }

    CapturedLog log;
    std::shared_ptr<ScriptedLink> station = std::make_shared<ScriptedLink>();
    DockedLinkEnvironment environment;
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<unsigned> resets;
    std::chrono::steady_clock::time_point clock{};
};

TEST_F(DockedConnectionTest, OpeningExchangeAsksOnceAndDropsTheAnswer) {
    station->packets("#@0,R,111,", {std::string("#R,111,0;")});
    dockedConnection link(station, "111", environment);
    // The opening exchange reads a single packet, even where the answer is longer. What it leaves
    // unread is left to the drain that the cases below look for.
    EXPECT_THAT(station->kinds(), ElementsAre("begin", "write", "read", "end"));
    EXPECT_EQ(station->of("write")[0].text, kRead);
    EXPECT_EQ(station->of("write")[0].timeout, 100);
    EXPECT_EQ(station->of("read")[0].timeout, 1000);
    EXPECT_EQ(link.bufferSize(), 2048);
    EXPECT_TRUE(log.contains("INFO - Creating docked connection for serial 111"));

    // An answer that is not "nothing waiting" may have more behind it: the
    // first exchange drains first.
    struct Case {
        const char* name;
        std::vector<Packet> answer;
        bool drains;
    };
    const Case cases[] = {
        {"nothing waiting", {std::string("#R,111,0;")}, false},
        {"bytes waiting", cycle(payload(100)), true},
        {"an answer for another serial", {std::string("#R,99,0;")}, true},
    };
    for (const auto& c : cases) {
        station->clearScript();
        station->packets("#@0,R,111,", c.answer);
        dockedConnection opened(station, "111", environment);
        station->clearScript();
        station->packets("#@0,R,111,", {std::string("#R,111,0;")});
        station->packets("#@0,W,111,?", {std::string("#W,111,2048;")});
        station->packets("#1,N?;", {std::string("#W,111;")});
        station->forget();
        opened.begin_transaction();
        opened.write("#1,N?;", 1000);
        opened.end_transaction();
        // The first write tells the two apart: a drain starts with the read request, a plain
        // exchange with the question for room.
        EXPECT_EQ(written().front() == kRead, c.drains) << c.name;
    }
}

TEST_F(DockedConnectionTest, ReadGathersCyclesUntilTheStationReportsNothing) {
    const std::string reply = payload(5000);
    struct Case {
        const char* name;
        std::vector<std::vector<Packet>> cycles;
        std::string expected;
        int requests;
        std::vector<std::chrono::milliseconds> pauses;
    };
    // A zero count means two things. Before any bytes have come, it is asked again after 500 ms,
    // up to three requests in all. Once bytes have come, it ends the read at once: 5000 bytes
    // arrive as 2048, 2048 and 904, and a fourth request gets the zero, with no pause.
    const Case cases[] = {
        {"nothing to send", {{std::string("#R,111,0;")}}, "", 3, {500ms, 500ms}},
        {"5000 bytes in three cycles",
         {cycle(reply.substr(0, 2048)), cycle(reply.substr(2048, 2048)), cycle(reply.substr(4096)),
          {std::string("#R,111,0;")}},
         reply, 4, {}},
        {"a count split over odd packets",
         {{std::string("#R,111,10;ab"), std::string("cdefg"), std::string("hij")}, {std::string("#R,111,0;")}},
         "abcdefghij", 2, {}},
        {"empty packets before the answer",
         {{std::string(), std::string(), std::string("#R,111,3;xyz")}, {std::string("#R,111,0;")}}, "xyz", 2, {}},
        {"an answer for another serial ends the read", {{std::string("#R,99,3;abc")}}, "", 1, {}},
    };
    for (const auto& c : cases) {
        auto link = open();
        for (const auto& answer : c.cycles) station->packets("#@0,R,111,", answer);
        pauses.clear();
        link->begin_transaction();
        EXPECT_EQ(link->read(1000), c.expected) << c.name;
        link->end_transaction();
        EXPECT_EQ(static_cast<int>(written().size()), c.requests) << c.name;
        for (const auto& request : written()) EXPECT_EQ(request, kRead);
        EXPECT_EQ(pauses, c.pauses) << c.name;
    }
}

TEST_F(DockedConnectionTest, EmptyPacketsAreReadUntilTheWaitLimit) {
    int looks = 0;
    environment.now = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(looks++); };
    auto link = open();
    // More empty packets than the limit lets through, so it is the clock that ends the read and
    // not the end of the script.
    station->packets("#@0,R,111,", std::vector<Packet>(20, std::string()));
    looks = 0;
    link->begin_transaction();
    EXPECT_EQ(link->read(1000), "");
    link->end_transaction();
    // Four times the time-out, on a clock that moves 1 s at every look:
    // the first packet and three more.
    EXPECT_EQ(station->of("read").size(), 4u);
    EXPECT_TRUE(log.contains("INFO - no rr read more"));
}

TEST_F(DockedConnectionTest, NotDockedDuringAReadDropsWhatCameAndSaysDisconnected) {
    auto link = open();
    // The first cycle delivers "abc" in full, yet the read throws instead of returning it: a
    // missing instrument outweighs bytes already gathered.
    station->packets("#@0,R,111,", cycle("abc"));
    station->packets("#@0,R,111,", {std::string("#R,?;")});
    link->begin_transaction();
    EXPECT_THROW(link->read(1000), Disconnected);
    link->end_transaction();
    EXPECT_TRUE(log.contains("ERROR - docked Device disconnected #R,?;"));
}

TEST_F(DockedConnectionTest, AFailedFirstReadResetsTheStationOrFailsWithoutAReset) {
    auto link = open();
    station->packets("#@0,R,111,", {timeoutFailure()});
    station->packets("#@0,R,111,", {std::string("#R,111,0;")});
    link->begin_transaction();
    // After the reset the cycle goes on as with an empty packet, and the
    // next packet read times out.
    EXPECT_THROW(link->read(1000), UsbError);
    link->end_transaction();
    // One failed packet read causes one reset; the later time-out is passed on to the caller
    // without another.
    EXPECT_THAT(resets, ElementsAre(0u));
    EXPECT_TRUE(log.contains("ERROR - dock read Operation timed out"));

    // Set before the link is opened, so that the new link works without a reset from the start.
    environment.reset = nullptr;  // as on every system without the Windows library
    auto plain = open();
    station->packets("#@0,R,111,", {timeoutFailure()});
    plain->begin_transaction();
    try {
        plain->read(1000);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // No reset without the Windows USB access library and a device number.
        EXPECT_THAT(e.what(), ::testing::HasSubstr("reset"));
    }
    plain->end_transaction();
}

// The room must be at least the command's length: 6 bytes fit into 6 but not into 5. After
// forwarding, up to six packets are searched for the acknowledgement. A refusal for lack of room
// happens before anything is forwarded, a missing acknowledgement after it, so that failure does
// not mean the instrument did not get the command.
TEST_F(DockedConnectionTest, WriteForwardsOnlyWhatTheStationHasRoomFor) {
    const std::string command = "#1,N?;";  // 6 bytes
    const std::string ack = "#W,111;";
    struct Case {
        const char* name;
        std::vector<Packet> room;
        std::vector<Packet> acknowledgement;
        const char* failure;  // null: forwarded and acknowledged
        bool forwarded;
    };
    const std::vector<Packet> five(5, std::string("#W,other;"));
    // Takes the packets by value, so the shared list of five stays as it is for the next case.
    auto plus = [](std::vector<Packet> packets, const std::string& last) {
        packets.emplace_back(last);
        return packets;
    };
    const Case cases[] = {
        {"free space equal to the length", {std::string("#W,111,6;")}, {std::string(ack)}, nullptr, true},
        {"acknowledged as the sixth packet", {std::string("#W,111,64;")}, plus(five, ack), nullptr, true},
        {"acknowledged as the seventh packet", {std::string("#W,111,64;")},
         plus(plus(five, "#W,other;"), ack), "write dock fail", true},
        {"too little room", {std::string("#W,111,5;")}, {}, "write dock fail", false},
        {"another answer", {std::string("#W,222,64;")}, {}, "write dock fail", false},
        {"not docked", {std::string("#W,?;")}, {}, "disconnected", false},
        {"room that is no number", {std::string("#W,111,lots;")}, {}, "number", false},
    };
    for (const auto& c : cases) {
        auto link = open();
        station->packets("#@0,W,111,?", c.room);
        // The acknowledgement is scripted for the command itself, not for the length header sent
        // just before it.
        station->packets(command, c.acknowledgement);
        link->begin_transaction();
        try {
            link->write(command, 1000);
            EXPECT_EQ(c.failure, nullptr) << c.name;
        } catch (const Disconnected&) {
            EXPECT_STREQ(c.failure, "disconnected") << c.name;
        } catch (const std::exception& e) {
            // Must stop the test on null, because the next line builds a string from this pointer.
            ASSERT_NE(c.failure, nullptr) << c.name << ": " << e.what();
            // For room that is no number, it matters only that the write fails and forwards
            // nothing; the message is left open.
            if (std::string(c.failure) != "number") {
                EXPECT_STREQ(e.what(), c.failure) << c.name;
            }
        }
        link->end_transaction();
        if (c.forwarded) {
            EXPECT_THAT(written(), ElementsAre("#@0,W,111,?;", "#@0,W,111,6;", command)) << c.name;
        } else {
            EXPECT_THAT(written(), ElementsAre("#@0,W,111,?;")) << c.name;
        }
    }
}

TEST_F(DockedConnectionTest, WriteAndReadOutsideATransactionSendNothing) {
    auto link = open();
    EXPECT_THROW(link->write("#1,N?;", 1000), std::runtime_error);
    EXPECT_THROW(link->read(1000), std::runtime_error);
    // The check comes before any traffic. The record is empty because open() has already dropped
    // its own calls.
    EXPECT_THAT(station->calls, IsEmpty());
    EXPECT_TRUE(log.contains("ERROR - write without begin_transaction"));
    EXPECT_TRUE(log.contains("ERROR - read without begin_transaction"));
}

TEST_F(DockedConnectionTest, ClearQueueDropsWhatIsLeftOnTheStationAndWhatTheInstrumentHasWaiting) {
    auto link = open();
    // Two packets left from an earlier exchange, then the station's answer.
    auto first = cycle(payload(70));
    // The leftovers come ahead of the real answer to the same request, as they would on a link
    // that still holds them. That makes four packet reads after the first request: two leftovers,
    // then two for the 70 bytes with their header.
    first.insert(first.begin(), {std::string("#W,111,"), std::string("65536;")});
    station->packets("#@0,R,111,", first);
    station->packets("#@0,R,111,", {std::string("#R,111,0;")});
    link->clear_queue();
    // The station's own draining, which ends only with a read that times
    // out, is not used; nor is the station held beyond the requests.
    EXPECT_THAT(station->kinds(),
                ElementsAre("begin", "write", "read", "read", "read", "read", "write", "read", "end"));
    EXPECT_THAT(written(), ElementsAre(kRead, kRead));
    EXPECT_THAT(pauses, IsEmpty());
    EXPECT_TRUE(log.contains("WARNING - Dropped 2 packets left on the station's link"));
    EXPECT_TRUE(log.contains("WARNING - Dropped 70 bytes that docked device 111 had sent unasked"));

    // Whether the next exchange drains first: not after the station said
    // nothing is waiting, but after a clearing that ran out of requests.
    const auto nextExchange = [&] {
        station->clearScript();
        station->packets("#@0,R,111,", {std::string("#R,111,0;")});
        station->packets("#@0,W,111,?", {std::string("#W,111,2048;")});
        station->packets("#1,N?;", {std::string("#W,111;")});
        station->forget();
        link->begin_transaction();
        link->write("#1,N?;", 1000);
        link->end_transaction();
        return written();
    };
    EXPECT_THAT(nextExchange(), ElementsAre("#@0,W,111,?;", "#@0,W,111,6;", "#1,N?;"));
    station->clearScript();
    // No zero count ever comes here, so the number of requests is what stops the clearing. The
    // link cannot know that the queue is empty and still drains before the next write.
    station->packets("#@0,R,111,", cycle(payload(2048)));  // repeats: the instrument talks on
    station->forget();
    link->clear_queue();
    EXPECT_EQ(written().size(), static_cast<std::size_t>(dockedConnection::staleReadRequests));
    EXPECT_THAT(nextExchange(), ElementsAre(kRead, "#@0,W,111,?;", "#@0,W,111,6;", "#1,N?;"));
}

TEST_F(DockedConnectionTest, EachExchangeReadsItsOwnReplyOnly) {
    // Waits for packets end: the clock moves 1 s at every look.
    environment.now = [this] { return clock += 1s; };
    // The framing of one exchange, and nothing else.
    const std::vector<std::string> framing = {"#@0,W,111,?;", "#@0,W,111,6;", "#1,S?;", kRead, kRead};
    const Packet room = std::string("#W,111,2048;");
    const Packet taken = std::string("#W,111;");
    const auto scriptStatus = [&] {
        station->packets("#@0,W,111,?", {room});
        station->packets("#1,S?;", {taken});
        station->packets("#@0,R,111,", cycle("#1,S1;"));
        station->packets("#@0,R,111,", {std::string("#R,111,0;")});
    };
    // Returns the writes of this one exchange. read_singleStr opens and closes the transaction
    // itself, which is why the station must be free again afterwards.
    const auto status = [&](dockedConnection& link) {
        station->forget();
        EXPECT_EQ(link.read_singleStr("#1,S?;"), "#1,S1;");
        EXPECT_FALSE(station->held());
        return written();
    };
    // One exchange's write and read, within a transaction that ends as usual.
    const auto writeAndRead = [](dockedConnection& link) {
        LinkTransaction transaction(link);
        link.write("#1,S?;", 1000);
        const Bytes reply = link.read(1000);
        transaction.finish();
        return reply;
    };

    // A healthy instrument: every exchange is the framing alone.
    {
        auto link = open();
        for (int i = 0; i < 3; ++i) {
            scriptStatus();
            EXPECT_EQ(status(*link), framing) << "exchange " << i;
        }
    }

    // An exchange that fails or ends early: the next one first asks for
    // what is waiting (what the station has of this one) and drops it, and
    // the one after that is the framing alone again.
    struct Case {
        const char* name;
        // Runs one exchange that goes wrong on a freshly opened link, scripting its own answers.
        std::function<void(dockedConnection&)> spoil;
        // What the station still holds for that exchange when the next one starts; empty when
        // nothing is left.
        std::vector<std::vector<Packet>> waiting;
    };
    const Case cases[] = {
        {"no reply within two reads (it comes late)",
         [&](dockedConnection& link) {
             station->packets("#@0,W,111,?", {room});
             station->packets("#1,S?;", {taken});
             station->packets("#@0,R,111,", {std::string("#R,111,0;")});
             try {
                 link.read_single("#1,S?;");
                 ADD_FAILURE() << "a reply";
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ(e.what(), "no readsingle data");
             }
         },
         {cycle("#1,S1;")}},
        {"a failure of the caller inside the exchange",
         [&](dockedConnection& link) {
             station->packets("#@0,W,111,?", {room});
             station->packets("#1,S?;", {taken});
             try {
                 // The exception skips finish(), so the transaction is closed by its destructor
                 // while the reply is still unread.
                 LinkTransaction transaction(link);
                 link.write("#1,S?;", 1000);
                 throw std::runtime_error("the caller gives up");
             } catch (const std::runtime_error&) {
             }
         },
         {cycle("#1,S1;")}},
        {"a forward the station does not acknowledge",
         [&](dockedConnection& link) {
             station->packets("#@0,W,111,?", {room});
             // Six foreign packets use up the whole search for the acknowledgement. The command
             // has gone out all the same, so its reply turns up later.
             station->packets("#1,S?;", std::vector<Packet>(6, std::string("#W,other;")));
             EXPECT_THROW(link.read_single("#1,S?;"), std::runtime_error);
         },
         {cycle("#1,S1;")}},
        {"a cycle that brings more than its count",
         [&](dockedConnection& link) {
             station->packets("#@0,W,111,?", {room});
             station->packets("#1,S?;", {taken});
             // The count says 6, but 9 bytes arrive, and the read returns all of them. Since count
             // and content disagree, the link drains next time although nothing is waiting.
             station->packets("#@0,R,111,", {std::string("#R,111,6;#1,S1;xyz")});
             station->packets("#@0,R,111,", {std::string("#R,111,0;")});
             EXPECT_EQ(writeAndRead(link), "#1,S1;xyz");
         },
         {}},
        {"a read that ends at its wait limit",
         [&](dockedConnection& link) {
             station->packets("#@0,W,111,?", {room});
             station->packets("#1,S?;", {taken});
             station->packets("#@0,R,111,", std::vector<Packet>(10, std::string()));
             EXPECT_EQ(writeAndRead(link), "");
         },
         {cycle("#1,S1;")}},
        {"a read ended by another instrument's answer",
         [&](dockedConnection& link) {
             station->packets("#@0,W,111,?", {room});
             station->packets("#1,S?;", {taken});
             station->packets("#@0,R,111,", {std::string("#R,99,3;abc")});
             EXPECT_EQ(writeAndRead(link), "");
         },
         {cycle("#1,S1;")}},
        {"a first read of a cycle that failed",
         [&](dockedConnection& link) {
             station->packets("#@0,W,111,?", {room});
             station->packets("#1,S?;", {taken});
             // The reset is followed by the reply in the same cycle, so the caller sees a normal
             // result. The failed packet read alone is enough to make the next exchange drain.
             station->packets("#@0,R,111,", {timeoutFailure(), std::string("#R,111,6;#1,S1;")});
             station->packets("#@0,R,111,", {std::string("#R,111,0;")});
             EXPECT_EQ(writeAndRead(link), "#1,S1;");
         },
         {}},
    };
    for (const auto& c : cases) {
        auto link = open();
        c.spoil(*link);
        // Order matters: answers are served in the order they are scripted. The leftovers and the
        // closing zero must come before the new reply, or the drain would swallow the reply that
        // status() expects.
        for (const auto& answer : c.waiting) station->packets("#@0,R,111,", answer);
        station->packets("#@0,R,111,", {std::string("#R,111,0;")});
        scriptStatus();
        // One request for each waiting cycle and one for the zero count that ends the drain. With
        // one late reply that is 2 requests before the 5 of the framing, 7 writes in all.
        std::vector<std::string> drained(c.waiting.size() + 1, kRead);
        drained.insert(drained.end(), framing.begin(), framing.end());
        EXPECT_EQ(status(*link), drained) << c.name;
        // The drain settles the doubt, so the following exchange must be back to five writes.
        scriptStatus();
        EXPECT_EQ(status(*link), framing) << c.name << ", then";
    }

    // After a spoilt exchange, only the first write of the next transaction
    // drains.
    auto link = open();
    station->packets("#@0,W,111,?", {room});
    // This text begins both commands used below, "#4,4,?;" and "#4,4;", so one key answers either
    // of them.
    station->packets("#4,4", {taken});
    EXPECT_THROW(link->read_single("#4,4,?;"), UsbError);  // the read request is not answered
    station->clearScript();
    station->packets("#@0,R,111,", {std::string("#R,111,0;")});
    station->packets("#@0,W,111,?", {room});
    station->packets("#4,4", {taken});
    station->forget();
    link->begin_transaction();
    link->write("#4,4,?;", 1000);
    link->write("#4,4;", 1000);
    link->end_transaction();
    // The drain stands once, before the first command. The second write in the same transaction
    // starts straight with its question for room; the announced lengths are 7 and 5.
    EXPECT_THAT(written(), ElementsAre(kRead, "#@0,W,111,?;", "#@0,W,111,7;", "#4,4,?;", "#@0,W,111,?;",
                                       "#@0,W,111,5;", "#4,4;"));

    // An instrument that left its slot after a spoilt exchange.
    auto gone = open();
    station->packets("#@0,W,111,?", {room});
    station->packets("#1,S?;", {taken});
    EXPECT_THROW(gone->read_single("#1,S?;"), UsbError);
    station->clearScript();
    // The drain is the first to learn that the instrument has gone. It throws before the question
    // for room, so the command is not sent to an empty slot.
    station->packets("#@0,R,111,", {std::string("#R,?;")});
    station->forget();
    EXPECT_THROW(gone->read_single("#1,S?;"), Disconnected);
    EXPECT_THAT(written(), ElementsAre(kRead));
}

TEST_F(DockedConnectionTest, AWholeExchangeGoesThroughTheFraming) {
    auto link = open();
    station->packets("#@0,W,111,?", {std::string("#W,111,2048;")});
    station->packets("#1,N?;", {std::string("#W,111;")});
    station->packets("#@0,R,111,", cycle("#1,N111;"));
    station->packets("#@0,R,111,", {std::string("#R,111,0;")});
    // The caller gets the instrument's bare reply, with the station's headers removed, and the
    // station is released afterwards.
    EXPECT_EQ(link->read_singleStr("#1,N?;"), "#1,N111;");
    EXPECT_FALSE(station->held());
}

}  // namespace
}  // namespace quorral::test
