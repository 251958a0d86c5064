/*
 * Exercises the simulated USB endpoint between a host and one simulated instrument: how written
 * bytes become commands, how replies are cut into packets, and how timeouts, unplugging, injected
 * faults and link speed change what the host receives. A write collects bytes until a command is
 * complete, the instrument answers, and the reply waits in packets until reads fetch it. The two
 * tests with a second thread use a real clock; elsewhere a waiting read moves a manual clock
 * forward, so expected times are exact. Unplugging drops waiting packets and ends the session, and
 * replugging starts a new one.
 */
#include "SimEndpoint.h"

#include "Device/Disconnected.h"
#include "SimInstrument.h"
#include "sim/SimHost.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace quorral;
using namespace quorral::sim;
using quorral::sim::test::SimHost;

namespace {

// The file of 100000 bytes is larger than the longest read here, 65536 bytes, so those replies are
// not shortened by the end of the file.
SimInstrumentConfig config742() {
    SimInstrumentConfig config;
    config.type = "742";
    config.serial = "12345";
    SimFileItem file;
    file.path = "/L0001.KVL";
    file.size = 100000;
    config.files.push_back(file);
    return config;
}

struct Rig : quorral::sim::test::SimRig {
    explicit Rig(SimInstrumentConfig config = config742(), SimLinkProfile profile = SimLinkProfile::none())
        : SimRig(std::move(config), std::move(profile)) {}
    std::uint32_t root() { return workingFolder(); }
    std::uint32_t fileAddress(const std::string& name) { return address(name); }
};

// Gives the libusb code of a UsbError and 0 when the action returns normally; LIBUSB_ERROR_TIMEOUT
// is negative, so the two cannot be confused. Exceptions of other types pass through.
int timeoutCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const UsbError& error) {
        return error.code();
    }
    return 0;
}

}  // namespace

TEST(SimEndpointFraming, CommandsAreReassembledFromPiecesOfAnySize) {
    const std::string commands = "#1,N?;#7,UN;#1,U?;";
    // The 18 bytes hold three commands. Pieces of 5 split them unevenly, as #1,N? and ;#7,U, while
    // 64 puts the three into one write; the replies still come one per command and in order.
    for (std::size_t piece : {1, 2, 5, 64}) {
        Rig rig;
        for (std::size_t at = 0; at < commands.size(); at += piece)
            rig.endpoint.write(commands.substr(at, piece), 1000);
        EXPECT_EQ(rig.host.gather(), "#1,N12345;") << piece;
        EXPECT_EQ(rig.host.gather(), "#7,UN,SIM;") << piece;
        EXPECT_EQ(rig.host.gather(), "#1,U742;") << piece;
        EXPECT_EQ(rig.endpoint.traffic().commands(), (std::vector<std::string>{"#1,N?;", "#7,UN;", "#1,U?;"}));
    }
}

TEST(SimEndpointFraming, BytesBeforeACommandAreDropped) {
    Rig rig;
    EXPECT_EQ(rig.host.exchange("\r\nxx#1,N?;"), "#1,N12345;");
}

TEST(SimEndpointFraming, RepliesComeInPacketsOfAtMost64BytesEndingShort) {
    Rig rig;
    rig.host.send("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;");
    std::vector<Bytes> packets;
    // A packet below 64 bytes marks the end of the reply, so the loop needs no length. Three
    // packets or more mean that the reply is over 128 bytes.
    do {
        packets.push_back(rig.endpoint.read(64, 100));
    } while (packets.back().size() == 64);
    ASSERT_GE(packets.size(), 3u);
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(packets[i].size(), 64u);
    EXPECT_EQ(packets.back().back(), ';');
    EXPECT_EQ(rig.endpoint.pendingPackets(), 0u);
}

