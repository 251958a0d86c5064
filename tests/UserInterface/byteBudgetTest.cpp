#include "UserInterface/byteBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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
