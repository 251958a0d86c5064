/*
 * Tests the helper that finds the gateway among its parent processes and restarts it, through
 * systemd or by waiting for its end and starting it again. FakeProc writes a small process tree
 * into a temporary directory, and env() points the helper at it with hooks that log commands,
 * starts and sleeps into one list, so their order can be compared. Tests change the tree while the
 * helper polls to let the gateway end. Only the last test starts a real program, and it needs
 * root.
 */
#include "restart/restartHelper.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace quorral;
using quorral::test::TempDir;

namespace {

// The NUL is added as a char, since a "\0" literal would count as empty text. The last part gets
// one too, as in /proc cmdline and environ.
std::string nulEnded(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& part : parts) out += part + '\0';
    return out;
}

// A /proc of a few processes: the helper (100) under sudo (90) under the
// gateway (80) under a shell (70).
struct FakeProc {
    TempDir root;
    // Need not exist on disk: the tree holds it only as the text of a symbolic link.
    const std::filesystem::path program = "/opt/quorral/quorral";

    FakeProc() {
        add(100, 90, "/opt/quorral/restart");
        add(90, 80, "/usr/bin/sudo");
        // The last argument holds a blank, so splitting anywhere but at the NULs would show.
        add(80, 70, program, nulEnded({"/opt/quorral/quorral", "--simulate", "742:1 2"}),
            nulEnded({"HOME=/home/q", "LANG=C"}), "0::/user.slice/user-1000.slice/session-2.scope\n");
        add(70, 1, "/bin/bash");
    }

    void add(int pid, int parent, const std::filesystem::path& exe, const std::string& cmdline = "",
             const std::string& environ = "", const std::string& cgroup = "") {
        const std::string dir = std::to_string(pid) + "/";
        // User and group ids differ, so reading one for the other would be noticed.
        root.write(dir + "status", "Name:\tx\nPPid:\t" + std::to_string(parent) + "\nUid:\t1000\t1000\t1000\t1000\n"
                                   "Gid:\t1001\t1001\t1001\t1001\n");
        setState(pid, "S", "4242");
        root.write(dir + "cmdline", cmdline);
        root.write(dir + "environ", environ);
        root.write(dir + "cgroup", cgroup);
        // Throws if the link exists, so a process can be added only once; a test that changes the
        // program removes the link first.
        std::filesystem::create_symlink(exe, root / (dir + "exe"));
    }

    // The command name holds blanks and a ")" as names may.
    void setState(int pid, const std::string& state, const std::string& startTime) {
        std::string stat = std::to_string(pid) + " (odd ) name) " + state;
        // Fields 4 to 21 are 18 zeros, which puts the start time in field 22. Counting must begin
        // after the last ")", as the name itself holds blanks and a ")".
        for (int field = 4; field <= 21; ++field) stat += " 0";
        stat += " " + startTime + " 0 0\n";
        root.write(std::to_string(pid) + "/stat", stat);
    }

    // The hooks keep a reference to calls, so the list must outlive the returned environment.
    RestartHelperEnv env(std::vector<std::string>& calls) {
        RestartHelperEnv e;
        e.procRoot = root.path();
        e.self = 100;
        e.program = program;
        // A bound of 1000 ms polled every 100 ms allows ten sleeps.
        e.endWait = std::chrono::milliseconds(1000);
        e.poll = std::chrono::milliseconds(100);
        e.runCommand = [&calls](const std::vector<std::string>& cmd) {
            std::string line;
            for (const auto& part : cmd) line += (line.empty() ? "" : " ") + part;
            calls.push_back(line);
            return 0;
        };
        e.startAgain = [&calls](const GatewayProcess& gateway, const std::filesystem::path& program) {
            calls.push_back("start " + program.string() + " as " + std::to_string(gateway.uid));
        };
        // Returns at once, so the helper's bound has to come from counting polls and not from a
        // clock.
        e.sleep = [&calls](std::chrono::milliseconds) { calls.push_back("sleep"); };
        return e;
    }
};

}  // namespace

