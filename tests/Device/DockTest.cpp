/*
 * Drives a Dock through single passes of checkOnce() or its own thread and checks which docked
 * instruments it creates, reports and removes. The fixture stacks a simulated station, a
 * SimEndpoint, a real UsbConnection and the Dock, so slot lists travel through the real link code.
 * build() has to run before a test uses `dock`, `station` or `endpoint`, which are null until
 * then. The handlers note each event in `added` or `removed` and keep `registry` in step, and the
 * tests compare these with the log. Tests of single answers put a Dock straight over a scripted
 * link instead.
 */
#include "Device/DeviceFixture.h"
#include "Device/Dock.h"
#include "Device/UsbConnection.h"
#include "SimDock.h"
#include "SimEndpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorral::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// `unknownTypeReplies` is how many times the instrument answers "?" to the type question before it
// tells its type; with 0 it is identified at the first try.
sim::SimInstrumentConfig docked(std::string type, std::string serial, int unknownTypeReplies = 0) {
    sim::SimInstrumentConfig config;
    config.type = std::move(type);
    config.serial = std::move(serial);
    config.settings.function = 0;
    config.unknownTypeReplies = unknownTypeReplies;
    return config;
}

// A registry member standing for an instrument registered elsewhere.
class RegisteredElsewhere : public disConnectable {
public:
    explicit RegisteredElsewhere(std::string serial) : serial_(std::move(serial)) {}
    void disconnected() override { markDisconnected(); }
    bool equalsSerial(std::string_view serial) const override { return serial == serial_; }

private:
    std::string serial_;
};

// A simulated station on a virtual clock behind a real USB link, and a
// Dock over it whose handlers register and remove as the devices manager does.
class DockTest : public DeviceTest {
protected:
    // `stationPauses`: the waits of identification and of the docked links
    // are the station's own (real ones), not recorded.
    void build(std::vector<sim::SimInstrumentConfig> slots, bool stationPauses = false) {
        std::vector<std::shared_ptr<sim::SimInstrument>> instruments;
        for (auto& config : slots) instruments.push_back(std::make_shared<sim::SimInstrument>(config, clock));
        station = std::make_shared<sim::SimDock>("555", "10", instruments);
        endpoint = std::make_shared<sim::SimEndpoint>(station, clock);
        // The same SimEndpoint is passed for both directions, so one unplug() cuts writing and
        // reading alike. Address 9 is the mark by which a test recognises the station's device
        // behind a docked link.
        auto usb = std::make_shared<UsbConnection>(std::make_shared<UsbDeviceRef>(UsbDeviceRef{9, nullptr, 1}),
                                                   endpoint, endpoint);
        DockEnvironment env;
        env.device = environment();
        env.link.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        // Only a real wait can be cut short, so the test of a stop during identification needs
        // both recording functions taken out.
        if (stationPauses) env.device.pause = env.link.pause = nullptr;
        dock = std::make_shared<Dock>(usb, 4, env);
        // Serials are appended in the order of the calls, so ElementsAre on `added` and `removed`
        // checks the order too, and an instrument docked twice is listed twice.
        dock->newDevicehandler = [this](const std::shared_ptr<Device>& d) {
            added.push_back(d->serial());
            registry.add_device(d);
        };
        dock->removedDeviceHandler = [this](const std::shared_ptr<Device>& d) {
            removed.push_back(d->serial());
            registry.remove_device(*d);
        };
    }

    // Inside DockTest this member hides the free dockedSerials() that parses a slot answer; that
    // one is therefore tested at the end in a plain TEST.
    std::vector<std::string> dockedSerials() const {
        std::vector<std::string> out;
        for (const auto& d : dock->dockedDevices()) out.push_back(d->serial());
        return out;
    }

