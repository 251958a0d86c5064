#pragma once
// Orderly exit and restart: exit callbacks run in registration order in the
// requesting thread; a restart starts the restart helper detached, waits 1 s
// and then requests the exit. A helper that sudo refuses within 0.7 s counts
// as not started.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorral {

struct RestartPlatform {
    std::string system;                 // "linux", "darwin", "windows"
    bool packaged = true;               // false in a development run
    std::filesystem::path baseFolder;   // folder of the running program, links resolved
    std::filesystem::path executedPath; // on macOS: the application bundle
    // The process runs as root and the machine has no sudo: the helper is
    // started directly, with the rights the process already has.
    bool rootWithoutSudo = false;
};

class FinishProgramManager {
public:
    static constexpr std::chrono::milliseconds helperSettle{700};
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    explicit FinishProgramManager(RestartPlatform platform, Sleeper sleep = {});

    std::vector<std::string> build_command() const;
    void run_restart_helper(const std::vector<std::string>& cmd) const;
    void request_exit();
    void request_restart();
    void addFinishCallback(std::function<void()> cb);

private:
    RestartPlatform platform_;
    Sleeper sleep_;
    std::mutex mutex_;
    std::vector<std::function<void()>> exitCallbacks;
};

// Quotes a text for a POSIX shell command line.
std::string shellQuote(const std::string& text);

// The process-wide exit manager.
FinishProgramManager& finishProgramManager();

}  // namespace quorral
