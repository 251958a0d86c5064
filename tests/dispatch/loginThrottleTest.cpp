/*
 * Drives the login throttle with a hand-moved clock and checks the wait it imposes per address.
 * Four failures are free, the fifth starts a wait that doubles up to 30 s, and a success or a
 * quiet minute starts the count again.
 */
#include "dispatch/loginThrottle.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace quorral;
using namespace std::chrono_literals;

TEST(LoginThrottle, WaitsDoubleAfterFiveFailuresPerAddressUntilASuccess) {
    LoginThrottle::Clock::time_point now{};
    LoginThrottle throttle([&] { return now; });
    for (int i = 0; i < 4; ++i) {
        throttle.failed("10.0.0.1");
        EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s) << i;
    }
    // Each failure once allowed again: 1, 2, 4, 8, 16, 30, 30 s.
    for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
        throttle.failed("10.0.0.1");
        EXPECT_EQ(throttle.waitFor("10.0.0.1"), wait);
        EXPECT_EQ(throttle.waitFor("10.0.0.2"), 0s);
        now += wait;
        EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s);
    }
    throttle.succeeded("10.0.0.1");
    throttle.failed("10.0.0.1");
    EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s);

    // Failures older than a minute no longer count.
    for (int i = 0; i < 4; ++i) throttle.failed("10.0.0.3");
    now += 61s;
    // Were the four old failures still counted, this would be the fifth and the wait would be 1 s.
    throttle.failed("10.0.0.3");
    EXPECT_EQ(throttle.waitFor("10.0.0.3"), 0s);
}
