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
// The gateway is the nearest of the helper's parent processes that runs the
// executable beside the helper, so the helper takes no arguments and can
// bring back nothing but that gateway.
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

struct RestartHelperEnv {
    std::filesystem::path procRoot = "/proc";
    int self = 0;                        // the helper's own process id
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

// The nearest parent of `self` (at most 16 levels up) whose executable is
// `program`.
std::optional<int> findGateway(const std::filesystem::path& procRoot, int self, const std::filesystem::path& program);

// Throws std::runtime_error when the process cannot be read.
GatewayProcess readGatewayProcess(const std::filesystem::path& procRoot, int pid);

// True when a line of the cgroup text places the process in quorral.service.
bool runsAsService(const std::string& cgroupText);

// True when the process is gone, a zombie, or its id now names another process.
bool hasEnded(const std::filesystem::path& procRoot, const GatewayProcess& gateway);

// Starts the program detached, as GatewayProcess describes the old run.
void startGatewayAgain(const GatewayProcess& gateway, const std::filesystem::path& program);

// The whole helper; its exit status. Failures go to `err`.
int runRestartHelper(const RestartHelperEnv& env, std::ostream& err);

}  // namespace quorral
