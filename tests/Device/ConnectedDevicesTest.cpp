#include "Device/ConnectedDevices.h"

#include "Device/DeviceFixture.h"

#include <future>
#include <thread>

using namespace quorral;
using namespace quorral::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

std::vector<disConnectable*> raw(const std::vector<ConnectedDevices::Member>& members) {
    std::vector<disConnectable*> out;
    for (const auto& member : members) out.push_back(member.get());
    return out;
}

}  // namespace

TEST(ConnectedDevices, TheProcessHasOneRegistry) {
    auto other = std::async(std::launch::async, [] { return &ConnectedDevices::instance(); });
    EXPECT_EQ(&ConnectedDevices::instance(), other.get());
}

TEST(ConnectedDevices, PositionsCountFromEitherEnd) {
    ConnectedDevices registry;
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_THAT(registry.get_devices(), IsEmpty());
    EXPECT_THROW(registry.at(0), std::out_of_range);

    auto first = std::make_shared<PlainMember>(registry);
    auto last = std::make_shared<PlainMember>(registry);
    registry.add_device(first);
    EXPECT_THROW(registry.at(1), std::out_of_range);
    EXPECT_THROW(registry.at(-2), std::out_of_range);
    registry.add_device(last);
    registry.add_device(last);  // no duplicate check
    EXPECT_EQ(registry.count(), 3u);
    EXPECT_EQ(registry.at(0), first);
    EXPECT_EQ(registry.at(-1), last);
    EXPECT_EQ(registry.at(-3), first);
    EXPECT_THROW(registry.at(-4), std::out_of_range);
}

TEST(ConnectedDevices, RemovingTakesTheEntryOutThenDisconnectsTheMemberOnce) {
    ConnectedDevices registry;
    auto leaving = std::make_shared<PlainMember>(registry, true);
    auto staying = std::make_shared<PlainMember>(registry, true);
    auto stranger = std::make_shared<PlainMember>(registry, true);
    registry.add_device(leaving);
    registry.add_device(staying);

    registry.remove_device(stranger);
    EXPECT_EQ(stranger->calls.load(), 0);
    EXPECT_EQ(registry.count(), 2u);

    // The member's teardown calls remove_device again; that finds nothing.
    registry.remove_device(leaving);
    EXPECT_EQ(leaving->calls.load(), 1);
    EXPECT_EQ(leaving->teardowns.load(), 1);
    EXPECT_THAT(raw(registry.get_devices()), ElementsAre(staying.get()));

    // A member lost on its own side leaves once and is torn down once.
    staying->disconnected();
    EXPECT_EQ(staying->teardowns.load(), 1);
    EXPECT_EQ(staying->calls.load(), 2);
    EXPECT_EQ(registry.count(), 0u);
}

TEST(ConnectedDevices, AWalkVisitsEveryMemberWhileTheyLeave) {
    ConnectedDevices registry;
    std::vector<std::shared_ptr<PlainMember>> members;
    for (int i = 0; i < 3; ++i) {
        members.push_back(std::make_shared<PlainMember>(registry, true));
        registry.add_device(members.back());
    }
    auto latecomer = std::make_shared<PlainMember>(registry, true);

    int visited = 0;
    for (const auto& member : registry.get_devices()) {
        ++visited;
        member->disconnected();
        if (visited == 1) registry.add_device(latecomer);
    }

    EXPECT_EQ(visited, 3);
    for (const auto& member : members) EXPECT_EQ(member->teardowns.load(), 1);
    EXPECT_EQ(latecomer->calls.load(), 0);
    EXPECT_THAT(raw(registry.get_devices()), ElementsAre(latecomer.get()));
}

TEST(ConnectedDevices, ClearDisconnectsEveryMemberAndEmptiesTheList) {
    ConnectedDevices registry;
    auto first = std::make_shared<PlainMember>(registry, true);
    auto second = std::make_shared<PlainMember>(registry, true);
    auto weather = std::make_shared<PlainMember>(registry, false);  // stays in the list by itself
    for (const auto& member : {first, second, weather}) registry.add_device(member);

    registry.clear();

    for (const auto& member : {first, second, weather}) EXPECT_EQ(member->teardowns.load(), 1);
    EXPECT_EQ(weather->calls.load(), 1);
    EXPECT_EQ(registry.count(), 0u);
}

TEST(ConnectedDevices, MembersLeavingFromManyThreadsLeaveOnceEach) {
    ConnectedDevices registry;
    std::vector<std::shared_ptr<PlainMember>> members;
    for (int i = 0; i < 64; ++i) {
        members.push_back(std::make_shared<PlainMember>(registry, true));
        registry.add_device(members.back());
    }
    // Every member is removed by two threads at once and torn down by a third.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (const auto& member : members) {
                if (t == 2) {
                    member->disconnected();
                } else {
                    registry.remove_device(member);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(registry.count(), 0u);
    for (const auto& member : members) EXPECT_EQ(member->teardowns.load(), 1);
}
