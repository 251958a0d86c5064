/*
 * Drives a simulated docking station over its simulated USB link, then the scenario and control
 * layers that build and steer such stations. Commands go from the host through the endpoint to the
 * dock, which answers its own or passes counted bytes on to the instrument in a slot and keeps the
 * reply until the host asks for it. The later tests look devices up by serial in a scenario and
 * change their plug and slot state through a control file, whose outcome is read from two logs.
 */
#include "SimControl.h"
#include "SimDock.h"
#include "SimHost.h"
#include "SimScenario.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorral::sim::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct StationRig {
    StationRig()
        : clock(std::make_shared<ManualClock>()),
          dock(std::make_shared<SimDock>(
              "555", "10",
              std::vector<std::shared_ptr<SimInstrument>>{
                  std::make_shared<SimInstrument>(instrumentConfig("742", "111"), clock),
                  std::make_shared<SimInstrument>(instrumentConfig("568", "222"), clock)})),
          endpoint(dock, clock),
          host(endpoint) {}

    // Forwards a command as the docked link does: room, header, command.
    std::string forward(const std::string& serial, const std::string& command) {
        const std::string room = host.exchange("#@0,W," + serial + ",?;");
        // The header gives the byte count of what follows: #1,U?; is announced as 6, and the dock
        // takes the next 6 bytes as the instrument's command instead of its own.
        host.send("#@0,W," + serial + "," + std::to_string(command.size()) + ";");
        host.send(command);
        return room + " " + host.gather();
    }

    // Members are initialized in this order: the dock's instruments take the clock, the endpoint
    // takes the dock and the clock, and the host takes the endpoint.
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SimDock> dock;
    SimEndpoint endpoint;
    SimHost host;
};

TEST(SimDock, AnswersItsIdentityAndTheSlotList) {
    StationRig rig;
    EXPECT_EQ(rig.host.exchange("#1,N?;"), "#1,N555;");
    EXPECT_EQ(rig.host.exchange("#1,U?;"), "#1,U346;");
    EXPECT_EQ(rig.host.exchange("#7,US;"), "#7,US,10;");
    EXPECT_EQ(rig.host.exchange("#@0,7,UL;"), "#7,UL,111,222;");
    // An emptied slot keeps its place in the list as 0, so 222 stays second.
    rig.dock->undock("111");
    EXPECT_EQ(rig.host.exchange("#@0,7,UL;"), "#7,UL,0,222;");
    EXPECT_EQ(rig.dock->slotList(), (std::vector<std::string>{"0", "222"}));
}

TEST(SimDock, ForwardsCommandsAndHandsBackTheRepliesInCountedPieces) {
    StationRig rig;
    EXPECT_EQ(rig.host.exchange("#@0,R,111,2048;"), "#R,111,0;");
    EXPECT_EQ(rig.forward("111", "#1,U?;"), "#W,111,65536; #W,111;");
    // The reply #1,U742; is 8 bytes long. Reading takes it from the dock, so the same read
    // afterwards finds 0 bytes.
    EXPECT_EQ(rig.host.exchange("#@0,R,111,2048;"), "#R,111,8;#1,U742;");
    EXPECT_EQ(rig.host.exchange("#@0,R,111,2048;"), "#R,111,0;");

    // A long reply comes in pieces of at most the asked size.
    rig.forward("222", "#1;");
    const auto first = rig.host.counted("#@0,R,222,10;");
    EXPECT_EQ(first.head, "#R,222,10;");
    EXPECT_EQ(first.payload, "#1,F2:1,F3");
    EXPECT_EQ(rig.dock->traffic("222").commands(), (std::vector<std::string>{"#1;"}));
}