TEST(SimEndpointFraming, ZeroLengthPacketAfterFullLengthReplies) {
    // "#7,UN,<57 characters>;" is 64 bytes; "#D,r,0,<a>,0,<n>;" plus n bytes is made 128.
    struct Case {
        SimZlp zlp;
        bool counted;
        bool expectZlp;
    };
    // The setting decides whether a reply of whole packets is followed by an empty one: Text adds
    // it after text replies but not after counted ones, Always adds it after the counted one too,
    // and Never leaves it out.
    for (const Case& c : {Case{SimZlp::Text, false, true}, Case{SimZlp::Text, true, false},
                          Case{SimZlp::Always, true, true}, Case{SimZlp::Never, false, false}}) {
        SimInstrumentConfig config = config742();
        config.name = std::string(57, 'N');
        SimLinkProfile profile;
        profile.zlp = c.zlp;
        Rig rig(config, profile);
        std::size_t length = 64;
        if (c.counted) {
            const std::string head = "#D,r,0," + std::to_string(rig.fileAddress("L0001.KVL")) + ",0,";
            std::size_t count = 0;
            // The count is part of the length it fills up, so each digit width is tried and kept
            // if the result has that many digits. A head of 12 bytes with three digits gives 128 -
            // 12 - 3 - 1 = 112, and 112 has three digits.
            for (std::size_t digits = 1; digits <= 3; ++digits) {
                const std::size_t candidate = 128 - head.size() - digits - 1;
                if (std::to_string(candidate).size() == digits) count = candidate;
            }
            rig.host.send(head + std::to_string(count) + ";");
            length = 128;
        } else {
            rig.host.send("#7,UN;");
        }
        std::size_t got = 0;
        while (got < length) got += rig.endpoint.read(64, 100).size();
        EXPECT_EQ(got, length);
        if (c.expectZlp) {
            EXPECT_EQ(rig.endpoint.read(64, 100), "");
        } else {
            EXPECT_EQ(timeoutCode([&] { rig.endpoint.read(64, 100); }), LIBUSB_ERROR_TIMEOUT);
        }
    }
}

TEST(SimEndpointFraming, StartAndStopGetNoReply) {
    Rig rig;
    rig.host.send("#1,S1;");
    rig.host.send("#1,S1;");
    EXPECT_EQ(rig.endpoint.pendingPackets(), 0u);
    EXPECT_TRUE(rig.instrument->measuring());
    EXPECT_EQ(rig.host.exchange("#1,S?;"), "#1,S1;");
    rig.host.send("#1,S0;#1,S0;");
    EXPECT_EQ(rig.endpoint.pendingPackets(), 0u);
    EXPECT_EQ(rig.host.exchange("#1,S?;"), "#1,S0;");
}

TEST(SimEndpointFraming, UnknownItemsAreAnsweredWithQuestionMarks) {
    struct Case {
        std::string type;
        std::string command;
        std::string reply;
    };
    // A query that already ends in ? comes back unchanged, #7,XX; gets ,? added, and #8,A?; is
    // reduced to its group before the mark is added.
    for (const Case& c :
         {Case{"742", "#1,Q?;", "#1,Q?;"}, Case{"742", "#7,XX;", "#7,XX,?;"}, Case{"742", "#8,A?;", "#8,?;"},
          Case{"742", "#3;", "#3,?;"}, Case{"346", "#3,A?;", "#3,?;"}, Case{"561", "#7,LR;", "#7,LR,?;"},
          Case{"561", "#1,Z?;", "#1,Z?;"}, Case{"742", "#S,CC;", "#S,CC,?;"}, Case{"742", "#S,BT,BU;", "#S,BT,?;"},
          Case{"624", "#1,r?;", "#1,r?;"}}) {
        SimInstrumentConfig config;
        config.type = c.type;
        Rig rig(config);
        EXPECT_EQ(rig.host.exchange(c.command), c.reply) << c.type << " " << c.command;
    }
}

