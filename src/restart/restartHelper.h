#pragma once
// The work of the restart helper, the program "restart" that lies beside the
// gateway's executable. The gateway starts it directly, with its own rights,
// and ends itself a second later; the helper brings it back the way it ran:
// - as the systemd service quorral.service: "systemctl --no-block restart
//   quorral.service", at once (systemd then stops and starts the service;
//   a service user other than root is allowed that one verb by the shipped
//   polkit rule);
// - otherwise it waits, at most 30 s, until the process has ended and starts
//   the program again in a session of its own, from the program's folder,
//   with the arguments and the environment it had, as the user and group it
//   ran as, its standard streams on /dev/null.
// The gateway names itself: its process id is the helper's one argument.
// That process must be one of the helper's parents and run the executable
// beside the helper (its program file may have been replaced or removed
// since it started, which the kernel marks " (deleted)"), so the helper can
// neither wait on nor bring back anything but that gateway. Without an
// argument (a gateway of an older version) it takes the nearest parent
// that runs that executable. What it starts is always the file now at the
// executable's path.
//
// Under the service the gateway, once ended for a restart, exits with
// restartExitStatus, which the shipped unit's RestartForceExitStatus names:
// where the helper could not ask systemd (no polkit), systemd's own restart
// brings the gateway back.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

struct GatewayProcess {
    int pid = 0;
    unsigned uid = 0;            // real user
    unsigned gid = 0;            // real group
    std::string startTime;       // tells a reused process id apart
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string cgroup;          // the text of /proc/<pid>/cgroup
};

// The gateway's exit status after a restart under the service (EX_TEMPFAIL).
constexpr int restartExitStatus = 75;

struct RestartHelperEnv {
    std::filesystem::path procRoot = "/proc";
    int self = 0;                        // the helper's own process id
    std::optional<int> gatewayPid;       // the process the gateway named, if any
    std::filesystem::path program;       // the gateway's executable beside the helper
    std::chrono::milliseconds endWait{30000};
    std::chrono::milliseconds poll{50};
    // Runs a command and gives its exit status (the systemd case).
    std::function<int(const std::vector<std::string>&)> runCommand;
    // Starts the gateway again; throws on failure.
    std::function<void(const GatewayProcess&, const std::filesystem::path& program)> startAgain;
    std::function<void(std::chrono::milliseconds)> sleep;

    // The installed helper: /proc, its own process, "quorral" in its folder.
    static RestartHelperEnv installed();
};

// The path of the program that process `pid` runs, without the kernel's
// " (deleted)" mark; empty when it cannot be read.
std::filesystem::path runningProgram(const std::filesystem::path& procRoot, int pid);

// The nearest parent of `self` (at most 16 levels up) whose executable is
// `program`; with `wanted`, that parent only, when it runs `program`.
std::optional<int> findGateway(const std::filesystem::path& procRoot, int self, const std::filesystem::path& program,
                               std::optional<int> wanted = std::nullopt);

// The helper's arguments: one process id above 1, in decimal digits; none
// for anything else.
std::optional<int> parseGatewayPid(const std::vector<std::string>& args);

// Throws std::runtime_error when the process cannot be read.
GatewayProcess readGatewayProcess(const std::filesystem::path& procRoot, int pid);

// True when a line of the cgroup text places the process in quorral.service.
bool runsAsService(const std::string& cgroupText);
// The same for this process.
bool runsAsService();

// True when the process is gone, a zombie, or its id now names another process.
bool hasEnded(const std::filesystem::path& procRoot, const GatewayProcess& gateway);

// Starts the program detached, as GatewayProcess describes the old run.
void startGatewayAgain(const GatewayProcess& gateway, const std::filesystem::path& program);

// The whole helper; its exit status. Failures go to `err`.
int runRestartHelper(const RestartHelperEnv& env, std::ostream& err);

}  // namespace quorral