TEST(RestartHelper, FindsTheGatewayAmongItsParentsAndReadsHowItRan) {
    FakeProc proc;
    // The walk goes from 100 over sudo (90) to 80.
    EXPECT_EQ(findGateway(proc.root.path(), 100, proc.program), 80);
    EXPECT_EQ(findGateway(proc.root.path(), 100, "/elsewhere/quorral"), std::nullopt);

    const GatewayProcess gateway = readGatewayProcess(proc.root.path(), 80);
    EXPECT_EQ(gateway.argv, (std::vector<std::string>{"/opt/quorral/quorral", "--simulate", "742:1 2"}));
    EXPECT_EQ(gateway.environment, (std::vector<std::string>{"HOME=/home/q", "LANG=C"}));
    EXPECT_EQ(gateway.uid, 1000u);
    EXPECT_EQ(gateway.gid, 1001u);
    EXPECT_EQ(gateway.startTime, "4242");
    EXPECT_FALSE(hasEnded(proc.root.path(), gateway));

    // Ended: a zombie, another process under the same id, or gone.
    proc.setState(80, "Z", "4242");
    EXPECT_TRUE(hasEnded(proc.root.path(), gateway));
    // The process is alive again, but its start time is 5000 and not the 4242 read earlier, which
    // is how a reused id is told apart.
    proc.setState(80, "S", "5000");
    EXPECT_TRUE(hasEnded(proc.root.path(), gateway));
    std::filesystem::remove_all(proc.root / "80");
    EXPECT_TRUE(hasEnded(proc.root.path(), gateway));
}

