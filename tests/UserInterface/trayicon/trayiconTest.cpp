#include "UserInterface/trayicon/trayicon.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quorral {
namespace {

TEST(NoneTrayIcon, RunBlocksUntilStopFromAnotherThread) {
    TrayIcon tray;
    std::promise<void> entered;
    std::thread loop([&] {
        entered.set_value();
        tray.run();
    });
    entered.get_future().wait();
    tray.stop();
    loop.join();  // hangs (and the test times out) if stop did not end run
}

TEST(NoneTrayIcon, StopBeforeRunIsNotLost) {
    // An exit requested during start-up, before the loop runs.
    NoneTrayIcon tray;
    tray.stop();
    tray.run();
    tray.stop();  // a second stop is harmless
}

}  // namespace
}  // namespace quorral
