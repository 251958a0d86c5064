/*
 * Checks how deviceFactory turns the answers on a link into either a docking station or an
 * instrument. Constructing the factory asks the type and then the subtype; create() uses both to
 * choose between the caller's dock creator and a device built on the same link. The tests script
 * the link's replies, then compare the questions sent with the object made. Failures surface at
 * two points: a missing type stops construction, a missing dock creator stops create().
 */
#include "Device/deviceFactory.h"

#include "Device/DeviceFixture.h"

using namespace quorral;
using namespace quorral::test;
using ::testing::ElementsAre;

// Both values are compared as text, not as numbers: "03" is not "3", and " 346" or "3460" is not
// "346". The subtype counts only together with the type, so 742 with subtype 3 is no dock.
TEST(deviceFactory, ADockingStationIsType346WithSubtype3_4_10Or11) {
    const struct {
        const char* type;
        const char* subtype;
        bool dock;
    } cases[] = {
        {"346", "3", true},  {"346", "4", true},   {"346", "10", true}, {"346", "11", true},
        {"346", "1", false}, {"346", "03", false}, {"346", "5", false}, {"742", "3", false},
        {"742", "10", false}, {"3460", "3", false}, {" 346", "3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(deviceFactory::isDock(c.type, c.subtype), c.dock) << c.type << "/" << c.subtype;
}

TEST_F(DeviceTest, TheFactoryMakesADockingStationOrAnInstrumentOnTheSameLink) {
    struct Made {
        std::shared_ptr<ConnectionInterface> link;
        int period;
    };
    // Subtype 10 takes the dock branch and subtype 1 the instrument branch. Both get a fresh link
    // and log, so neither can pass on what the other left behind.
    for (const std::string subtype : {"10", "1"}) {
        SCOPED_TRACE(subtype);
        CapturedLog caseLog;
        auto own = std::make_shared<ScriptedLink>();
        own->reply("#1,U?;", "#1,U346;").reply("#7,US;", "#7,US," + subtype + ";").reply("#1,N?;", "#1,N900;");
        std::vector<Made> docks;
        auto dock = std::make_shared<PlainMember>(registry);
        const deviceFactory::DockCreator makeDock = [&](std::shared_ptr<ConnectionInterface> on, int period) {
            docks.push_back({std::move(on), period});
            return dock;
        };

        const deviceFactory factory(own, environment());
        EXPECT_EQ(factory.type, "346");
        EXPECT_EQ(factory.subtype, subtype);
        EXPECT_EQ(factory.interface, own);
        const auto made = factory.create(makeDock);

        EXPECT_TRUE(caseLog.contains("INFO - Creating device type 346 subtype " + subtype));
        if (subtype == "10") {
            EXPECT_TRUE(caseLog.contains("INFO - Dock detected"));
            ASSERT_EQ(docks.size(), 1u);
            EXPECT_EQ(docks[0].link, own);
            EXPECT_EQ(docks[0].period, 4);
            EXPECT_EQ(made.dock, dock);
            EXPECT_EQ(made.device, nullptr);
            // The serial question is scripted too but does not appear here: a dock is made from
            // type and subtype alone.
            EXPECT_THAT(own->sent(), ElementsAre("#1,U?;", "#7,US;"));
        } else {
            EXPECT_FALSE(caseLog.contains("Dock detected"));
            EXPECT_TRUE(docks.empty());
            EXPECT_EQ(made.dock, nullptr);
            ASSERT_NE(made.device, nullptr);
            EXPECT_EQ(made.device->type(), "346");
            EXPECT_EQ(made.device->subtype(), "1");
            EXPECT_EQ(made.device->serial(), "900");
            EXPECT_EQ(made.device->info().name, "KV 346A");
            EXPECT_TRUE(made.device->shouldConnectPellora());
            // The device holds the link inside a connection object of its own, so the inner link
            // is what must equal the one passed in.
            EXPECT_EQ(made.device->connectionInterface()->connectionInterface(), own);
            EXPECT_FALSE(made.device->loopStarted());
        }
    }
}

TEST_F(DeviceTest, AFactoryWithoutATypeNeverAsksTheSubtype) {
    // The reply merely echoes the question and so carries no type. The subtype reply is scripted
    // to show that it goes unused.
    link->reply("#1,U?;", "#1,U?;").reply("#7,US;", "#7,US,1;");
    try {
        deviceFactory factory(link, environment());
        FAIL() << "made a factory without a type";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to get dev type");
    }
    // Ten tries for the type, then the constructor gives up.
    EXPECT_EQ(link->sent(), std::vector<std::string>(10, "#1,U?;"));
}

TEST_F(DeviceTest, ADockingStationWithoutACreatorIsRefused) {
    link->reply("#1,U?;", "#1,U346;").reply("#7,US;", "#7,US,3;");
    const deviceFactory factory(link, environment());
    // Type 346 with subtype 3 constructs without trouble; the refusal comes only when create()
    // finds a dock and has no creator to hand it to.
    EXPECT_THROW(factory.create(), std::logic_error);
}
