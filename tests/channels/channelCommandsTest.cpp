#include "channels/channelCommands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;

namespace {

// What the commands did, in order; gates the commands wait at.
struct Journal {
    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        lines.push_back(what);
        changed.notify_all();
    }
    void open(const std::string& gate) {
        std::lock_guard lock(mutex);
        opened.push_back(gate);
        changed.notify_all();
    }
    void waitAt(const std::string& gate) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return std::find(opened.begin(), opened.end(), gate) != opened.end(); });
    }
    bool waitFor(const std::string& line) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::string> opened;
};

// Says when it is destroyed: a command dropped unrun.
struct Sentinel {
    Journal* journal = nullptr;
    std::string name;
    ~Sentinel() {
        if (journal) journal->note(name + " gone");
    }
};

}  // namespace

TEST(ChannelCommands, OneChannelRunsOneCommandAtATimeInOrderBesideTheOthers) {
    Journal journal;
    ChannelCommands commands(4, "test-channel");
    commands.start();
    commands.run("a", [&] {
        journal.note("a1 begins");
        journal.waitAt("a1");
        journal.note("a1 ends");
    });
    commands.run("a", [&] { journal.note("a2"); });
    commands.run("b", [&] { journal.note("b1"); });
    commands.run("a", [&] { throw std::runtime_error("refused"); });
    commands.run("a", [&] { journal.note("a4"); });
    // "b" runs while "a" waits; a2 waits behind a1.
    ASSERT_TRUE(journal.waitFor("b1"));
    ASSERT_TRUE(journal.waitFor("a1 begins"));
    EXPECT_EQ(journal.snapshot().size(), 2u);
    journal.open("a1");
    ASSERT_TRUE(journal.waitFor("a4"));
    std::vector<std::string> a;
    for (const auto& line : journal.snapshot()) {
        if (line != "b1") a.push_back(line);
    }
    // A command that throws does not end its channel's others.
    EXPECT_EQ(a, (std::vector<std::string>{"a1 begins", "a1 ends", "a2", "a4"}));
    EXPECT_LE(commands.threadCount(), 4u);
    commands.stop();
}

TEST(ChannelCommands, StopDropsWhatWaitsAndWaitsForWhatRuns) {
    Journal journal;
    ChannelCommands commands(2, "test-channel");
    commands.start();
    commands.run("a", [&] {
        journal.note("a1 begins");
        journal.waitAt("a1");
        journal.note("a1 ends");
    });
    auto second = std::make_shared<Sentinel>();
    second->journal = &journal;
    second->name = "a2";
    commands.run("a", [&journal, second] { journal.note("a2 ran"); });
    second.reset();
    ASSERT_TRUE(journal.waitFor("a1 begins"));
    std::thread stopping([&] {
        commands.stop();
        journal.note("stopped");
    });
    // The waiting one is dropped first; the stop then waits for a1.
    ASSERT_TRUE(journal.waitFor("a2 gone"));
    journal.open("a1");
    stopping.join();
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"a1 begins", "a2 gone", "a1 ends", "stopped"}));
    // Nothing runs after the stop.
    commands.run("b", [&] { journal.note("b1"); });
    EXPECT_EQ(journal.snapshot().size(), 4u);
}
