/*
 * Exercises the way the program ends: building and starting the restart helper, running the finish
 * callbacks, and delaying or dropping requests on a timer thread. A restart logs, starts the
 * helper, waits one second and then goes through the same exit as a plain exit request. The
 * callbacks run once per manager, however many requests arrive and from whichever thread. Most
 * tests compare the exact log, so the wording and order of the messages are part of what is
 * checked.
 */
#include "FinishProgramManager.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::readFile;
using quorral::test::TempDir;

TEST(FinishProgramManager, BuildsTheRestartCommandPerSystem) {
    // In the darwin row the helper's path is in single quotes because it contains a blank and
    // passes through a shell. Its argument is the folder that holds the bundle: "/Apps/My Q.app"
    // gives /Apps.
    const struct {
        RestartPlatform platform;
        std::vector<std::string> command;
        const char* logLine;
    } cases[] = {
        // The helper needs no rights the gateway lacks: it is started
        // directly, and told which process to wait for.
        {{"linux", true, "/opt/q", ""}, {"/opt/q/restart", std::to_string(::getpid())}, "INFO - Restarting program"},
        {{"linux", false, "/src", ""}, {"/bin/sh", "/src/restart.sh"}, "INFO - Restarting script"},
        {{"windows", true, "C:/q", ""}, {"C:/q/restart.exe", std::to_string(::getpid())}, "INFO - Restarting program"},
        {{"darwin", true, "/Apps/My Q.app/Contents/MacOS", "/Apps/My Q.app"},
         {"osascript", "-e",
          "do shell script \"'/Apps/My Q.app/Contents/MacOS/restart' /Apps\" with administrator privileges"},
         "INFO - Restarting program with AppleScript osascript -e do shell script"},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        FinishProgramManager fpm(c.platform);
        EXPECT_EQ(fpm.build_command(), c.command) << c.platform.system;
        EXPECT_TRUE(log.contains(c.logLine)) << c.platform.system;
    }
}

TEST(FinishProgramManager, RestartLogsStartsTheHelperWaitsAndRequestsTheExit) {
    TempDir dir;
    CapturedLog log;
    std::vector<std::string> events;
    // The injected wait records its length instead of sleeping, so the test sees both the 1000 ms
    // and their place in the order.
    FinishProgramManager fpm({"windows", true, dir.path(), ""},
                             [&](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); });
    fpm.addFinishCallback([&] { events.push_back("tray stop"); });
    fpm.addFinishCallback([&] { events.push_back("broadcaster stop"); });
    fpm.request_restart();
    // The wait comes before the callbacks, which gives the helper its lead, and the callbacks run
    // in the order they were registered.
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 1000", "tray stop", "broadcaster stop"}));
    const std::string helper = (dir / "restart.exe").string();
    // The temporary folder holds no restart.exe, so the launch fails. The exit goes on all the
    // same, and the "has started" line is logged even though the error follows it.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO - Restart requested",
                               "INFO - Restarting program",
                               "WARNING - background restart helper has started: " + helper + " " +
                                   std::to_string(::getpid()),
                               "ERROR - failed to launch restart helper: No such file or directory: '" + helper + "'",
                               "INFO - Exit requested",
                           }));
}

TEST(FinishProgramManager, HelperRunsDetachedInANewSessionWithoutOurFiles) {
    TempDir dir;
    CapturedLog log;
    const auto out = dir / "out";
    // The helper reports its session and whether descriptor 3 and up are open.
    const std::string script = "echo \"$(ps -o sid= -p $$ | tr -d ' ') $$ $(ls /proc/$$/fd | wc -l)\" > '" +
                               out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'";
    FinishProgramManager fpm({"linux", true, dir.path(), ""});
    fpm.run_restart_helper({"/bin/sh", "-c", script});
    // Waits up to 200 x 10 ms = 2 s. The script writes to a .tmp file and renames it, so once this
    // name exists the report is complete.
    for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream report(readFile(out));
    long sid = 0, pid = 0, fds = 0;
    report >> sid >> pid >> fds;
    EXPECT_EQ(sid, pid);          // the helper leads a session of its own
    EXPECT_NE(sid, getsid(0));
    EXPECT_LE(fds, 4);            // stdin, stdout, stderr and the one ls opens
    EXPECT_FALSE(log.contains("ERROR"));
}