TEST(RestartHelper, TheGatewayItIsToldOfMustBeAParentRunningTheProgramBesideIt) {
    FakeProc proc;
    // The program file was replaced (or removed) while the gateway ran.
    std::filesystem::remove(proc.root / "80/exe");
    // Linux adds " (deleted)" to the link of a program whose file is gone; the suffix must come
    // off before paths are compared.
    std::filesystem::create_symlink("/opt/quorral/quorral (deleted)", proc.root / "80/exe");
    EXPECT_EQ(runningProgram(proc.root.path(), 80), proc.program);
    EXPECT_EQ(findGateway(proc.root.path(), 100, proc.program), 80);
    EXPECT_EQ(findGateway(proc.root.path(), 100, proc.program, 80), 80);
    // Not a parent, a parent that runs something else, another program.
    EXPECT_EQ(findGateway(proc.root.path(), 100, proc.program, 4242), std::nullopt);
    EXPECT_EQ(findGateway(proc.root.path(), 100, proc.program, 90), std::nullopt);
    EXPECT_EQ(findGateway(proc.root.path(), 100, proc.program, 70), std::nullopt);
    EXPECT_EQ(findGateway(proc.root.path(), 100, "/opt/other/quorral", 80), std::nullopt);

    std::vector<std::string> calls;
    std::ostringstream err;
    auto env = proc.env(calls);
    env.gatewayPid = 80;
    // The gateway turns into a zombie at the first poll. This hook logs nothing, so the start is
    // the last entry in calls.
    env.sleep = [&](std::chrono::milliseconds) { proc.setState(80, "Z", "4242"); };
    EXPECT_EQ(runRestartHelper(env, err), 0);
    EXPECT_EQ(calls.back(), "start /opt/quorral/quorral as 1000");

    calls.clear();
    // The shell is a parent but runs another program, so the helper stops before any command or
    // start.
    env.gatewayPid = 70;
    EXPECT_EQ(runRestartHelper(env, err), 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_NE(err.str().find("restart: process 70 is not a running /opt/quorral/quorral among my parent processes"),
              std::string::npos)
        << err.str();
}

TEST(RestartHelper, TakesOneProcessIdAsItsArgument) {
    // Ids from 2 up to nine digits pass. Ten digits are refused even where the number, like
    // 1234567890, would fit an int.
    const std::pair<std::vector<std::string>, std::optional<int>> cases[] = {
        {{"80"}, 80},
        {{"123456789"}, 123456789},
        {{}, std::nullopt},
        {{"80", "81"}, std::nullopt},
        {{"1"}, std::nullopt},
        {{"0"}, std::nullopt},
        {{"-5"}, std::nullopt},
        {{"8x"}, std::nullopt},
        {{""}, std::nullopt},
        {{"1234567890"}, std::nullopt},
    };
    for (const auto& [args, expected] : cases) {
        // args[0] may not be read when the list is empty.
        EXPECT_EQ(parseGatewayPid(args), expected) << (args.empty() ? "(none)" : args[0]);
    }
}

TEST(RestartHelper, TellsTheSystemdServiceByItsControlGroup) {
    // The unit name must be a whole component of the path: a group below it counts, a longer name
    // that merely contains it does not. Both the single "0::" line and the form with several
    // hierarchies are read.
    const std::pair<const char*, bool> cases[] = {
        {"0::/system.slice/quorral.service\n", true},
        {"12:pids:/system.slice/quorral.service\n1:name=systemd:/system.slice/quorral.service\n", true},
        {"0::/system.slice/quorral.service/helper\n", true},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", false},
        {"0::/system.slice/myquorral.service\n", false},
        {"0::/system.slice/quorral.service-extra\n", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(runsAsService(text), expected) << text;
}

TEST(RestartHelper, RestartsTheServiceThroughSystemdAtOnce) {
    FakeProc proc;
    // Replaces the group of the gateway; the helper's own stays empty, so the gateway's decides.
    proc.root.write("80/cgroup", "0::/system.slice/quorral.service\n");
    std::vector<std::string> calls;
    std::ostringstream err;
    EXPECT_EQ(runRestartHelper(proc.env(calls), err), 0);
    // Neither a sleep nor a start is logged: systemd does both halves, and --no-block returns
    // without waiting for the job.
    EXPECT_EQ(calls, (std::vector<std::string>{"systemctl --no-block restart quorral.service"}));
}

TEST(RestartHelper, WaitsForTheEndThenStartsAgainOrGivesUp) {
    FakeProc proc;
    std::vector<std::string> calls;
    std::ostringstream err;
    auto env = proc.env(calls);
    int polls = 0;
    env.sleep = [&](std::chrono::milliseconds) {
        calls.push_back("sleep");
        // The third sleep ends the gateway, so the next look finds it gone and the start follows.
        if (++polls == 3) proc.setState(80, "Z", "4242");
    };
    EXPECT_EQ(runRestartHelper(env, err), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"sleep", "sleep", "sleep", "start /opt/quorral/quorral as 1000"}));

    // A gateway that does not end within the bound is not started twice.
    FakeProc stuck;
    calls.clear();
    EXPECT_EQ(runRestartHelper(stuck.env(calls), err), 1);
    // Ten sleeps and no start: a second gateway beside a living one is ruled out.
    EXPECT_EQ(calls, std::vector<std::string>(10, "sleep"));
    EXPECT_NE(err.str().find("did not end within 1 s"), std::string::npos) << err.str();

    // Started by anything but the gateway, the helper does nothing.
    calls.clear();
    auto lone = stuck.env(calls);
    // The parent of 70 is 1, which has no entry in the tree, so the walk ends without a gateway.
    lone.self = 70;
    EXPECT_EQ(runRestartHelper(lone, err), 1);
    EXPECT_TRUE(calls.empty());
}

TEST(RestartHelper, StartsTheGatewayAgainDetachedAsTheUserItRanAs) {
    // Needs a root that may become any user (not a user namespace's).
    std::ifstream map("/proc/self/uid_map");
    // The first line maps ids as inside, outside and count; a count of 4294967295 is the full
    // range, which a namespace with fewer ids lacks.
    std::string inside, outside, count;
    map >> inside >> outside >> count;
    if (::geteuid() != 0 || count != "4294967295") GTEST_SKIP() << "needs the real root";
    TempDir dir;
    // The program runs as 65534 and must be able to enter this directory and create its report
    // there.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const auto report = dir / "report";
    // Standard output is looked up before the braces redirect it; $$ names the script's own shell
    // even inside $(...). The report is written under another name and moved into place, so once
    // it exists it is complete.
    const auto program = dir.write("quorral", "#!/bin/sh\nout=$(readlink /proc/$$/fd/1)\n{ id -u; id -g; pwd; echo \"$MARK\"; "
                                              "echo \"$@\"; ps -o sid= -p $$; echo $$; echo \"$out\"; } > " +
                                                  report.string() + ".tmp && mv " + report.string() + ".tmp " +
                                                  report.string() + "\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    GatewayProcess gateway;
    gateway.uid = 65534;
    gateway.gid = 65534;
    // argv[0] is relative while the program path is absolute; "$@" leaves argv[0] out of the
    // report.
    gateway.argv = {"./quorral", "--simulate", "742:1"};
    // PATH lets the script find id, ps and mv; MARK shows that the environment was passed on.
    gateway.environment = {"MARK=kept", "PATH=/usr/bin:/bin"};
    startGatewayAgain(gateway, program);
    // The start does not wait for the script, so the report is awaited for at most about 3 s.
    for (int i = 0; i < 300 && !std::filesystem::exists(report); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines = quorral::test::readLines(report);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "65534");
    EXPECT_EQ(lines[1], "65534");
    // The working directory is the one that holds the program.
    EXPECT_EQ(lines[2], dir.path().string());
    EXPECT_EQ(lines[3], "kept");
    EXPECT_EQ(lines[4], "--simulate 742:1");
    EXPECT_EQ(lines[5].substr(lines[5].find_first_not_of(' ')), lines[6]);  // leads a session of its own
    EXPECT_EQ(lines[7], "/dev/null");
}
