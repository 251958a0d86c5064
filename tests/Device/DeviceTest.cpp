/*
 * Follows a Device from construction to teardown against a scripted link. The constructor asks the
 * serial until it gets one, picks the command set of the model and stores a placeholder reading;
 * startLoop then starts the measurement, the poller and, where wanted, the cloud link. Teardown
 * can begin at the device or at the registry and must have its effect once, while stopAndJoin ends
 * the poller thread. The store, the registry and the cloud link records belong to the fixture, so
 * tests that loop over cases reset what they use between rounds.
 */
#include "Device/Device.h"

#include "Device/DeviceFixture.h"
#include "Device/modelConnectionHelpers.h"
#include "common/conversionError.h"

using namespace quorral;
using namespace quorral::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Waits on the stop event only: the poller makes one poll and then waits
// until it is stopped.
PollTiming waitUntilStopped() {
    return {[] { return std::chrono::steady_clock::time_point{}; },
            [](std::chrono::nanoseconds, const StopEvent& stop) {
                // The hour is no limit: when it runs out, waitFor returns false and the wait
                // begins again. Only the stop event ends it, so no second poll can blur the
                // recorded commands.
                while (!stop.waitFor(std::chrono::hours(1))) {
                }
            }};
}

}  // namespace

TEST_F(DeviceTest, ConstructionAsksTheSerialUntilGivenThenPicksTheModelCommandSet) {
    // An instrument that sends the query back has no serial to give yet; each such refusal costs
    // one pause of a second.
    for (int i = 0; i < 3; ++i) link->reply("#1,N?;", "#1,N?;");
    // The last scripted reply is repeated for later asks, so this one line answers all three
    // successful queries: 3 refusals + 3 = 6 commands.
    link->reply("#1,N?;", "#1,N12345;");

    auto device = std::make_shared<Device>(link, "742", "1", true, environment());

    EXPECT_EQ(device->serial(), "12345");
    EXPECT_EQ(device->type(), "742");
    EXPECT_EQ(device->subtype(), "1");
    EXPECT_EQ(device->info().name, "KV 742A");
    EXPECT_EQ(device->text(), "type: 742 serial: 12345");
    EXPECT_TRUE(device->isConnected());
    EXPECT_TRUE(device->shouldConnectPellora());
    EXPECT_FALSE(device->loopStarted());
    EXPECT_EQ(device->pelloraConnection(), nullptr);
    // The three refusals, then the serial in the temporary command set, the
    // serial loop and the model command set.
    EXPECT_EQ(link->sent(), std::vector<std::string>(6, "#1,N?;"));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
    EXPECT_NE(dynamic_cast<KV742ConnectionHelper*>(device->connection().get()), nullptr);
    // The model's command set and the device share one connection wrapper, which in turn holds the
    // link given to the constructor. Serial and type for the log are kept in that wrapper.
    EXPECT_EQ(device->connection()->connectionInterface, device->connectionInterface());
    EXPECT_EQ(device->connectionInterface()->connectionInterface(), link);
    EXPECT_EQ(device->connectionInterface()->logSerial(), "12345");
    EXPECT_EQ(device->connectionInterface()->logType(), "742");
    EXPECT_EQ(device->connection()->logCondition, device->connectionInterface()->condition());

    // A placeholder reading exists before the loop starts.
    const auto events = store.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "latest");
    EXPECT_EQ(events[0].serial, "12345");
    EXPECT_FALSE(events[0].reading->disconnected);
    EXPECT_EQ(events[0].reading->context.deviceInfo->name, "KV 742A");

    EXPECT_THAT(logged("ERROR"), IsEmpty());
    EXPECT_THAT(logged("WARNING"), IsEmpty());
    EXPECT_TRUE(log.contains("INFO - Device 12345 initialized"));
}

TEST_F(DeviceTest, AnInstrumentLostWhileItsSerialIsAskedEndsConstruction) {
    // The temporary command set's read fails; the loop asks again at once,
    // fails once more, and then the instrument is gone.
    link->reply("#1,N?;", linkFailure("no readsingle data"));
    link->reply("#1,N?;", linkFailure("no readsingle data"));
    link->reply("#1,N?;", disconnectedFailure());

    // Failed reads are retried, but Disconnected passes out of the constructor, so a caller never
    // gets a half-built device.
    EXPECT_THROW(std::make_shared<Device>(link, "742", "1", true, environment()), Disconnected);

    EXPECT_EQ(link->sent(), std::vector<std::string>(3, "#1,N?;"));
    // Only a refusal is followed by a pause; a failed read is asked again without one.
    EXPECT_THAT(pauses, IsEmpty());
    // The placeholder reading is stored only once the serial is known, so a failed construction
    // leaves no trace in the store.
    EXPECT_THAT(store.events(), IsEmpty());
    EXPECT_TRUE(log.contains("ERROR - Error initializing device  of type 742: "));
}