TEST(SimDock, AnInstrumentOutOfItsSlotIsNotDocked) {
    StationRig rig;
    rig.forward("111", "#1,N?;");
    rig.dock->undock("111");
    EXPECT_EQ(rig.host.exchange("#@0,R,111,2048;"), "#R,?;");  // its waiting reply is gone
    EXPECT_EQ(rig.host.exchange("#@0,W,111,?;"), "#W,?;");
    EXPECT_EQ(rig.host.exchange("#@0,R,999,2048;"), "#R,?;");
    rig.dock->dock("111");
    // Docking again makes the slot answer, but does not bring the lost reply back.
    EXPECT_EQ(rig.host.exchange("#@0,R,111,2048;"), "#R,111,0;");
}

TEST(SimScenarioDocks, BuiltFromTheJsonFormAndTheShortForm) {
    const auto plan = parseScenario(R"({"docks": [{"serial": "555", "slots": [
        {"type": "742", "serial": "111"}, {"type": "568", "serial": "222"}]}],
        "instruments": [{"type": "742", "serial": "12345"}]})");
    const SimScenario scenario(plan, SimScenario::clockFor(plan, true));
    const auto& station = scenario.device("555");
    ASSERT_TRUE(station.dock);
    EXPECT_EQ(station.type, "346");
    EXPECT_NE(station.usb.address, scenario.device("12345").usb.address);
    EXPECT_EQ(scenario.dockHolding("222"), station.dock);
    // An instrument on its own USB connection is in no dock, which gives a null pointer.
    EXPECT_EQ(scenario.dockHolding("12345"), nullptr);
    SimHost host(*station.endpoint);
    EXPECT_EQ(host.exchange("#@0,7,UL;"), "#7,UL,111,222;");

    const auto empty = parseScenarioShort("346/10:777");
    const SimScenario bare(empty, SimScenario::clockFor(empty, true));
    // The short form's 777 is the serial for the lookup. No instrument was named, so the slot list
    // has no fields.
    SimHost bareHost(*bare.device("777").endpoint);
    EXPECT_EQ(bareHost.exchange("#@0,7,UL;"), "#7,UL;");
}

TEST(SimControl, CommandsFromTheControlFileAndTheWireRecord) {
    quorral::test::TempDir dir;
    const auto plan = parseScenario(
        R"({"docks": [{"serial": "555", "slots": [{"type": "742", "serial": "111"}]}],
            "instruments": [{"type": "742", "serial": "12345"}]})");
    auto scenario = std::make_shared<SimScenario>(plan, SimScenario::clockFor(plan, true));
    SimControl control(scenario, dir.path(), std::chrono::hours(1));
    SimHost host(*scenario->device("12345").endpoint);
    host.exchange("#1,N?;");

    // Lines run in order and a failing one does not stop the next. The blank line leaves no entry
    // in the log, so five lines give four results.
    dir.write("control", "unplug 12345\nundock 111\n\nfly 12345\nunplug 999\n");
    control.poll();
    EXPECT_FALSE(scenario->device("12345").endpoint->plugged());
    EXPECT_FALSE(scenario->device("555").dock->docked("111"));
    EXPECT_FALSE(std::filesystem::exists(dir / "control"));
    EXPECT_THAT(quorral::test::readLines(dir / "control.log"),
                ElementsAre("ok unplug 12345", "ok undock 111", "error fly 12345: unknown command fly",
                            "error unplug 999: no simulated USB device 999"));
    const auto wire = quorral::test::readLines(dir / "wire.log");
    // The two failed commands leave nothing here: the exchange makes two lines, the unplug and the
    // undock one each.
    ASSERT_EQ(wire.size(), 4u);
    EXPECT_THAT(wire[0], HasSubstr(" 12345 > \"#1,N?;\""));
    EXPECT_THAT(wire[1], HasSubstr(" 12345 < \"#1,N12345;\""));
    EXPECT_THAT(wire[2], HasSubstr(" 12345 unplugged"));
    EXPECT_THAT(wire[3], HasSubstr(" 111 undocked"));

    dir.write("control", "replug 12345\ndock 111\n");
    control.poll();
    EXPECT_TRUE(scenario->device("12345").endpoint->plugged());
    EXPECT_TRUE(scenario->device("555").dock->docked("111"));
}

}  // namespace
}  // namespace quorral::sim::test
