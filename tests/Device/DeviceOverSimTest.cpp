// The connected instrument over simulated instruments: identification and
// construction on a real USB link, the poller until the instrument is
// unplugged, the status record and a setup upload.
#include "Device/Device.h"

#include "Device/DeviceFixture.h"
#include "Device/UsbConnection.h"
#include "Device/deviceFactory.h"
#include "SimScenario.h"

#include <algorithm>

using namespace quorral;
using namespace quorral::sim;
using namespace quorral::test;
using ::testing::ElementsAre;

namespace {

// Holds a scenario and a connection to its first device; the helpers look at that device only.
// Members are destroyed in reverse order, so the struct gives up its link before the scenario
// goes.
struct SimulatedInstrument {
    std::unique_ptr<SimScenario> scenario;
    std::shared_ptr<UsbConnection> link;

    explicit SimulatedInstrument(const Json& description) {
        const auto plan = parseScenarioJson(description);
        scenario = std::make_unique<SimScenario>(plan, SimScenario::clockFor(plan, true));
        // device() reads the scenario, so the scenario has to be built before this line.
        link = std::make_shared<UsbConnection>(nullptr, device().endpoint, device().endpoint);
        // Whatever building the connection put on the wire is dropped here, so commands() lists
        // only what a test caused itself.
        device().endpoint->traffic().clear();
    }
    const SimUsbDevice& device() const { return scenario->devices().front(); }
    std::vector<std::string> commands() const { return device().endpoint->traffic().commands(); }
};

}  // namespace

TEST_F(DeviceTest, TheFactoryIdentifiesASimulatedInstrumentAndReadsItsSerial) {
    SimulatedInstrument sim(Json::parse(R"({"instruments": [{"type": "742", "serial": "1001", "unknownSerialReplies": 2}]})"));

    const deviceFactory factory(sim.link, environment());
    const auto made = factory.create();

    ASSERT_NE(made.device, nullptr);
    EXPECT_EQ(made.device->serial(), "1001");
    EXPECT_EQ(made.device->type(), "742");
    EXPECT_EQ(made.device->subtype(), "1");
    EXPECT_EQ(made.device->info().name, "KV 742A");
    // Two refusals, then the serial three times.
    EXPECT_THAT(sim.commands(), ElementsAre("#1,U?;", "#7,US;", "#1,N?;", "#1,N?;", "#1,N?;", "#1,N?;", "#1,N?;"));

    SimulatedInstrument dock(Json::parse(R"({"instruments": [{"type": "346", "subtype": "11", "serial": "555"}]})"));
    int docks = 0;
    // A 346 of subtype 11 goes to this callback instead of becoming a Device, which is why
    // station.device stays null. The counter is needed because the period check inside the lambda
    // would pass unnoticed if the callback were never run.
    const auto station = deviceFactory(dock.link, environment()).create([&](auto, int period) {
        ++docks;
        EXPECT_EQ(period, 4);
        return std::make_shared<PlainMember>(registry);
    });
    EXPECT_EQ(docks, 1);
    EXPECT_EQ(station.device, nullptr);
    EXPECT_THAT(dock.commands(), ElementsAre("#1,U?;", "#7,US;"));
}

