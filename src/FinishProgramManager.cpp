#include "FinishProgramManager.h"

#include "exitFlag.h"
#include "helpers.h"
#include "loadBuildParams.h"
#include "logger.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quorral {

namespace {

// The process-wide instance: only its exit requests set the exit flag.
FinishProgramManager* processWide = nullptr;

std::string joined(const std::vector<std::string>& cmd) {
    std::string out;
    for (const auto& part : cmd) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

std::string appleScriptString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Starts cmd in a new session with only the standard streams inherited.
// Returns an empty text on success, else the reason it could not start.
std::string spawnDetached(const std::vector<std::string>& cmd, bool newSession) {
    if (cmd.empty()) return "empty command";
    std::vector<char*> argv;
    for (const auto& part : cmd) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return std::strerror(errno);
    // Fork twice so that the helper is not our child: it outlives us and
    // never lingers as a zombie of ours.
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        return std::strerror(err);
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        pid_t helper = fork();
        if (helper != 0) _exit(helper < 0 ? 1 : 0);
        if (newSession) setsid();
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != report[1]) close(fd);
        }
        execvp(argv[0], argv.data());
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int childErr = 0;
    ssize_t got;
    do {
        got = read(report[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof childErr) return std::string(std::strerror(childErr)) + ": '" + cmd[0] + "'";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "fork failed";
    return {};
}

}  // namespace

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

FinishProgramManager::FinishProgramManager(RestartPlatform platform, Sleeper sleep)
    : platform_(std::move(platform)), sleep_(std::move(sleep)) {
    if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::vector<std::string> FinishProgramManager::build_command() const {
    const auto& base = platform_.baseFolder;
    if (platform_.system == "darwin" && platform_.packaged) {
        const auto bundle = platform_.executedPath;
        const auto helper = bundle / "Contents" / "MacOS" / "restart";
        const std::string shellLine = shellQuote(helper.string()) + " " + shellQuote(bundle.parent_path().string());
        std::vector<std::string> cmd{"osascript", "-e",
                                     "do shell script " + appleScriptString(shellLine) + " with administrator privileges"};
        logger().info("Restarting program with AppleScript", joined(cmd));
        return cmd;
    }
    std::vector<std::string> cmd;
    if (platform_.system != "windows") cmd.push_back("sudo");
    if (platform_.packaged) {
        logger().info("Restarting program");
        cmd.push_back((base / (platform_.system == "windows" ? "restart.exe" : "restart")).string());
    } else {
        // The development form of the helper is a shell script beside the program.
        logger().info("Restarting script");
        cmd.push_back("/bin/sh");
        cmd.push_back((base / "restart.sh").string());
    }
    return cmd;
}

void FinishProgramManager::run_restart_helper(const std::vector<std::string>& cmd) const {
    logger().warning("background restart helper has started: " + joined(cmd));
    const std::string failure = spawnDetached(cmd, platform_.system != "windows");
    if (!failure.empty()) logger().error("failed to launch restart helper: " + failure);
}

void FinishProgramManager::request_exit() {
    logger().info("Exit requested");
    if (this == processWide) setExitRequested();
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        callbacks = exitCallbacks;
    }
    for (const auto& cb : callbacks) cb();
}

void FinishProgramManager::request_restart() {
    logger().info("Restart requested");
    const auto cmd = build_command();
    run_restart_helper(cmd);
    sleep_(std::chrono::milliseconds(1000));
    request_exit();
}

void FinishProgramManager::addFinishCallback(std::function<void()> cb) {
    std::lock_guard lock(mutex_);
    exitCallbacks.push_back(std::move(cb));
}

FinishProgramManager& finishProgramManager() {
    static FinishProgramManager* instance = [] {
        RestartPlatform platform;
        platform.system = buildParams().system;
        platform.packaged = is_running_as_executable();
        platform.baseFolder = executableFile().parent_path();
        platform.executedPath = getExecutedPath();
        processWide = new FinishProgramManager(platform);
        return processWide;
    }();
    return *instance;
}

}  // namespace quorral
