#include "FinishProgramManager.h"

#include "detachedStart.h"
#include "exitFlag.h"
#include "helpers.h"
#include "loadBuildParams.h"
#include "logger.h"

#include <unistd.h>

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
    if (platform_.system != "windows" && !platform_.rootWithoutSudo) cmd.push_back("sudo");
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
    DetachedStart how;
    how.newSession = platform_.system != "windows";
    how.settle = helperSettle;
    try {
        startDetached(cmd, how);
    } catch (const std::exception& e) {
        logger().error(std::string("failed to launch restart helper: ") + e.what());
    }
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
        platform.rootWithoutSudo = ::geteuid() == 0 && findOnPath("sudo").empty();
        processWide = new FinishProgramManager(platform);
        return processWide;
    }();
    return *instance;
}

}  // namespace quorral
