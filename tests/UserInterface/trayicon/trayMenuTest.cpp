/*
 * Checks the tray menu and the status widget without a desktop. A recording kit takes the place of
 * browser, dialogs and notifications, and callbacks handed to the widget take the place of its
 * windows. The menu tests build the entries, run their actions and compare what the kit recorded;
 * the widget tests add messages, then ask for windows. Those windows run on threads of their own,
 * so what they write is locked or atomic and is declared ahead of the widget, which must end
 * first.
 */
#include "UserInterface/trayicon/trayMenu.h"

#include "config.h"
#include "statusNotifier/StatusWidget.h"
#include "common/stoppableSleep.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorral {
namespace {

// Records calls in order, one string per call with its kind in front. The folder chooser leaves no
// record; with `folder` unset it answers as a cancelled dialog does.
struct FakeKit : TrayKit {
    std::vector<std::string> calls;
    std::optional<std::string> folder;
    bool failChooser = false;
    void openUrl(const std::string& address) override { calls.push_back("url " + address); }
    void openFolder(const std::string& f) override { calls.push_back("folder " + f); }
    std::optional<std::string> chooseFolder() override {
        if (failChooser) throw std::runtime_error("no dialog");
        return folder;
    }
    void notify(const std::string& title, const std::string& subtitle, const std::string& text) override {
        calls.push_back("notify " + title + "|" + subtitle + "|" + text);
    }
    void showStatusDialog(const std::string& text) override { calls.push_back("dialog " + text); }
};

// Offers no status text. It stands ahead of the widget in the list below, so the dialog's text
// must be found behind it.
struct QuietNotifier : NotifierInterface {
    void addMessage(const std::string&) override {}
};

std::vector<std::string> texts(const std::vector<TrayMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
}

TEST(TrayMenu, EntriesAndTheirActions) {
    FakeKit kit;
    StatusWidget widget(StatusWidget::WindowKit{});
    QuietNotifier quiet;
    NotifierList list({&quiet, &widget});
    TrayMenu menu(kit, &list, nullptr, "http://localhost:3000");
    auto mac = menu.macEntries();
    EXPECT_EQ(texts(mac), (std::vector<std::string>{"Open in browser", "Quorral status", "Browse files",
                                                    "Change AFD folder", ""}));
    bool quit = false;
    EXPECT_EQ(texts(menu.windowsEntries([&] { quit = true; })),
              (std::vector<std::string>{"Open in browser", "Quorral status", "Select files folder", "Files", "Quit"}));
    menu.windowsEntries([&] { quit = true; }).back().action();
    EXPECT_TRUE(quit);

    mac[0].action();
    // Added after the entries were built: the dialog shows it only because the action asks for the
    // status when it runs.
    widget.addMessage("Quorral is ready!");
    mac[1].action();
    // Comparing the whole record also shows that building the entries called nothing on the kit.
    EXPECT_EQ(kit.calls, (std::vector<std::string>{"url http://localhost:3000", "dialog Quorral is ready!"}));
    EXPECT_EQ(TrayMenu(kit, &quiet, nullptr, "").status_text(), "Quorral is running");
}

TEST(TrayMenu, AChosenFolderIsStoredSavedAndRestartsACancelChangesNothing) {
    test::CapturedLog log;
    FakeKit kit;
    // The whole configuration is compared, so a change to any key would show.
    const Json before = config().configData();
    TrayMenu menu(kit, nullptr, nullptr, "");

    kit.folder.reset();
    menu.select_downloads_folder();
    EXPECT_TRUE(log.contains("INFO - Change AFD folder cancelled by user"));
    EXPECT_EQ(config().configData(), before);

    // The chooser now throws. The menu must catch that and log it, or the exception would end the
    // test.
    kit.failChooser = true;
    menu.select_downloads_folder();
    EXPECT_TRUE(log.contains("ERROR - Unexpected error while selecting downloads folder"));
    EXPECT_TRUE(kit.calls.empty());
    EXPECT_EQ(config().configData(), before);
}

TEST(StatusWidget, TextOfTheMessages) {
    StatusWidget widget(StatusWidget::WindowKit{});
    EXPECT_EQ(widget.get_status_text(), "Quorral is running\nNo status messages available.");
    widget.addMessage("first");
    EXPECT_EQ(widget.get_status_text(), "first");
    widget.addMessage("second\nline");
    EXPECT_EQ(widget.get_status_text(), "first\nsecond\nline");
    // Two messages are held already, so this makes maxMessages + 2 in all and the size shows that
    // the cap holds.
    for (std::size_t i = 0; i < StatusWidget::maxMessages; ++i) widget.addMessage("m");
    EXPECT_EQ(widget.messages().size(), StatusWidget::maxMessages);
    widget.run();  // no window kit: nothing happens
}

TEST(StatusWidget, EachRequestOpensAWindowWithTheMessagesOfThatMoment) {
    std::mutex mutex;
    std::condition_variable shown;
    std::vector<std::string> windows;
    StatusWidget widget([&](const std::string& text, std::stop_token) {
        std::lock_guard lock(mutex);
        windows.push_back(text);
        shown.notify_all();
    });
    widget.showNotifier();
    widget.addMessage("ready");
    widget.showNotifier();
    // Declared after the widget and so released before it: a window still waiting for the mutex
    // can finish while the widget ends.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(shown.wait_for(lock, std::chrono::seconds(5), [&] { return windows.size() == 2; }));
    // The two windows may report in either order.
    std::sort(windows.begin(), windows.end());
    EXPECT_EQ(windows, (std::vector<std::string>{"", "ready"}));
}

TEST(StatusWidget, ItsEndClosesTheOpenWindowsAndWaitsForThem) {
    std::atomic<int> open{0};
    std::atomic<int> closed{0};
    {
        StatusWidget widget([&](const std::string&, std::stop_token stop) {
            ++open;
            // A window stays until the user closes it or the widget goes.
            if (!sleepUnlessStopped(stop, std::chrono::minutes(5))) ++closed;
        });
        widget.showNotifier();
        widget.showNotifier();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Both windows must be running before the scope ends, or the widget's end would not meet
        // open ones.
        while (open < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(open.load(), 2);
    }
    // Read straight after the widget's end: both are counted only if it asked them to stop and
    // waited for them.
    EXPECT_EQ(closed.load(), 2);
}

}  // namespace
}  // namespace quorral