TEST_F(DeviceTest, EqualityGoesBySerial) {
    auto plain = make("12345");
    auto padded = make("012345", "742", std::make_shared<ScriptedLink>());
    auto twin = make("12345", "346", std::make_shared<ScriptedLink>());
    auto other = make("54321", "742", std::make_shared<ScriptedLink>());
    const struct {
        std::shared_ptr<Device> device;
        std::string text;
        long long number;
        bool equalsText;
        bool equalsNumber;
    } cases[] = {
        {plain, "12345", 12345, true, true},
        {plain, "012345", 12345, false, true},
        {padded, "12345", 12345, false, true},
        {padded, "012345", 123450, true, false},
        {plain, "12345 ", 54321, false, false},
    };
    // Text has to match the serial exactly, so neither a leading zero nor a trailing space is
    // forgiven. A number is compared with the serial's numeric value, so 12345 equals both "12345"
    // and "012345".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device->serial() + " vs '" + c.text + "' / " + std::to_string(c.number));
        EXPECT_EQ(*c.device == c.text, c.equalsText);
        EXPECT_EQ(*c.device == c.number, c.equalsNumber);
        EXPECT_EQ(c.text == *c.device, c.equalsText);
    }
    // The types differ, 742 and 346, but the serial alone decides.
    EXPECT_TRUE(*plain == *twin);
    EXPECT_FALSE(*plain == *other);
    // Two devices compare their serials as text: "12345" and "012345" are different instruments
    // here, though both equal the number 12345.
    EXPECT_FALSE(*plain == *padded);
    PlainMember weather(registry);
    // A registry member that is no instrument matches none, whichever side asks.
    EXPECT_FALSE(plain->sameMember(weather));
    EXPECT_FALSE(weather.sameMember(*plain));

    auto lettered = make("A12", "742", std::make_shared<ScriptedLink>());
    EXPECT_TRUE(*lettered == "A12");
    // A serial that is not a number makes the comparison throw instead of returning false, so
    // callers comparing with numbers must expect it.
    EXPECT_THROW((void)(*lettered == 12), ConversionError);
}

TEST_F(DeviceTest, StartLoopStartsTheMeasurementOnceAndMarksTheInstrumentConnectedEachTime) {
    auto env = environment();
    env.timing = waitUntilStopped();
    auto device = make("12345", "742", nullptr, true, std::move(env));

    device->startLoop();
    device->startLoop();
    // Joining first means that the poller no longer adds to the link and store records while they
    // are examined.
    device->stopAndJoin();

    // The flag records that the loop was started, not that it is running: it stays true after the
    // join.
    EXPECT_TRUE(device->loopStarted());
    // The poller may or may not have begun its first poll (a spectrum write).
    const auto writes = link->of("write");
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].text, "#1,S1;");
    EXPECT_EQ(writes[1].text, "#1,S1;");
    // Two in total, not four: the first startLoop sends the start command twice and the second
    // sends none.
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](const auto& w) { return w.text == "#1,S1;"; }), 2);
    // Both writes in the first transaction, before the first poll's queries.
    const auto kinds = link->kinds();
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(kinds.begin(), kinds.begin() + 4), ElementsAre("begin", "write", "write", "end"));
    const auto events = store.kinds();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "connected");
    // The second call still reports the instrument as connected, unlike the start command, which
    // is not repeated.
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected"), 2);
    EXPECT_TRUE(log.contains("INFO - Device 12345 loop stopped"));
}