TEST(FinishProgramManager, AHelperThatSudoRefusesAtOnceIsReported) {
    CapturedLog log;
    FinishProgramManager fpm({"linux", true, "/", ""});
    // The log is checked right after this call, so the call itself has to notice a helper that
    // ends at once and report its exit status.
    fpm.run_restart_helper({"/bin/sh", "-c", "echo 'sudo: a password is required' >&2; exit 1"});
    EXPECT_TRUE(log.contains("ERROR - failed to launch restart helper: /bin/sh ended with exit status 1"));
}

TEST(FinishProgramManager, OneExitRunsWhoeverAsksAndHoweverOften) {
    CapturedLog log;
    FinishProgramManager fpm({"linux", true, "/", ""});
    int calls = 0;
    auto cb = [&] { ++calls; };
    fpm.addFinishCallback(cb);
    fpm.addFinishCallback(cb);  // registered twice: called twice, once per exit
    // This first request runs both registrations; the later ones only log that they were ignored.
    fpm.request_exit();
    fpm.request_exit();
    fpm.request_restart();
    fpm.restartAfter(std::chrono::milliseconds(0));
    fpm.close();
    // After close() the reason changes from "already under way" to "the program is ending".
    fpm.exitAfter(std::chrono::milliseconds(0));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO - Exit requested",
                               "INFO - Exit request ignored: the exit is already under way",
                               "INFO - Restart request ignored: the exit is already under way",
                               "INFO - Restart request ignored: the exit is already under way",
                               "INFO - Exit request ignored: the program is ending",
                           }));
}

TEST(FinishProgramManager, ACallbackRegisteredAfterTheExitRanIsCalledAtOnceAndOnce) {
    // An exit asked for during start-up, before the tray icon and the
    // broadcaster exist: each is stopped as it is registered.
    for (const bool restart : {false, true}) {
        CapturedLog log;
        TempDir dir;
        // The wait does nothing, which spares the restart round its one second.
        FinishProgramManager fpm({"windows", true, dir.path(), ""}, [](std::chrono::milliseconds) {});
        std::vector<std::string> events;
        fpm.addFinishCallback([&] { events.push_back("early"); });
        EXPECT_FALSE(fpm.endsForRestart());
        if (restart) {
            fpm.request_restart();
        } else {
            fpm.request_exit();
        }
        EXPECT_EQ(events, std::vector<std::string>{"early"});
        // The exit has already run, so nobody will go through the list again and the registration
        // itself has to make the call.
        fpm.addFinishCallback([&] { events.push_back("tray stop"); });
        fpm.addFinishCallback([&] { events.push_back("broadcaster stop"); });
        // Neither this request nor close() may call the late callbacks a second time.
        fpm.request_exit();
        fpm.close();
        EXPECT_EQ(events, (std::vector<std::string>{"early", "tray stop", "broadcaster stop"}));
        // The exit request made after a restart does not turn it into a plain exit.
        EXPECT_EQ(fpm.endsForRestart(), restart);
    }
}

TEST(FinishProgramManager, ARegistrationRacingTheExitRunsItsCallbackOnce) {
    for (int round = 0; round < 50; ++round) {
        FinishProgramManager fpm({"linux", true, "/", ""});
        std::atomic<int> calls{0};
        // Either the exit finds the callback in the list, or the registration finds that the exit
        // has run and calls it itself. A gap between the two would give 0 calls, an overlap 2.
        std::thread exit([&] { fpm.request_exit(); });
        fpm.addFinishCallback([&] { ++calls; });
        exit.join();
        fpm.close();
        EXPECT_EQ(calls.load(), 1) << round;
    }
}

namespace {

// An exit manager whose restart helper cannot be started (a Windows helper
// that is not there), so that a restart only logs and then exits.
struct Recorder {
    TempDir dir;
    std::mutex mutex;
    std::vector<std::string> events;
    // Declared last for two reasons: its initializer reads dir, and it is destroyed first, while
    // the mutex and events that its callbacks use still exist.
    FinishProgramManager fpm{{"windows", true, dir.path(), ""}};

