/*
 * Checks how a JSON request picks members out of the registry, and how a lost device is taken out
 * of it. parse_devices walks the registry and keeps the members whose serials the request names,
 * so the result follows registration order. removedDevice acts on a member only while the registry
 * holds it, which makes a repeated call harmless.
 */
#include "Device/deviceSelection.h"

#include "Device/DeviceFixture.h"

using namespace quorral;
using namespace quorral::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(DeviceTest, ARequestSelectsMembersByTheirSerialsInRegistryOrder) {
    auto a = make("0123", "742", std::make_shared<ScriptedLink>());
    auto b = make("555", "742", std::make_shared<ScriptedLink>());
    // A member of another kind sits between the instruments: a request for everything includes it,
    // while the lists of serials below pass over it.
    auto weather = std::make_shared<PlainMember>(registry);
    auto c = make("777", "742", std::make_shared<ScriptedLink>());
    for (const std::shared_ptr<disConnectable>& member : std::initializer_list<std::shared_ptr<disConnectable>>{a, b, weather, c}) {
        registry.add_device(member);
    }
    const std::vector<disConnectable*> all = {a.get(), b.get(), weather.get(), c.get()};

    // Empty or false-like requests mean all members. In a list, a number is compared with the
    // serial read as a number and a string with its exact text. Entries of other kinds, such as
    // 1.5, null or true, match nothing and raise no error, and neither does the largest unsigned
    // 64-bit number.
    const struct {
        const char* request;
        std::vector<disConnectable*> selected;
    } cases[] = {
        {"[]", all},
        {"null", all},
        {"false", all},
        {"0", all},
        {"\"\"", all},
        {"[123]", {a.get()}},                 // "0123" reads as 123
        {"[\"123\"]", {}},                     // texts match exactly
        {"[\"0123\"]", {a.get()}},
        {"[777, \"777\", 999, 123]", {a.get(), c.get()}},  // registry order, once each
        {"[\"555\", 1.5, null, true]", {b.get()}},
        {"[18446744073709551615]", {}},
    };
    for (const auto& s : cases) {
        SCOPED_TRACE(s.request);
        std::vector<disConnectable*> got;
        for (const auto& member : parse_devices(Json::parse(s.request), registry)) got.push_back(member.get());
        EXPECT_EQ(got, s.selected);
    }
    // A value that is neither a list nor false-like is an error, even a string that equals a
    // registered serial.
    EXPECT_THROW(parse_devices(Json(true), registry), std::invalid_argument);
    EXPECT_THROW(parse_devices(Json("555"), registry), std::invalid_argument);

    // Registered after the table, because a number in a request makes parse_devices read this
    // serial as a number, which throws. Asking for it as text needs no conversion.
    auto lettered = make("A1", "742", std::make_shared<ScriptedLink>());
    registry.add_device(lettered);
    EXPECT_THAT(parse_devices(Json::parse(R"(["A1"])"), registry), ElementsAre(lettered));
    EXPECT_THROW(parse_devices(Json::parse("[1]"), registry), ConversionError);

    ConnectedDevices empty;
    // With an empty registry even true, refused above, gives an empty result.
    EXPECT_THAT(parse_devices(Json(true), empty), IsEmpty());
}

TEST_F(DeviceTest, RemovedDeviceTearsDownOnlyRegisteredMembers) {
    auto member = make("555", "742", std::make_shared<ScriptedLink>());
    auto stranger = make("777", "742", std::make_shared<ScriptedLink>());
    registry.add_device(member);

    removedDevice(*stranger, registry);
    EXPECT_TRUE(stranger->isConnected());
    removedDevice(*member, registry);
    EXPECT_FALSE(member->isConnected());
    EXPECT_EQ(registry.count(), 0u);
    removedDevice(*member, registry);
    // One record for three calls: neither the unregistered device nor the second removal stores
    // anything.
    EXPECT_EQ(store.kinds(), std::vector<std::string>{"latest disconnected"});
}
