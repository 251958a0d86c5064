/*
 * Drives an EventManager from outside: callbacks are registered for an event, the event is
 * triggered, and what ran is read back from captured variables and standard output. Each test
 * builds its own manager, so no registration carries over into the next one.
 */
#include "CallbackManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace quorral;

TEST(EventManager, RunsCallbacksInOrderWithTheirArgumentsAndSkipsFailures) {
    EventManager bus;
    std::vector<std::string> seen;
    bus.registerCallback(EventName::NEW_PASSWORD, [&](const Json&) { seen.push_back("first"); });
    // It throws between two recording callbacks, so the later ones prove that a failure is printed
    // and does not end the trigger.
    bus.registerCallback(EventName::NEW_PASSWORD, [&](const Json&) { throw std::runtime_error("boom"); });
    auto third = [&](const Json& args) { seen.push_back("third " + args.dump()); };
    bus.registerCallback(EventName::NEW_PASSWORD, third);
    // Registering the same callable twice makes it run twice, hence `expected` appears two times
    // below.
    bus.registerCallback(EventName::NEW_PASSWORD, third);

    testing::internal::CaptureStdout();
    bus.trigger(EventName::NEW_PASSWORD, Json{{"file", 1}, {"downloadProcess", nullptr}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in callback for EventName.NEW_PASSWORD: boom\n");
    const std::string expected = "third {\"file\":1,\"downloadProcess\":null}";
    EXPECT_EQ(seen, (std::vector<std::string>{"first", expected, expected}));
}

TEST(EventManager, EventsWithoutCallbacksAndWrongEventTypes) {
    EventManager bus;
    bool called = false;
    bus.registerCallback(EventName::SET_CONFIG, [&](const Json&) { called = true; });
    bus.trigger(EventName::UPDATE_START, "x");
    EXPECT_FALSE(called);
    EXPECT_THROW(bus.registerCallback(static_cast<EventName>(42), [](const Json&) {}), std::invalid_argument);
    EXPECT_EQ(eventValueText(EventName::AFD_DOWNLOAD_PROGRESS), "download progress");
    EXPECT_EQ(eventFullName(EventName::DOWNLOAD_FINISH), "EventName.DOWNLOAD_FINISH");
}

TEST(EventManager, RegistrationDuringTriggersIsSafe) {
    EventManager bus;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread raiser([&] {
        while (!stop) bus.trigger(EventName::AFD_DOWNLOAD_PROGRESS);
    });
    for (int i = 0; i < 200; ++i) bus.registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, [&](const Json&) { ++calls; });
    stop = true;
    raiser.join();
    // How often callbacks ran during the race depends on timing, so counting restarts after the
    // join, when one trigger must give exactly 200.
    calls = 0;
    bus.trigger(EventName::AFD_DOWNLOAD_PROGRESS);
    EXPECT_EQ(calls, 200);
}
