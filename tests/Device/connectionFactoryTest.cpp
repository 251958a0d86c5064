/*
 * Checks which command set class the factory builds for a type code and which log switch that
 * command set gets. A known code yields its own class, while a code that does not match exactly
 * yields the base helper and a warning. Building a helper reads the serial over the link, so a
 * reply for that query is scripted first, and an unplugged instrument makes the factory call
 * itself throw.
 */
#include "Device/connectionFactory.h"

#include "Device/CommandSetFixture.h"
#include "Device/modelConnectionHelpers.h"

using namespace quorral;
using namespace quorral::test;

TEST_F(CommandSetTest, TheFactoryPicksTheClassByTheExactTypeCode) {
    const std::vector<std::pair<std::string, std::string>> known = {
        {"346", "KV346ConnectionHelper"}, {"561", "KV561ConnectionHelper"}, {"742", "KV742ConnectionHelper"},
        {"746", "KV746ConnectionHelper"}, {"458", "KV458ConnectionHelper"}, {"738", "KV738ConnectionHelper"},
        {"735", "KV735ConnectionHelper"}, {"342", "KV342ConnectionHelper"}, {"624", "KV624ConnectionHelper"},
        {"627", "KV627ConnectionHelper"},
    };
    const connectionFactory factory(pause);
    ASSERT_EQ(factory.helper_map.size(), known.size());
    // The table is compared by index, so it also fixes the order of helper_map; a new entry there
    // needs its row at the same place here.
    for (std::size_t i = 0; i < known.size(); ++i) {
        SCOPED_TRACE(known[i].first);
        EXPECT_EQ(factory.helper_map[i].typeCode, known[i].first);
        CapturedLog caseLog;
        auto own = std::make_shared<LogEnabler>();
        link->reply("#1,N?;", "#1,N77;");
        auto helper = factory.createConnection(known[i].first, link, own);
        EXPECT_EQ(helper->className(), known[i].second);
        EXPECT_EQ(helper->logCondition, own);
        EXPECT_EQ(helper->serial, "77");
        EXPECT_TRUE(caseLog.contains("INFO - helper_class: " + known[i].second));
    }
    // The casts show that the 746 helper can be used as a 742 helper, and the 627 helper as a 624
    // helper.
    EXPECT_NE(dynamic_cast<KV742ConnectionHelper*>(factory.createConnection("746", link).get()), nullptr);
    EXPECT_NE(dynamic_cast<KV624ConnectionHelper*>(factory.createConnection("627", link).get()), nullptr);

    // An unknown code, an empty one and "742 " with a trailing blank: codes are compared without
    // trimming.
    for (const std::string type : {"568", "", "742 "}) {
        SCOPED_TRACE("'" + type + "'");
        CapturedLog caseLog;
        auto own = std::make_shared<LogEnabler>();
        auto helper = factory.createConnection(type, link, own);
        EXPECT_EQ(helper->className(), "connectionHelper");
        EXPECT_EQ(helper->logCondition, own);
        EXPECT_TRUE(caseLog.contains("WARNING - Unsupported device type: " + type + ", using base helper"));
    }
    const auto generic = factory.getDefaultConnection(link);
    EXPECT_EQ(generic->className(), "connectionHelper");
    EXPECT_EQ(generic->logCondition, sharedLogEnabler());
    EXPECT_EQ(factory.createConnection("742", link)->logCondition, sharedLogEnabler());
}

TEST_F(CommandSetTest, TheFactoryPassesDisconnectedFromTheSerialRead) {
    link->reply("#1,N?;", disconnectedFailure());
    EXPECT_THROW(connectionFactory(pause).createConnection("742", link), Disconnected);
}
