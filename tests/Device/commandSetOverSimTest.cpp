// The real link and command set over simulated instruments: what one poll
// second asks of each model, what comes back, and how the measurement model
// reads it.
#include "Device/UsbConnection.h"
#include "Device/connectionFactory.h"
#include "Measurement/measurement.h"
#include "SimScenario.h"
#include "common/jsonText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorral;
using namespace quorral::sim;

namespace {

// Members are destroyed in reverse order, so the command set and the link go before the scenario
// whose endpoint they use. Keep the scenario declared first.
struct SimLink {
    std::unique_ptr<SimScenario> scenario;
    std::shared_ptr<UsbConnection> link;
    std::shared_ptr<connectionHelper> commands;

    // Connects the first device of the scenario only; further devices in the text would be created
    // but not reached. Building the command set already talks to the instrument, because its
    // constructor reads the serial.
    explicit SimLink(const std::string& scenarioText) {
        const auto plan = parseScenario(scenarioText);
        scenario = std::make_unique<SimScenario>(plan, SimScenario::clockFor(plan, true));
        const auto& device = scenario->devices().front();
        link = std::make_shared<UsbConnection>(nullptr, device.endpoint, device.endpoint);
        // The pause handed to the factory returns at once, so a retry inside the command set costs
        // no real time.
        commands = connectionFactory([](std::chrono::milliseconds) {})
                       .createConnection(device.type, link, std::make_shared<LogEnabler>());
    }
    SimEndpoint& endpoint() const { return *scenario->devices().front().endpoint; }
    std::vector<std::string> commandsOnTheWire() const { return endpoint().traffic().commands(); }
};

bool contains(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

}  // namespace

TEST(CommandSetOverSim, EveryModelAnswersOnePollSecondAndItsRepliesParse) {
    const struct {
        // Written as type, colon, serial. A type may carry a suffix, as in "346/1:1010", so the
        // test takes the first three characters as the type and what follows the colon as the
        // serial.
        const char* scenarioText;
        // Expected answer of the mode query; it also selects the measurement type used for
        // parsing.
        bool vibrations;
        // Commands that must turn up somewhere in the recorded traffic. Their order is not
        // checked, and an empty list checks nothing.
        std::vector<std::string> ownQueries;
    } cases[] = {
        {"742:1001", false, {"#1,r?;", "#1,y?;", "#1,Z?;", "#7,LR;"}},
        {"746:1002", false, {"#1,Z?;", "#S,QF,QG;"}},
        {"561:1003", false, {"#S,BT,BU;"}},
        {"458:1004", false, {"#1,Xu?,Xt?;"}},
        {"738:1005", false, {"#S,BU,BW;"}},
        {"735:1006", false, {"#7,US;"}},
        {"342:1007", true, {}},
        {"624:1008", true, {"#S,CC;", "#7,FR;"}},
        {"627:1009", true, {"#S,CC;"}},
        {"346/1:1010", false, {"#3;"}},
        {"568:1011", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenarioText);
        // Created before the link, so that errors logged while the command set is being built
        // count against the case too.
        quorral::test::CapturedLog log;
        SimLink sim(c.scenarioText);
        auto& cmd = *sim.commands;
        ASSERT_EQ(cmd.serial, std::string(c.scenarioText).substr(std::string(c.scenarioText).find(':') + 1));

        // One poll second, in the poller's order.
        const auto status = cmd.get_status();
        const auto spectrum = cmd.read_spectrum();
        const auto spectrumType = cmd.getSpectrumType();
        const auto vibrations = cmd.isInVibrationsMode();
        // A mode query without an answer counts as sound here, so the poll can go on; the
        // assertion below then stops the test before an empty optional is dereferenced.
        const auto values = vibrations.value_or(false) ? cmd.readVibrations() : cmd.getValues();
        const auto averaged = cmd.getAveragedValues();
        const auto general = cmd.getGeneralValues();
        const auto rolling = cmd.get_rolling_times();
        ASSERT_TRUE(status && spectrum && spectrumType && vibrations && values && averaged && general && rolling);
        EXPECT_EQ(*vibrations, c.vibrations);
        EXPECT_FALSE(spectrum->levels.empty());
        for (const auto& query : c.ownQueries) EXPECT_TRUE(contains(sim.commandsOnTheWire(), query)) << query;
        EXPECT_FALSE(log.contains("ERROR")) << testing::PrintToString(log.lines());

        MeasurementArgs args;
        args.values = *values;
        args.general = *general;
        args.averaged = *averaged;
        args.spectrumval = *spectrum;
        args.spectrumtype = *spectrumType;
        args.status = *status;
        args.rollingtimes = *rolling;
        args.measurementType = c.vibrations ? MeasurementType::VIBRATION : MeasurementType::SOUND;
        auto info = std::make_shared<DeviceInfo>();
        info->serial = *cmd.serial;
        // "346/1:1010" gives "346": the suffix is not passed on to the measurement model.
        info->type = std::string(c.scenarioText).substr(0, 3);
        args.deviceInfo = info;
        Measurement reading(args);
        // From here on the replies are fed through the parser, so a reply that arrives but cannot
        // be read shows up as an empty result list, an "N/A" value or an error line.
        reading.parse();
        const Json record = reading.get().toJson();
        ASSERT_TRUE(record.contains("results"));
        EXPECT_FALSE(record["results"].empty());
        for (const auto& result : record["results"]) EXPECT_NE(result["value"], "N/A") << replyText(result);
        // Every value the instrument reports can be made: rolling levels come
        // only with the rolling times they need.
        EXPECT_FALSE(log.contains("ERROR")) << testing::PrintToString(log.lines());
    }
}

TEST(CommandSetOverSim, AnUnansweredRollingTimeQueryLeavesTheRollingLevelsUnmade) {
    // A scenario can still make an instrument report rolling levels without
    // their rolling times.
    quorral::test::CapturedLog log;
    SimLink sim(R"([{"type": "742", "serial": "1012", "faults": [{"kind": "question", "command": "#7,LR;", "times": -1}]}])");
    auto& cmd = *sim.commands;
    MeasurementArgs args;
    args.values = cmd.getValues().value_or("");
    args.general = cmd.getGeneralValues().value_or("");
    // A failed query and an empty list both end as an empty vector here, which is the state the
    // measurement model has to cope with.
    args.rollingtimes = cmd.get_rolling_times().value_or(std::vector<long long>{});
    args.measurementType = MeasurementType::SOUND;
    auto info = std::make_shared<DeviceInfo>();
    info->serial = "1012";
    info->type = "742";
    args.deviceInfo = info;
    EXPECT_TRUE(args.rollingtimes.empty());
    Measurement reading(args);
    reading.parse();
    // The parser logs the level it cannot make, counting from 0, and parse() still returns instead
    // of throwing.
    EXPECT_TRUE(log.contains("Error creating measurement value no rolling time num 0"))
        << testing::PrintToString(log.lines());
}

TEST(CommandSetOverSim, SetupReadAndUploadRoundTrip) {
    SimLink sim("742:2001");
    const auto setup = sim.commands->downloadSetup();
    ASSERT_TRUE(setup);
    // A downloaded setup starts with a 32-byte file header, so a larger size means that the image
    // itself is not empty.
    ASSERT_GT(setup->size(), 32u);
    // The instrument holds a setup of that name: it refuses it unless the
    // stored one may be replaced.
    EXPECT_FALSE(sim.commands->writeSetup(*setup));
    EXPECT_TRUE(sim.commands->writeSetup(*setup, true));
}

TEST(CommandSetOverSim, UnplugInTheMiddleOfABulkReadReachesTheCaller) {
    SimLink sim("742:3001");
    SimFaultRule unplug;
    unplug.kind = SimFaultKind::Unplug;
    unplug.command = "#3";
    unplug.bytes = 10;
    // The rule is added after SimLink is complete, so the serial read during construction still
    // gets through and the unplug hits the spectrum read.
    sim.endpoint().faults().add(unplug);
    EXPECT_THROW(sim.commands->read_spectrum(), Disconnected);
    // Every later exchange also ends at once with Disconnected; nothing hangs.
    EXPECT_THROW(sim.commands->getValues(), Disconnected);
}