TEST_F(DeviceTest, ASimulatedInstrumentIsPolledUntilItIsUnplugged) {
    SimulatedInstrument sim(Json::parse(R"({"instruments": [{"type": "742", "serial": "1001"}]})"));
    // Every poll fits its second; the third wait unplugs the instrument.
    int waits = 0;
    auto env = environment();
    // The clock stands still, so a poll measures as taking no time and no "empty" entry comes
    // between the readings. The wait returns at once, which keeps the test from sleeping. Both
    // lambdas run on the poller thread and refer to locals, so the poller has to be joined before
    // the test returns.
    env.timing = {[] { return std::chrono::steady_clock::time_point{}; },
                  [&](std::chrono::nanoseconds, const StopEvent&) {
                      if (++waits == 3) sim.device().endpoint->unplug();
                  }};
    auto device = std::make_shared<Device>(sim.link, "742", "1", true, std::move(env));
    // Construction leaves a placeholder reading in the store; dropping it makes "connected" the
    // first event counted below.
    store.forget();
    registry.add_device(device);

    device->startLoop();
    // Waiting for the teardown comes first: an early stop could end the loop before its third wait
    // pulls the plug.
    store.waitForTeardown();
    device->stopAndJoin();

    EXPECT_TRUE(sim.device().instrument->measuring());
    const auto events = store.events();
    // One "connected", a "put" for each of the three polls before the unplugging, and the final
    // "latest". The fourth poll meets the missing instrument and queues nothing.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, "connected");
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(events[i].kind, "put");
        EXPECT_FALSE(events[i].reading->values.empty());
        EXPECT_FALSE(events[i].reading->spectrumvalues.levels.empty());
        EXPECT_EQ(events[i].reading->context.deviceInfo->serial, "1001");
    }
    EXPECT_TRUE(events[4].kind == "latest" && events[4].reading->disconnected);
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_TRUE(log.contains("ERROR - device loop disconnected"));
    EXPECT_TRUE(log.contains("INFO - Device 1001 loop stopped"));
}

TEST_F(DeviceTest, ASimulatedInstrumentReportsItsStatusAndTakesASetup) {
    SimulatedInstrument sim(Json::parse(
        R"({"instruments": [{"type": "561", "serial": "1003", "memory": 1024, "battery": 64, "name": "Yard"}]})"));
    auto device = std::make_shared<Device>(sim.link, "561", "1", true, environment());

    const auto status = device->get_device_status();
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("serial", "type", "deviceName", "firmware", "battery", "memorySize", "memoryFree",
                                  "measurementStatus", "measurementType", "intPeriod", "pellora", "status"));
    EXPECT_EQ(status["serial"], "1003");
    EXPECT_EQ(status["type"], "KV 561");
    EXPECT_EQ(status["deviceName"], "Yard");
    EXPECT_EQ(status["firmware"], "1.00.0");
    EXPECT_EQ(status["battery"], 64);
    // 1024 / 2048 = 0.5 MB.
    EXPECT_EQ(status["memorySize"], 0.5);
    // The description gives the total memory but not the free part, so only the range of a
    // percentage is checked.
    EXPECT_GE(status["memoryFree"].get<long long>(), 0);
    EXPECT_LE(status["memoryFree"].get<long long>(), 100);
    EXPECT_EQ(status["measurementStatus"], "stopped");
    EXPECT_NE(status["measurementType"], "unknown type");
    EXPECT_EQ(status["status"], "ok");

    // A setup for the 561, named "NIGHT".
    std::string setup(128, '\0');
    setup.replace(0, 6, "Ludvue");
    setup.replace(34, 5, "NIGHT");
    // The type is stored low byte first: 561 is 0x0231, so byte 64 becomes 0x31 and byte 65
    // becomes 0x02.
    setup[64] = static_cast<char>(561 & 0xff);
    setup[65] = static_cast<char>(561 >> 8);
    // Measuring is switched on first, so that finding it off after the upload shows that
    // writeSetup stopped it.
    sim.device().instrument->setMeasuring(true);
    EXPECT_EQ(device->writeSetup(setup, false), SetupWriteResult::Written);
    EXPECT_FALSE(sim.device().instrument->measuring());
    // The simulator files the setup under the name at offset 34 of the file, which is offset 2 of
    // the uploaded part.
    const auto stored = sim.device().instrument->withState([](SimState& state) { return state.setups.find("NIGHT"); });
    ASSERT_TRUE(stored.has_value());
    // The first 32 bytes stay behind: 96 of the 128 bytes reach the instrument.
    EXPECT_EQ(*stored, setup.substr(32));
}
