#include "FinishProgramManager.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::readFile;
using quorral::test::TempDir;

TEST(FinishProgramManager, BuildsTheRestartCommandPerSystem) {
    const struct {
        RestartPlatform platform;
        std::vector<std::string> command;
        const char* logLine;
    } cases[] = {
        {{"linux", true, "/opt/q", ""}, {"sudo", "/opt/q/restart"}, "INFO - Restarting program"},
        // Root on a machine without sudo starts the helper itself.
        {{"linux", true, "/opt/q", "", true}, {"/opt/q/restart"}, "INFO - Restarting program"},
        {{"windows", true, "C:/q", ""}, {"C:/q/restart.exe"}, "INFO - Restarting program"},
        {{"linux", false, "/src", ""}, {"sudo", "/bin/sh", "/src/restart.sh"}, "INFO - Restarting script"},
        {{"darwin", true, "/Apps/My Q.app/Contents/MacOS", "/Apps/My Q.app"},
         {"osascript", "-e",
          "do shell script \"'/Apps/My Q.app/Contents/MacOS/restart' '/Apps'\" with administrator privileges"},
         "INFO - Restarting program with AppleScript osascript -e do shell script"},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        FinishProgramManager fpm(c.platform);
        EXPECT_EQ(fpm.build_command(), c.command) << c.platform.system;
        EXPECT_TRUE(log.contains(c.logLine)) << c.platform.system;
    }
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(FinishProgramManager, RestartLogsStartsTheHelperWaitsAndRequestsTheExit) {
    TempDir dir;
    CapturedLog log;
    std::vector<std::string> events;
    FinishProgramManager fpm({"windows", true, dir.path(), ""},
                             [&](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); });
    fpm.addFinishCallback([&] { events.push_back("tray stop"); });
    fpm.addFinishCallback([&] { events.push_back("broadcaster stop"); });
    fpm.request_restart();
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 1000", "tray stop", "broadcaster stop"}));
    const std::string helper = (dir / "restart.exe").string();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO - Restart requested",
                               "INFO - Restarting program",
                               "WARNING - background restart helper has started: " + helper,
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
    fpm.run_restart_helper({"/bin/sh", "-c", "echo 'sudo: a password is required' >&2; exit 1"});
    EXPECT_TRUE(log.contains("ERROR - failed to launch restart helper: /bin/sh ended with exit status 1"));
}

TEST(FinishProgramManager, ExitRunsEveryCallbackAgainOnEachRequest) {
    CapturedLog log;
    FinishProgramManager fpm({"linux", true, "/", ""});
    fpm.request_exit();
    int calls = 0;
    auto cb = [&] { ++calls; };
    fpm.addFinishCallback(cb);
    fpm.addFinishCallback(cb);
    fpm.request_exit();
    fpm.request_exit();
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, "INFO - Exit requested"));
}
