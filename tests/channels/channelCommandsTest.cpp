#include "channels/channelCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
    ChannelCommands commands(4, "test-channel", 20ms);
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
    // "b" runs while "a" is held up; a2 waits behind a1.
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

// While no command is held up, the channels' commands run one after another
// (as a loop would run them); one that is held up hands the others over to
// another thread, up to the bound.
TEST(ChannelCommands, QuickCommandsRunOneAfterAnotherAndAHeldUpOneHandsTheRestOver) {
    {
        std::atomic<int> running{0}, most{0}, ran{0};
        ChannelCommands commands(8, "test-channel", 10s);
        commands.start();
        for (int i = 0; i < 40; ++i) {
            commands.run("c" + std::to_string(i % 10), [&] {
                most = std::max(most.load(), ++running);
                std::this_thread::sleep_for(1ms);
                --running;
                ++ran;
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ran < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        commands.stop();
        EXPECT_EQ(ran.load(), 40);
        EXPECT_EQ(most.load(), 1);
    }
    // Two commands held up at once: a third thread takes "c", unless the
    // bound is two threads.
    for (const std::size_t bound : {3, 2}) {
        Journal journal;
        ChannelCommands commands(bound, "test-channel", 50ms);
        commands.start();
        for (const std::string channel : {"a", "b"}) {
            commands.run(channel, [&journal, channel] {
                journal.note(channel + " begins");
                journal.waitAt(channel);
                journal.note(channel + " ends");
            });
        }
        commands.run("c", [&] { journal.note("c"); });
        ASSERT_TRUE(journal.waitFor("b begins"));
        if (bound == 3) {
            EXPECT_TRUE(journal.waitFor("c"));
        } else {
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"a begins", "b begins"}));
        }
        EXPECT_EQ(commands.threadCount(), bound);
        journal.open("a");
        ASSERT_TRUE(journal.waitFor("c"));
        journal.open("b");
        commands.stop();
        EXPECT_EQ(commands.threadCount(), 0u);
    }
}