TEST_F(DeviceTest, TheLoopStartsOneCloudLinkThatTheTeardownCloses) {
    for (const bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "wanted" : "setting off");
        pelloraSetting = wanted;
        // The records of the previous round would otherwise be counted as links of this one.
        cloudLinks.clear();
        lastCloudLink.reset();
        auto env = environment();
        env.timing = waitUntilStopped();
        auto device = make("12345", "346", std::make_shared<ScriptedLink>(), true, std::move(env));
        device->startLoop();
        device->startLoop();
        if (!wanted) {
            EXPECT_THAT(cloudLinks, IsEmpty());
            EXPECT_EQ(device->pelloraConnection(), nullptr);
            // This round checks that teardown also works when there is no cloud link to close.
            device->disconnected();
            device->stopAndJoin();
            continue;
        }
        // One entry although startLoop ran twice: the second call keeps the existing link.
        EXPECT_THAT(cloudLinks, ElementsAre("12345 346"));
        ASSERT_EQ(device->pelloraConnection(), lastCloudLink);
        EXPECT_FALSE(lastCloudLink->closed);
        device->disconnected();
        device->stopAndJoin();
        EXPECT_TRUE(lastCloudLink->closed);
        EXPECT_EQ(device->pelloraConnection(), lastCloudLink);  // kept after the close
    }
}

TEST_F(DeviceTest, OnlySomeTypesMayHaveACloudLink) {
    const struct {
        std::string type;
        bool connectPellora;
        bool setting;
        bool wanted;
    } cases[] = {
        {"742", true, true, true},   {"346", true, true, true},   {"561", true, true, true},
        {"458", true, true, false},  {"624", true, true, false},  {"568", true, true, false},
        {"627", true, true, false},  {"742", false, true, false}, {"742", true, false, false},
    };
    // Three conditions must hold together: a type that allows the link, the constructor's
    // permission and the setting. The last two rows each switch off one of them for a 742 that
    // otherwise qualifies.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + (c.connectPellora ? " allowed" : " not allowed") + (c.setting ? " on" : " off"));
        pelloraSetting = c.setting;
        auto device = make("1", c.type, std::make_shared<ScriptedLink>(), c.connectPellora);
        EXPECT_EQ(device->pelloraWanted(), c.wanted);
    }
}

TEST_F(DeviceTest, TeardownRunsOnceWhicheverSideStartsIt) {
    for (const bool fromRegistry : {false, true}) {
        SCOPED_TRACE(fromRegistry ? "removed by the registry" : "instrument lost");
        CapturedLog caseLog;
        auto own = std::make_shared<ScriptedLink>();
        auto device = make("12345", "742", own);
        auto stays = make("777", "742", std::make_shared<ScriptedLink>());
        registry.add_device(device);
        registry.add_device(stays);

        if (fromRegistry) {
            registry.remove_device(device);
        } else {
            device->disconnected();
        }
        // Both ways are tried again after the teardown; the single store entry and the single
        // warning below show that the repeats do nothing.
        device->disconnected();
        registry.remove_device(device);

        EXPECT_FALSE(device->isConnected());
        EXPECT_EQ(store.kinds(), std::vector<std::string>{"latest disconnected"});
        EXPECT_EQ(store.events()[0].serial, "12345");
        ASSERT_EQ(registry.count(), 1u);
        // The neighbour with serial 777 is untouched, so the removal takes out just the device
        // concerned.
        EXPECT_EQ(registry.at(0), stays);
        std::vector<std::string> warnings;
        for (const auto& line : caseLog.lines()) {
            if (line.starts_with("WARNING - ")) warnings.push_back(line);
        }
        EXPECT_THAT(warnings, ElementsAre("WARNING - type: 742 serial: 12345  Device object is beeing destroyed"));
        // Teardown sends no command, not even a stop, since the instrument may already be gone.
        EXPECT_THAT(own->sent(), IsEmpty());
        // The remaining neighbour and the recorded events have to go, or the second round would
        // start with them.
        registry.clear();
        store.forget();
    }
}

TEST_F(DeviceTest, TheOldObjectOfAnInstrumentPluggedInAgainLeavesWithoutTakingTheNewOne) {
    auto old = make("12345", "742", std::make_shared<ScriptedLink>());
    auto renewed = make("12345", "742", std::make_shared<ScriptedLink>());
    registry.add_device(old);
    // Adding a device whose serial is already registered disconnects the older object.
    registry.add_device(renewed);
    EXPECT_FALSE(old->isConnected());

    // The two objects compare equal by serial, so a removal that went by equality would take out
    // the renewed one. A late teardown of the old object must therefore affect that object alone.
    old->disconnected();
    registry.remove_device(old);

    ASSERT_EQ(registry.count(), 1u);
    EXPECT_EQ(registry.at(0), renewed);
    EXPECT_TRUE(renewed->isConnected());
}
