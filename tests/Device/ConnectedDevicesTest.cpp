/*
 * Checks how a ConnectedDevices registry and its members keep each other in step when members
 * join, leave or are lost. Removal can start on either side: the registry disconnects a member it
 * drops, and a member's own teardown asks the registry to drop it. The tests therefore count two
 * things on each member, `calls` and `teardowns`, and compare them with the list that remains.
 * Apart from the check of the process-wide instance, each test makes a registry of its own.
 */
#include "Device/ConnectedDevices.h"

#include "Device/DeviceFixture.h"

#include <future>
#include <thread>

using namespace quorral;
using namespace quorral::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Plain pointers let ElementsAre compare identity and order, so two members with the same serial
// still count as different. The pointers are usable only while the test holds the owning shared
// pointers.
std::vector<disConnectable*> raw(const std::vector<ConnectedDevices::Member>& members) {
    std::vector<disConnectable*> out;
    for (const auto& member : members) out.push_back(member.get());
    return out;
}

}  // namespace

TEST(ConnectedDevices, TheProcessHasOneRegistry) {
    // std::launch::async forces the lookup onto another thread, so the equal addresses show that
    // the instance is not one per thread.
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
    // With one member the valid positions are 0 and -1, so 1 and -2 are the first ones beyond
    // either end.
    EXPECT_THROW(registry.at(1), std::out_of_range);
    EXPECT_THROW(registry.at(-2), std::out_of_range);
    registry.add_device(last);
    registry.add_device(last);  // once only
    EXPECT_EQ(registry.count(), 2u);
    EXPECT_EQ(registry.at(0), first);
    EXPECT_EQ(registry.at(-1), last);
    EXPECT_EQ(registry.at(-2), first);
    EXPECT_THROW(registry.at(-3), std::out_of_range);
    // Adding a member a second time must not be taken for a replacement, which would disconnect
    // it.
    EXPECT_EQ(last->calls.load(), 0);
}

TEST(ConnectedDevices, RemovingTakesTheEntryOutThenDisconnectsTheMemberOnce) {
    ConnectedDevices registry;
    auto leaving = std::make_shared<PlainMember>(registry, true);
    auto staying = std::make_shared<PlainMember>(registry, true);
    auto stranger = std::make_shared<PlainMember>(registry, true);
    registry.add_device(leaving);
    registry.add_device(staying);

    // Removing a member that was never added must neither disconnect it nor disturb the others.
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
    // The count is 2 because the loss comes in from the member's side: the test's own call starts
    // the teardown, the teardown calls remove_device, and that finds the entry and calls
    // disconnected again. The teardown still runs once.
    EXPECT_EQ(staying->calls.load(), 2);
    EXPECT_EQ(registry.count(), 0u);
}

namespace {

// A member that equals every member with its serial, as instruments do.
class SerialMember : public PlainMember {
public:
    SerialMember(ConnectedDevices& registry, std::string serial)
        : PlainMember(registry, true), serial_(std::move(serial)) {}
    bool sameMember(const disConnectable& other) const override {
        // The pointer form of dynamic_cast gives null for a member of another class, so such a
        // member compares as different instead of raising an exception.
        const auto* member = dynamic_cast<const SerialMember*>(&other);
        return member != nullptr && member->serial_ == serial_;
    }

private:
    std::string serial_;
};

}  // namespace

TEST(ConnectedDevices, AnInstrumentPluggedInAgainIsListedOnceWhateverOrderItsPluggingsLeaveIn) {
    ConnectedDevices registry;
    auto other = std::make_shared<SerialMember>(registry, "222");
    auto earlier = std::make_shared<SerialMember>(registry, "111");
    registry.add_device(earlier);
    registry.add_device(other);

    // The new plugging joins: the earlier one leaves and is torn down.
    auto later = std::make_shared<SerialMember>(registry, "111");
    // The list goes from 111, 222 to 222, 111: the new plugging is appended at the end and does
    // not take over the earlier one's position.
    registry.add_device(later);
    EXPECT_THAT(raw(registry.get_devices()), ElementsAre(other.get(), later.get()));
    EXPECT_EQ(earlier->teardowns.load(), 1);

    // Its removal, reported late, and its own teardown leave the new one listed.
    registry.remove_device(earlier);
    earlier->disconnected();
    EXPECT_THAT(raw(registry.get_devices()), ElementsAre(other.get(), later.get()));
    EXPECT_EQ(later->calls.load(), 0);

    // A plugging removed before the new one joined: the same.
    registry.remove_device(later);
    auto third = std::make_shared<SerialMember>(registry, "111");
    registry.add_device(third);
    later->disconnected();
    EXPECT_THAT(raw(registry.get_devices()), ElementsAre(other.get(), third.get()));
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
    // The walk must run over the list as it stood when fetched. Members drop out during it and
    // `latecomer` joins after the first step, yet three visits are expected and `latecomer` is not
    // among them.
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
    // The teardown of `weather` does not call the registry back, so clear has to drop the entry
    // itself, and its single call is the one made by clear.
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
        // `t` is captured by value because the loop goes on changing it while the threads run. All
        // three walk the members in the same order, which makes them likely to meet on the same
        // one.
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
    // Whichever thread comes first, the teardown count of a member must end at 1, neither skipped
    // nor repeated.
    for (const auto& member : members) EXPECT_EQ(member->teardowns.load(), 1);
}