TEST(SimEndpointTimeouts, ReadWithNothingQueuedTimesOutAfterItsTimeOut) {
    Rig rig;
    EXPECT_EQ(timeoutCode([&] { rig.endpoint.read(64, 1500); }), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(rig.clock->now(), std::chrono::milliseconds(1500));

    SimLinkProfile retrying;
    retrying.timeoutRetry = std::chrono::milliseconds(3000);
    rig.endpoint.setProfile(retrying);
    EXPECT_EQ(timeoutCode([&] { rig.endpoint.read(64, 1000); }), LIBUSB_ERROR_TIMEOUT);
    // 1500 from the first read, 1000 for this timeout and 3000 for the retry make 5500.
    EXPECT_EQ(rig.clock->now(), std::chrono::milliseconds(5500));
}

TEST(SimEndpointTimeouts, RetryAfterTimeOutCatchesALateReply) {
    Rig rig;
    SimLinkProfile profile;
    profile.timeoutRetry = std::chrono::milliseconds(3000);
    rig.endpoint.setProfile(profile);
    // The reply is due at 2000 ms: too late for the read's 1000 ms, but inside the 3000 ms retry.
    // The clock then stands at 2000, as the read returns when the reply is due and does not wait
    // out the retry.
    SimFaultRule delay;
    delay.kind = SimFaultKind::Delay;
    delay.delay = std::chrono::milliseconds(2000);
    rig.endpoint.faults().add(delay);
    rig.host.send("#1,N?;");
    EXPECT_EQ(rig.endpoint.read(64, 1000), "#1,N12345;");
    EXPECT_EQ(rig.clock->now(), std::chrono::milliseconds(2000));
}

TEST(SimEndpointPlug, UnplugFailsEveryTransferUntilReplug) {
    Rig rig;
    rig.host.send("#1,N?;");
    rig.endpoint.unplug();
    EXPECT_FALSE(rig.endpoint.plugged());
    EXPECT_THROW(rig.endpoint.read(64, 100), Disconnected);
    // The write fails before its command is recorded, which is why the list of kinds below has no
    // entry for it.
    EXPECT_THROW(rig.endpoint.write("#1,N?;", 1000), Disconnected);
    EXPECT_THROW(rig.endpoint.read(64, 100), Disconnected);

    rig.endpoint.replug();
    // The reply queued before the unplug is gone; the instrument kept its state.
    EXPECT_EQ(rig.endpoint.pendingPackets(), 0u);
    EXPECT_EQ(rig.host.exchange("#1,N?;"), "#1,N12345;");
    const auto entries = rig.endpoint.traffic().entries();
    std::vector<SimTrafficEntry::Kind> kinds;
    for (const auto& entry : entries) kinds.push_back(entry.kind);
    using K = SimTrafficEntry::Kind;
    // The first reply is listed though the host never read it: entries are made when a reply is
    // queued.
    EXPECT_EQ(kinds, (std::vector<K>{K::Command, K::Reply, K::Unplug, K::Replug, K::Command, K::Reply}));
}

TEST(SimEndpointPlug, AViewOfOnePluggingInFailsForGoodOnceItEndsAsAUsbHandleDoes) {
    auto clock = std::make_shared<ManualClock>();
    auto endpoint = std::make_shared<SimEndpoint>(std::make_shared<SimInstrument>(config742(), clock), clock);
    const auto first = SimEndpoint::sessionView(endpoint, endpoint->plugSession());
    first->write("#1,N?;", 1000);
    EXPECT_EQ(first->read(64, 100), "#1,N12345;");

    endpoint->unplug();
    endpoint->replug();
    // The device is back, but not for a host that holds the old plugging.
    EXPECT_THROW(first->write("#1,N?;", 1000), Disconnected);
    const auto second = SimEndpoint::sessionView(endpoint, endpoint->plugSession());
    second->write("#1,N?;", 1000);
    // The old view must fail without taking the reply, which belongs to the second session and is
    // read there next.
    EXPECT_THROW(first->read(64, 100), Disconnected);
    EXPECT_EQ(second->read(64, 100), "#1,N12345;");
}

TEST(SimEndpointPlug, ListenerHearsEveryUnplugAndReplug) {
    Rig rig;
    std::vector<bool> heard;
    rig.endpoint.setPlugListener([&](bool plugged, const UsbDeviceIdentity&) {
        heard.push_back(plugged);
        EXPECT_EQ(rig.endpoint.plugged(), plugged);  // called without the endpoint's lock
    });
    rig.endpoint.unplug();
    // The second unplug in a row changes nothing, so the listener is not called again.
    rig.endpoint.unplug();
    rig.endpoint.replug();
    rig.endpoint.faults().add(SimFaultRule::fromJson({{"kind", "unplug"}, {"command", "#7,BS;"}}));
    rig.host.send("#7,BS;");
    rig.endpoint.replug();
    rig.endpoint.faults().add(SimFaultRule::fromJson({{"kind", "unplug"}, {"bytes", 0}}));
    // With a limit of 0 bytes the link goes before a reply byte arrives. The earlier rule for this
    // command was used up by its one unplug.
    rig.host.send("#7,BS;");
    EXPECT_THROW(rig.endpoint.read(64, 100), Disconnected);
    EXPECT_EQ(heard, (std::vector<bool>{false, true, false, true, false}));
}

TEST(SimEndpointPlug, UnplugWakesAReadWaitingInAnotherThread) {
    // A manual clock would jump to the read's timeout at once; with a real clock the thread
    // blocks.
    auto clock = std::make_shared<RealClock>();
    auto instrument = std::make_shared<SimInstrument>(config742(), clock);
    SimEndpoint endpoint(instrument, clock);
    std::atomic<bool> disconnected{false};
    std::thread reader([&] {
        try {
            endpoint.read(64, 60000);
        } catch (const Disconnected&) {
            disconnected = true;
        }
    });
    while (clock->now() < std::chrono::milliseconds(20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Twenty milliseconds give the reader time to enter its read. If it starts later, the read
    // meets an unplugged endpoint and throws the same exception, so the result does not depend on
    // the timing.
    endpoint.unplug();
    reader.join();
    EXPECT_TRUE(disconnected);
}

TEST(SimEndpointPlug, UnplugInTheMiddleOfABulkReply) {
    Rig rig;
    const std::string command = "#D,r,0," + std::to_string(rig.fileAddress("L0001.KVL")) + ",0,8192;";
    SimFaultRule unplug;
    unplug.kind = SimFaultKind::Unplug;
    unplug.command = "#D,r,";
    // Sixteen packets of 64 make 1024; fifteen would stop at 960, short of byte 1000.
    unplug.bytes = 1000;
    rig.endpoint.faults().add(unplug);
    rig.host.send(command);
    std::size_t received = 0;
    EXPECT_THROW(
        {
            for (;;) received += rig.endpoint.read(64, 9000).size();
        },
        Disconnected);
    EXPECT_EQ(received, 1024u);  // whole packets up to the one holding byte 1000
    EXPECT_THROW(rig.host.send("#1,N?;"), Disconnected);

    rig.endpoint.replug();
    const auto reply = rig.host.counted(command);
    EXPECT_EQ(reply.payload.size(), 8192u);
}

TEST(SimEndpointFaults, EachFaultHasItsEffect) {
    // Each rule is read from JSON and armed on a fresh rig before its check runs. A rule without
    // times acts once, times -1 keeps it armed, and one without a command applies to the next
    // command whatever it is.
    struct Case {
        const char* name;
        Json rule;
        std::function<void(Rig&)> check;
    };
    const std::vector<Case> cases{
        {"silence once", Json{{"kind", "silence"}, {"command", "#1,N?;"}},
         [](Rig& rig) {
             EXPECT_EQ(timeoutCode([&] { rig.host.exchange("#1,N?;", 200); }), LIBUSB_ERROR_TIMEOUT);
             EXPECT_EQ(rig.host.exchange("#1,N?;"), "#1,N12345;");
         }},
        {"silence always", Json{{"kind", "silence"}, {"times", -1}},
         [](Rig& rig) {
             for (const char* command : {"#1,N?;", "#7,BS;", "#1,N?;"}) {
                 EXPECT_EQ(timeoutCode([&] { rig.host.exchange(command, 200); }), LIBUSB_ERROR_TIMEOUT);
             }
         }},
        {"question", Json{{"kind", "question"}, {"command", "#1,N?;"}, {"times", 2}},
         [](Rig& rig) {
             EXPECT_EQ(rig.host.exchange("#1,N?;"), "#1,N?;");
             EXPECT_EQ(rig.host.exchange("#1,N?;"), "#1,N?;");
             EXPECT_EQ(rig.host.exchange("#1,N?;"), "#1,N12345;");
         }},
        {"refused folder change leaves the folder", Json{{"kind", "refuse"}, {"command", "#D,d,0,"}},
         [](Rig& rig) {
             const std::string before = rig.host.exchange("#D,d,?;");
             EXPECT_EQ(rig.host.exchange("#D,d,0," + std::to_string(rig.root()) + ";"), "#D,d,?;");
             EXPECT_EQ(rig.host.exchange("#D,d,?;"), before);
         }},
        {"refused delete keeps the file", Json{{"kind", "refuse"}, {"command", "#D,e,"}},
         [](Rig& rig) {
             EXPECT_EQ(rig.host.exchange("#D,e,L0001.KVL;"), "#D,e,?;");
             // The second delete succeeds, which shows that the refused one left the file in
             // place.
             EXPECT_EQ(rig.host.exchange("#D,e,L0001.KVL;"), "#D,e;");
         }},
        {"second working-disk query answers #D,!;",
         Json{{"kind", "replace"}, {"command", "#D,d,?;"}, {"skip", 1}, {"text", "#D,!;"}},
         [](Rig& rig) {
             // The skip of 1 lets the first query through, the second gets the replacement text,
             // and the third is answered normally since the rule is used up.
             EXPECT_NE(rig.host.exchange("#D,d,?;"), "#D,!;");
             EXPECT_EQ(rig.host.exchange("#D,d,?;"), "#D,!;");
             EXPECT_NE(rig.host.exchange("#D,d,?;"), "#D,!;");
         }},
        {"wrong group", Json{{"kind", "wrongGroup"}, {"command", "#1,N?;"}},
         [](Rig& rig) { EXPECT_EQ(rig.host.exchange("#1,N?;"), "#2,N12345;"); }},
        {"invalid UTF-8", Json{{"kind", "invalidUtf8"}},
         [](Rig& rig) { EXPECT_EQ(rig.host.exchange("#1,N?;"), "#1,N12345\xFF;"); }},
        {"zero count", Json{{"kind", "zeroCount"}, {"command", "#D,r,"}},
         [](Rig& rig) {
             const std::string address = std::to_string(rig.fileAddress("L0001.KVL"));
             EXPECT_EQ(rig.host.exchange("#D,r,0," + address + ",0,4096;"), "#D,r,0," + address + ",0,0;");
             EXPECT_EQ(rig.endpoint.pendingPackets(), 0u);
         }},
        {"short payload", Json{{"kind", "shortPayload"}, {"bytes", 10}},
         [](Rig& rig) {
             rig.host.send("#D,r,0," + std::to_string(rig.fileAddress("L0001.KVL")) + ",0,300;");
             Bytes all;
             for (const auto& packet : rig.host.drain(100)) all += packet;
             // Ten of the 300 bytes after the head are missing: 290 arrive.
             EXPECT_EQ(all.size(), all.find(';') + 1 + 300 - 10);
         }},
        {"extra payload", Json{{"kind", "extraPayload"}, {"bytes", 16}},
         [](Rig& rig) {
             const auto reply = rig.host.counted("#D,r,0," + std::to_string(rig.fileAddress("L0001.KVL")) + ",0,300;");
             EXPECT_EQ(reply.count, 300u);
             // Extra bytes may come with the last payload packet or after it, so what counted()
             // returned and what is left are summed: 300 + 16 = 316.
             Bytes rest = reply.payload;
             for (const auto& packet : rig.host.drain(100)) rest += packet;
             EXPECT_EQ(rest.size(), 316u);
         }},
        {"cut", Json{{"kind", "cut"}, {"bytes", 100}},
         [](Rig& rig) {
             rig.host.send("#D,r,0," + std::to_string(rig.fileAddress("L0001.KVL")) + ",0,4096;");
             std::size_t total = 0;
             for (const auto& packet : rig.host.drain(100)) total += packet.size();
             // The cut counts from the start of the reply, so the 100 bytes include the head.
             EXPECT_EQ(total, 100u);
         }},
        {"delay", Json{{"kind", "delay"}, {"delayMs", 50}},
         [](Rig& rig) {
             rig.host.send("#1,N?;");
             // This read gives up after 10 ms; the reply stays on its way and the next read gets
             // it when the clock reaches 50.
             EXPECT_EQ(timeoutCode([&] { rig.endpoint.read(64, 10); }), LIBUSB_ERROR_TIMEOUT);
             EXPECT_EQ(rig.endpoint.read(64, 100), "#1,N12345;");
             EXPECT_EQ(rig.clock->now(), std::chrono::milliseconds(50));
         }},
        {"no spectrum", Json{{"kind", "noSpectrum"}},
         [](Rig& rig) { EXPECT_EQ(rig.host.exchange("#3,A?;"), Bytes("#3;\x20\x00\x00", 6)); }},
        {"odd spectrum", Json{{"kind", "oddSpectrum"}},
         [](Rig& rig) {
             const Bytes reply = rig.host.exchange("#3,A?;");
             // Bytes 4 and 5 give the length with the low byte first: 1 and 2 would be 1 + 256 * 2
             // = 513. Without the unsigned casts, bytes from 128 up could count as negative.
             const std::size_t n = static_cast<unsigned char>(reply[4]) + 256u * static_cast<unsigned char>(reply[5]);
             EXPECT_EQ(n % 2, 1u);
             EXPECT_EQ(reply.size(), 6 + n);
         }},
        {"unplug on a command", Json{{"kind", "unplug"}, {"command", "#7,BS;"}},
         [](Rig& rig) {
             EXPECT_EQ(rig.host.exchange("#1,N?;"), "#1,N12345;");
             rig.host.send("#7,BS;");
             EXPECT_THROW(rig.endpoint.read(64, 100), Disconnected);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.endpoint.faults().add(SimFaultRule::fromJson(c.rule));
        c.check(rig);
    }
}

TEST(SimEndpointFaults, RulesAreTakenInOrderAndDisarmedWhenUsedUp) {
    SimFaults faults;
    faults.add(SimFaultRule::fromJson({{"kind", "silence"}, {"command", "#1,N"}, {"skip", 1}}));
    faults.add(SimFaultRule::fromJson({{"kind", "question"}, {"command", "#1"}, {"times", 2}}));
    // First "#1,N?;" passes the skipping rule and meets the second.
    EXPECT_EQ(faults.take("#1,N?;")->kind, SimFaultKind::Question);
    // The first command used up the skip, so the silence rule acts now, ahead of the question rule
    // added after it. That one keeps its second use for #1,W?;, and then no rule is left.
    EXPECT_EQ(faults.take("#1,N?;")->kind, SimFaultKind::Silence);
    EXPECT_EQ(faults.take("#1,W?;")->kind, SimFaultKind::Question);
    EXPECT_FALSE(faults.take("#1,W?;"));
    EXPECT_TRUE(faults.rules().empty());
    EXPECT_THROW(SimFaultRule::fromJson({{"kind", "melt"}}), std::invalid_argument);
    EXPECT_THROW(SimFaultRule::fromJson({{"kind", "replace"}}), std::invalid_argument);
}

TEST(SimEndpointProfile, FullSpeedProfilePacesPacketsAtAbout1200KBs) {
    Rig rig(config742(), SimLinkProfile::usbFullSpeed());
    const SimLinkProfile profile = SimLinkProfile::usbFullSpeed();
    const std::string command = "#D,r,0," + std::to_string(rig.fileAddress("L0001.KVL")) + ",0,65536;";
    rig.host.send(command);
    const SimTime sent = rig.clock->now();
    EXPECT_EQ(sent, profile.packetTime(command.size()));
    const std::string head = "#D,r,0," + std::to_string(rig.fileAddress("L0001.KVL")) + ",0,65536;";
    const std::size_t total = head.size() + 65536;
    // Sending takes the time of its own bytes. The reply latency is then added once, ahead of the
    // first packet, and each packet adds its own time.
    SimTime expected = sent + profile.replyLatency;
    std::size_t got = 0;
    while (got < total) {
        const Bytes packet = rig.endpoint.read(64, 9000);
        expected += profile.packetTime(packet.size());
        got += packet.size();
    }
    EXPECT_EQ(rig.clock->now(), expected);
    // SimTime counts microseconds, hence the division by 1e6. The latency is part of the measured
    // time, and the rate may lie between 1.1 and 1.3 million bytes per second.
    const double seconds = static_cast<double>((rig.clock->now() - sent).count()) / 1e6;
    EXPECT_NEAR(static_cast<double>(total) / seconds, 1.2e6, 0.1e6);
}

TEST(SimEndpointProfile, ProfilesFromTheirDescriptions) {
    EXPECT_EQ(SimLinkProfile::fromJson("usb-full-speed").name, "usb-full-speed");
    // An object starts from the profile it names and replaces only the fields it gives;
    // bytesPerSecond is not given and stays.
    const auto custom = SimLinkProfile::fromJson(
        Json{{"profile", "usb-full-speed"}, {"replyLatencyUs", 5}, {"zlp", "never"}, {"bufferSize", 4096}});
    EXPECT_EQ(custom.bytesPerSecond, SimLinkProfile::usbFullSpeed().bytesPerSecond);
    EXPECT_EQ(custom.replyLatency, SimTime(5));
    EXPECT_EQ(custom.zlp, SimZlp::Never);
    // The four are an unknown name, an unknown setting, a negative time and a value that is
    // neither a name nor an object.
    for (const Json& bad : {Json("warp"), Json{{"zlp", "sometimes"}}, Json{{"packetLatencyUs", -1}}, Json(3)}) {
        EXPECT_THROW(SimLinkProfile::fromJson(bad), std::invalid_argument) << bad.dump();
    }
    Rig rig(config742(), custom);
    EXPECT_EQ(rig.endpoint.get_buffer_size(), 4096);
    EXPECT_EQ(Rig().endpoint.get_buffer_size(), std::nullopt);
}

TEST(SimEndpointTraffic, RecordsCommandsUploadsAndRepliesInOrderWithTimes) {
    Rig rig;
    rig.host.exchange("#1,N?;");
    rig.clock->advance(std::chrono::seconds(2));
    // The explicit 8 keeps the zero byte in the literal; with 56 more the image is 64 bytes, the
    // count in its head.
    const Bytes image = Bytes("\x01\x00NEWSET", 8) + Bytes(56, '\x07');
    rig.host.exchange("#9,2," + std::to_string(image.size()) + "," + image);
    const auto entries = rig.endpoint.traffic().entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].text, "#1,N?;");
    EXPECT_EQ(entries[1].text, "#1,N12345;");
    EXPECT_EQ(entries[2].text, "#9,2,64,");
    EXPECT_EQ(entries[2].payload, image);
    EXPECT_EQ(entries[3].text, "#9;");
    EXPECT_EQ(entries[0].time, SimTime(0));
    EXPECT_EQ(entries[2].time, std::chrono::seconds(2));
}

TEST(SimEndpointThreads, ControlFromOtherThreadsWhileTheHostExchanges) {
    auto clock = std::make_shared<RealClock>(1000.0);
    auto instrument = std::make_shared<SimInstrument>(config742(), clock);
    SimEndpoint endpoint(instrument, clock);
    SimHost host(endpoint);
    std::atomic<bool> controlling{true};
    int answered = 0;
    int disconnected = 0;
    std::thread control([&] {
        for (int i = 0; i < 200; ++i) {
            // This is true for i = 25, 75, 125 and 175, which limits the disconnections to four.
            // An unplug that finds the endpoint still unplugged adds none.
            if (i % 50 == 25) endpoint.unplug();
            if (i % 10 == 0) endpoint.faults().add(SimFaultRule::fromJson({{"kind", "wrongGroup"}}));
            instrument->setMeasuring(i % 2 == 0);
            (void)instrument->withState([](SimState& state) { return state.files.usedBytes(); });
            (void)endpoint.traffic().size();
            std::this_thread::yield();
        }
        controlling = false;
    });
    // The host goes on until the control thread is done, and a little after.
    for (int after = 0; controlling || after < 50; after += controlling ? 0 : 1) {
        try {
            const Bytes reply = host.exchange("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;", 50);
            if (reply.rfind("#2,1,", 0) == 0) ++answered;
        } catch (const Disconnected&) {
            ++disconnected;
            endpoint.replug();
        } catch (const UsbError&) {
        }
    }
    control.join();
    // At most 20 wrong-group faults were armed: of the last 50 exchanges 30 are answered at least.
    EXPECT_GE(answered, 30);
    // The exchanges after the thread has ended meet an unplug that is still in force, so at least
    // one is noticed.
    EXPECT_GE(disconnected, 1);
    EXPECT_LE(disconnected, 4);
}