    std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
    std::shared_ptr<sim::SimDock> station;
    std::shared_ptr<sim::SimEndpoint> endpoint;
    std::shared_ptr<Dock> dock;
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

TEST_F(DockTest, DockedInstrumentsComeAndGoWithTheSlotList) {
    build({docked("742", "111"), docked("568", "222")});
    EXPECT_EQ(dock->serial(), "555");

    dock->checkOnce();
    EXPECT_THAT(added, ElementsAre("111", "222"));
    EXPECT_THAT(dockedSerials(), ElementsAre("111", "222"));
    // Ends the test on a wrong count, before the next lines index into the docked devices.
    ASSERT_EQ(registry.count(), 2u);
    EXPECT_EQ(dock->dockedDevices()[0]->type(), "742");
    EXPECT_EQ(dock->dockedDevices()[1]->type(), "568");
    // A docked instrument's link carries the station's USB device.
    EXPECT_EQ(dock->dockedDevices()[0]->connectionInterface()->dev()->address, 9);
    EXPECT_TRUE(log.contains("INFO - Docked device type 742 subtype 1"));

    // Listed again: nothing new.
    dock->checkOnce();
    EXPECT_EQ(added.size(), 2u);

    // Both taken out at once: both removed in one pass.
    station->undock("111");
    station->undock("222");
    // Two neighbours leave in one pass: a walk over the list that skipped the entry after an
    // erased one would leave 222 behind.
    dock->checkOnce();
    EXPECT_THAT(removed, ElementsAre("111", "222"));
    EXPECT_THAT(dockedSerials(), IsEmpty());
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_TRUE(log.contains("INFO - Docked device remove 111"));

    // A removed serial is not remembered. Docked again, 222 is created and announced a second
    // time, hence its two entries in `added`.
    station->dock("222");
    dock->checkOnce();
    EXPECT_THAT(added, ElementsAre("111", "222", "222"));
    EXPECT_THAT(dockedSerials(), ElementsAre("222"));
}

TEST_F(DockTest, AnInstrumentRegisteredElsewhereIsNotCreatedAgain) {
    build({docked("742", "111"), docked("742", "222")});
    registry.add_device(std::make_shared<RegisteredElsewhere>("111"));
    dock->checkOnce();
    EXPECT_THAT(added, ElementsAre("222"));
}

TEST_F(DockTest, AFailingCreationIsTriedAgainInTheNextPassOverANewLink) {
    build({docked("742", "111", 10)});  // ten "?" answers to the type question
    dock->checkOnce();
    EXPECT_THAT(added, IsEmpty());
    EXPECT_TRUE(log.contains("ERROR - Creating docked device with serial 111 failed Failed to get dev type"));
    // The first pass used up all ten "?" answers, so this one gets the type. It works only because
    // the failed serial was not kept as a docked one.
    dock->checkOnce();
    EXPECT_THAT(added, ElementsAre("111"));
    std::size_t links = 0;
    // A true comparison adds 1, so this counts matching lines: two mean that each pass made its
    // own link and the failed one was not used again.
    for (const auto& line : log.lines()) links += line == "INFO - Creating docked connection for serial 111";
    EXPECT_EQ(links, 2u);
}

TEST_F(DockTest, AnUnpluggedStationTearsDownItsInstruments) {
    build({docked("742", "111"), docked("742", "222")});
    dock->checkOnce();
    ASSERT_EQ(registry.count(), 2u);
    // Holds the instruments beyond their removal from the Dock, so that their connection state can
    // still be asked after the teardown.
    const auto instruments = dock->dockedDevices();
    endpoint->unplug();
    dock->checkOnce();
    EXPECT_TRUE(dock->stopped());
    EXPECT_EQ(registry.count(), 0u);
    for (const auto& d : instruments) EXPECT_FALSE(d->isConnected());
    EXPECT_TRUE(log.contains("INFO - Dock disconnected"));

    dock->startPeriodicDock();
    dock->stopAndJoin();
    EXPECT_TRUE(log.contains("WARNING - periodic dock check stopped"));
}

TEST_F(DockTest, AStopCutsAnIdentificationShortAndNoFurtherInstrumentIsIdentified) {
    // 111 answers "?" to the type question ten times, each followed by a
    // pause of 1 s: without its station's stop the pass would take 10 s and
    // then identify 222.
    build({docked("742", "111", 10), docked("742", "222")}, true);
    dock->startPeriodicDock();
    while (!log.contains("INFO - new docked serial")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Timing starts once the log shows that the pass has reached a serial; a stop before that
    // would have no identification to cut short.
    const auto started = std::chrono::steady_clock::now();
    dock->stopAndJoin();
    // 4 s is well below the 10 s of pauses, yet leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_THAT(added, IsEmpty());
}

TEST_F(DockTest, StationSerialAnswers) {
    struct Case {
        Packet answer;
        std::string serial;
    };
    // A serial in the answer is taken out of it, an answer with an empty serial field is kept
    // whole, and a failed exchange gives "-1" with an error line.
    const Case cases[] = {
        {std::string("#1,N555;"), "555"},
        {std::string("#1,N;"), "#1,N;"},
        {linkFailure("no readsingle data"), "-1"},
    };
    for (const auto& c : cases) {
        auto scripted = std::make_shared<ScriptedLink>();
        scripted->reply("#1,N?;", c.answer);
        // The constructor itself asks for the serial, so the reply has to be scripted before this
        // line.
        Dock station(scripted, 4);
        EXPECT_EQ(station.serial(), c.serial);
        EXPECT_EQ(station.inter()->logSerial(), c.serial);
        EXPECT_EQ(station.inter()->logType(), "Dock");
    }
    EXPECT_TRUE(log.contains("ERROR - getting dock serial reading single: no readsingle data"));

    // A station that went while it was identified is none.
    auto gone = std::make_shared<ScriptedLink>();
    // Unlike the link failure above, a disconnect is not turned into "-1" but leaves the
    // constructor as an exception, so no Dock comes into being.
    gone->reply("#1,N?;", disconnectedFailure());
    EXPECT_THROW(Dock(gone, 4), Disconnected);
}

TEST_F(DockTest, AnAnswerThatIsNoSlotListClearsTheQueue) {
    link->reply("#1,N?;", "#1,N555;");
    link->reply("#@0,7,UL;", "#7,XX;");
    Dock station(link, 4);
    // Drops the calls recorded while the constructor asked for the serial, so that kinds() shows
    // those of the pass alone.
    link->forget();
    station.checkOnce();
    EXPECT_THAT(link->kinds(), ElementsAre("exchange", "clear"));
    EXPECT_TRUE(log.contains("WARNING - clearing queue"));
}

TEST(DockedSerials, SlotAnswerFields) {
    // A field of 0 is an empty slot and is skipped. An empty vector means a valid list without
    // instruments, nullopt means that the text was no slot list; mixing them up would make an
    // unusable answer look like every instrument having been taken out.
    EXPECT_EQ(dockedSerials("#7,UL,111,0,222;"), (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(dockedSerials("#7,UL,0,0,0;"), std::vector<std::string>{});
    EXPECT_EQ(dockedSerials("#7,US,1;"), std::nullopt);
}

}  // namespace
}  // namespace quorral::test