    Recorder() {
        fpm.addFinishCallback([this] { add("tray stop"); });
    }
    void add(const std::string& event) {
        // Callbacks can run on the timer thread while the test thread polls the list.
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    // Returns a copy made under the lock, so the caller can read it without holding the mutex.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Polls for up to 500 x 10 ms = 5 s and returns false if the events have not arrived by then.
    bool waitFor(std::size_t count) {
        for (int i = 0; i < 500 && seen().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return seen().size() >= count;
    }
};

}  // namespace

TEST(FinishProgramManager, DelayedRequestsRunOnceOnTheTimer) {
    CapturedLog log;
    Recorder r;
    const auto started = std::chrono::steady_clock::now();
    // The first request is left waiting and the other nine are ignored, hence the count of 9
    // below.
    for (int i = 0; i < 10; ++i) r.fpm.restartAfter(std::chrono::milliseconds(50));
    // A delayed exit does not displace the waiting restart; only request_exit() does that.
    r.fpm.exitAfter(std::chrono::milliseconds(50));
    ASSERT_TRUE(r.waitFor(1));
    // 50 ms, then the helper's 1 s lead.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1050));
    r.fpm.request_exit();
    r.fpm.close();
    EXPECT_EQ(r.seen(), std::vector<std::string>{"tray stop"});
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO - Restart request ignored: the restart is already pending"), 9);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO - Exit request ignored: the restart is already pending"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO - Restart requested"), 1);
    EXPECT_EQ(lines.back(), "INFO - Exit request ignored: the restart is already under way");
}

TEST(FinishProgramManager, AnExitAskedForNowTakesThePlaceOfAWaitingRestart) {
    CapturedLog log;
    Recorder r;
    r.fpm.restartAfter(std::chrono::milliseconds(200));
    r.fpm.request_exit();
    // Lasts 200 ms beyond the restart's delay, so a restart that was not cancelled would have
    // shown up in the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    r.fpm.close();
    EXPECT_EQ(r.seen(), std::vector<std::string>{"tray stop"});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO - Exit requested"});
}

TEST(FinishProgramManager, CloseDropsAWaitingRequestAndCutsARestartShort) {
    {
        CapturedLog log;
        Recorder r;
        r.fpm.exitAfter(std::chrono::hours(1));
        const auto started = std::chrono::steady_clock::now();
        // Has to wake the timer thread out of a wait of one hour and drop the request without
        // running the callbacks.
        r.fpm.close();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
        EXPECT_TRUE(r.seen().empty());
        EXPECT_TRUE(log.lines().empty());
    }
    {
        // A restart under way on the timer: close() ends its 1 s wait and
        // returns only after the exit callbacks have run.
        CapturedLog log;
        Recorder r;
        r.fpm.restartAfter(std::chrono::milliseconds(0));
        // Waits for the line that is logged as the helper is launched, so that close() meets a
        // restart already in progress and not one still waiting, which it would drop.
        for (int i = 0; i < 500 && !log.contains("background restart helper has started"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto started = std::chrono::steady_clock::now();
        r.fpm.close();
        // The full wait is 1000 ms, so staying under 900 ms shows that it was cut short.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
        EXPECT_EQ(r.seen(), std::vector<std::string>{"tray stop"});
        EXPECT_EQ(log.lines().back(), "INFO - Exit requested");
    }
}

TEST(FinishProgramManager, TheTimerThreadIsNamed) {
    Recorder r;
    std::string name;
    r.fpm.addFinishCallback([&] {
        // Linux limits a thread name to 16 bytes including the final NUL.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    });
    r.fpm.exitAfter(std::chrono::milliseconds(0));
    r.waitFor(1);
    // waitFor(1) is satisfied by "tray stop", which is registered before the callback that sets
    // name. close() returns only when the callbacks are done, so name must not be read before it.
    r.fpm.close();
    EXPECT_EQ(name, "exit-timer");
}
