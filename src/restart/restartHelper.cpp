#include "restart/restartHelper.h"

#include "common/childProcess.h"
#include "common/detachedStart.h"
#include "common/installationUser.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace quorral {

namespace fs = std::filesystem;

namespace {

constexpr int maxParentLevels = 16;
constexpr std::streamsize maxProcFileBytes = 4 << 20;

std::optional<std::string> readProcFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(maxProcFileBytes), '\0');
    in.read(text.data(), maxProcFileBytes);
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string required(const fs::path& file) {
    auto text = readProcFile(file);
    if (!text) throw std::runtime_error("cannot read " + file.string());
    return *text;
}

// The first word after "<name>:" in a status text.
std::optional<std::string> statusField(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) != 0) continue;
        std::istringstream words(line.substr(name.size() + 1));
        std::string word;
        if (words >> word) return word;
    }
    return std::nullopt;
}

// The fields of a stat text from the state (field 3) on: the command name
// in parentheses may hold blanks, so they follow its last ")".
std::vector<std::string> statFields(const std::string& stat) {
    std::vector<std::string> fields;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream words(stat.substr(close + 1));
    for (std::string word; words >> word;) fields.push_back(word);
    return fields;
}

std::vector<std::string> nulSeparated(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\0', pos);
        parts.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return parts;
}

}  // namespace

RestartHelperEnv RestartHelperEnv::installed() {
    RestartHelperEnv env;
    env.self = ::getpid();
    env.program = fs::read_symlink("/proc/self/exe").parent_path() / "quorral";
    env.runCommand = [](const std::vector<std::string>& cmd) {
        const ChildResult result = runChild(cmd);
        std::cerr << result.err;
        return result.exitStatus;
    };
    env.startAgain = startGatewayAgain;
    env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return env;
}

fs::path runningProgram(const fs::path& procRoot, int pid) {
    std::error_code ec;
    std::string exe = fs::read_symlink(procRoot / std::to_string(pid) / "exe", ec).string();
    if (ec) return {};
    // A program file replaced or removed while it runs.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return exe;
}

std::optional<int> findGateway(const fs::path& procRoot, int self, const fs::path& program,
                               std::optional<int> wanted) {
    int pid = self;
    for (int level = 0; level < maxParentLevels; ++level) {
        const auto status = readProcFile(procRoot / std::to_string(pid) / "status");
        if (!status) return std::nullopt;
        const auto parent = statusField(*status, "PPid");
        if (!parent || parent->find_first_not_of("0123456789") != std::string::npos || parent->size() > 9) {
            return std::nullopt;
        }
        pid = std::stoi(*parent);
        if (pid <= 1) return std::nullopt;
        if (wanted && pid != *wanted) continue;
        if (runningProgram(procRoot, pid) == program) return pid;
        if (wanted) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<int> parseGatewayPid(const std::vector<std::string>& args) {
    if (args.size() != 1) return std::nullopt;
    const std::string& text = args[0];
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int pid = std::stoi(text);
    if (pid <= 1) return std::nullopt;
    return pid;
}

bool runsAsService() {
    const auto text = readProcFile("/proc/self/cgroup");
    return text && runsAsService(*text);
}

GatewayProcess readGatewayProcess(const fs::path& procRoot, int pid) {
    const fs::path dir = procRoot / std::to_string(pid);
    GatewayProcess process;
    process.pid = pid;
    const std::string status = required(dir / "status");
    const auto uid = statusField(status, "Uid");
    const auto gid = statusField(status, "Gid");
    if (!uid || !gid) throw std::runtime_error("no user in " + (dir / "status").string());
    process.uid = static_cast<unsigned>(std::stoul(*uid));
    process.gid = static_cast<unsigned>(std::stoul(*gid));
    const auto fields = statFields(required(dir / "stat"));
    if (fields.size() < 20) throw std::runtime_error("unexpected " + (dir / "stat").string());
    process.startTime = fields[19];  // field 22
    process.argv = nulSeparated(required(dir / "cmdline"));
    process.environment = nulSeparated(required(dir / "environ"));
    process.cgroup = readProcFile(dir / "cgroup").value_or("");
    return process;
}

bool runsAsService(const std::string& cgroupText) {
    std::istringstream lines(cgroupText);
    for (std::string line; std::getline(lines, line);) {
        // "<hierarchy>:<controllers>:<path>"
        const auto second = line.find(':', line.find(':') + 1);
        if (second == std::string::npos) continue;
        const std::string path = line.substr(second + 1) + "/";
        if (path.find("/quorral.service/") != std::string::npos) return true;
    }
    return false;
}

bool hasEnded(const fs::path& procRoot, const GatewayProcess& gateway) {
    const auto stat = readProcFile(procRoot / std::to_string(gateway.pid) / "stat");
    if (!stat) return true;
    const auto fields = statFields(*stat);
    if (fields.size() < 20) return true;
    return fields[0] == "Z" || fields[0] == "X" || fields[19] != gateway.startTime;
}

void startGatewayAgain(const GatewayProcess& gateway, const fs::path& program) {
    std::vector<std::string> argv{program.string()};
    if (!gateway.argv.empty()) argv.insert(argv.end(), gateway.argv.begin() + 1, gateway.argv.end());
    DetachedStart how;
    how.folder = program.parent_path();
    how.environment = gateway.environment;
    how.quiet = true;
    if (::geteuid() == 0 && (gateway.uid != 0 || gateway.gid != ::getegid())) {
        how.identity = DetachedStart::Identity{gateway.uid, gateway.gid, groupsOf(gateway.uid, gateway.gid)};
    }
    startDetached(argv, how);
}

int runRestartHelper(const RestartHelperEnv& env, std::ostream& err) {
    const auto pid = findGateway(env.procRoot, env.self, env.program, env.gatewayPid);
    if (!pid) {
        err << "restart: ";
        if (env.gatewayPid) err << "process " << *env.gatewayPid << " is not ";
        err << "a running " << env.program.string() << " among my parent processes" << std::endl;
        return 1;
    }
    GatewayProcess gateway;
    try {
        gateway = readGatewayProcess(env.procRoot, *pid);
    } catch (const std::exception& e) {
        err << "restart: " << e.what() << std::endl;
        return 1;
    }
    if (runsAsService(gateway.cgroup)) {
        try {
            return env.runCommand({"systemctl", "--no-block", "restart", "quorral.service"});
        } catch (const std::exception& e) {
            err << "restart: " << e.what() << std::endl;
            return 1;
        }
    }
    std::chrono::milliseconds waited{0};
    while (!hasEnded(env.procRoot, gateway)) {
        if (waited >= env.endWait) {
            err << "restart: process " << gateway.pid << " did not end within " << env.endWait.count() / 1000
                << " s; Quorral is not started again" << std::endl;
            return 1;
        }
        env.sleep(env.poll);
        waited += env.poll;
    }
    try {
        env.startAgain(gateway, env.program);
    } catch (const std::exception& e) {
        err << "restart: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace quorral
