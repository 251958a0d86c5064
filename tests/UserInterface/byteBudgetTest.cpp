#include "UserInterface/byteBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;

TEST(BudgetWait, ASharePassedOverByTheWaitGoesBackWhenGrantedLater) {
    ByteBudget budget(100);
    BudgetWait wait;
    EXPECT_TRUE(wait.take(budget, 60, 1s));  // fits at once
    EXPECT_FALSE(wait.take(budget, 60, 50ms));
    // The share the timed-out wait had asked for is granted once there is
    // room, and given back at once: nothing stays taken.
    budget.give(60);
    EXPECT_EQ(budget.available(), 100u);

    // A share beyond the capacity takes all of it.
    EXPECT_TRUE(wait.take(budget, 500, 1s));
    EXPECT_EQ(budget.available(), 0u);
    budget.give(100);
}

TEST(BudgetWait, AWaitEndsWithTheGrantOrTheCancel) {
    ByteBudget budget(100);
    ASSERT_TRUE(budget.tryTake(100));
    BudgetWait wait;
    auto granted = std::async(std::launch::async, [&] { return wait.take(budget, 40, 10s); });
    std::this_thread::sleep_for(50ms);
    budget.give(50);
    EXPECT_TRUE(granted.get());
    EXPECT_EQ(budget.available(), 10u);

    auto cancelled = std::async(std::launch::async, [&] { return wait.take(budget, 40, 10s); });
    std::this_thread::sleep_for(50ms);
    const auto before = std::chrono::steady_clock::now();
    wait.cancel();
    EXPECT_FALSE(cancelled.get());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // Called off for good, also for a share that would fit.
    budget.give(90);
    EXPECT_FALSE(wait.take(budget, 1, 10s));
    EXPECT_EQ(budget.available(), 100u);
}

// A budget shared by clients: one client holds at most a quarter (or one
// share of any size); what waits on its own bound never holds others back,
// and what waits for room is granted in arrival order.
TEST(ByteBudget, OneClientHoldsAtMostItsPartAndOthersGoPastItsWaits) {
    ByteBudget budget(100, ByteBudget::Sharing::perClient);
    std::vector<std::string> grants;
    auto grant = [&](std::string name) { return [&grants, name] { grants.push_back(name); }; };

    EXPECT_TRUE(budget.take(60, grant("a1"), "a"));   // more than a quarter: its first share
    EXPECT_FALSE(budget.take(1, grant("a2"), "a"));   // beyond its part
    EXPECT_TRUE(budget.take(25, grant("b1"), "b"));   // other clients go past it
    EXPECT_FALSE(budget.take(20, grant("c1"), "c"));  // no room: waits
    EXPECT_FALSE(budget.take(5, grant("d1"), "d"));   // behind c1, although it would fit
    EXPECT_FALSE(budget.tryTake(5, "e"));

    budget.give(25, "b");
    EXPECT_EQ(grants, (std::vector<std::string>{"c1", "d1"}));
    budget.give(60, "a");  // a's own waits now
    EXPECT_EQ(grants, (std::vector<std::string>{"c1", "d1", "a2"}));
    EXPECT_EQ(budget.available(), 100u - 20 - 5 - 1);

    // Within its part a client takes several shares.
    ByteBudget shared(100, ByteBudget::Sharing::perClient);
    EXPECT_TRUE(shared.tryTake(10, "a"));
    EXPECT_TRUE(shared.tryTake(15, "a"));
    EXPECT_FALSE(shared.tryTake(1, "a"));
    // A pooled budget bounds no client.
    ByteBudget pooled(100);
    EXPECT_TRUE(pooled.tryTake(60, "a"));
    EXPECT_TRUE(pooled.tryTake(40, "a"));
}
