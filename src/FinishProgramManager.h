#pragma once
// Orderly exit and restart. One exit runs per process, whoever asks and
// however often: a request made while another one waits (restartAfter,
// exitAfter) or is under way is logged and ignored, so the exit callbacks
// run once. Only a request made now (request_exit, request_restart) takes
// the place of a delayed one that still waits.
//
// An exit runs the exit callbacks in registration order in the requesting
// thread. A restart starts the restart helper detached (the packaged helper
// with this process's id as its one argument), waits 1 s and then runs the
// exit. A helper that ends with an error within 0.7 s counts as not
// started; the exit follows all the same.
//
// An exit may be asked for before every callback is registered (during
// start-up): a callback registered after the exit ran is called at once, in
// the registering thread, so that whatever start-up still creates is
// stopped too, and stopped once.
//
// Delayed requests (restartAfter, exitAfter) wait on the manager's own timer
// thread ("exit-timer"); one waits at a time. close() ends the manager's
// part: a request not yet due is dropped, one under way is waited for (a
// restart's 1 s wait is cut short), and nothing runs afterwards, so the
// objects that the callbacks reach may then be destroyed.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorral {

struct RestartPlatform {
    std::string system;                 // "linux", "darwin", "windows"
    bool packaged = true;               // false in a development run
    std::filesystem::path baseFolder;   // folder of the running program, links resolved
    std::filesystem::path executedPath; // on macOS: the application bundle
};

class FinishProgramManager {
public:
    static constexpr std::chrono::milliseconds helperSettle{700};
    static constexpr std::chrono::milliseconds helperLead{1000};
    // Waits for the given time or until close() cuts the wait short.
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    explicit FinishProgramManager(RestartPlatform platform, Sleeper sleep = {});
    // close().
    ~FinishProgramManager();
    FinishProgramManager(const FinishProgramManager&) = delete;
    FinishProgramManager& operator=(const FinishProgramManager&) = delete;

    std::vector<std::string> build_command() const;
    void run_restart_helper(const std::vector<std::string>& cmd) const;
    void request_exit();
    void request_restart();
    // request_restart / request_exit `delay` from now on the timer thread.
    void restartAfter(std::chrono::milliseconds delay);
    void exitAfter(std::chrono::milliseconds delay);
    // Appends `cb`; when the exit has run already, also calls it now.
    void addFinishCallback(std::function<void()> cb);
    // True once the exit of a restart has run: the program ends to be
    // started again.
    bool endsForRestart() const;

    // Called by the program entry once its loop has ended, before it
    // destroys what the callbacks reach. Safe to call twice.
    void close();

private:
    enum class Kind { exit, restart };
    static const char* nameOf(Kind kind);

    // Takes the one exit for a request of `kind` made now: false (and
    // logged) when an exit or restart is under way or the manager is closed.
    // A delayed request that is still waiting gives way to it.
    bool claim(Kind kind);
    void schedule(Kind kind, std::chrono::milliseconds delay);
    // What a claimed request does; ends its activity.
    void run(Kind kind);
    void runExit();
    void pause(std::chrono::milliseconds d);
    void ignored(Kind kind) const;

    RestartPlatform platform_;
    Sleeper sleep_;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::function<void()>> exitCallbacks;
    // The request that holds the one exit, pending or under way.
    std::optional<Kind> claimed_;
    // A delayed request waits on the timer and may still give way.
    bool pending_ = false;
    bool closed_ = false;
    // The exit callbacks have been called (or are being called).
    bool exitRan_ = false;
    // Requests running now; close() waits until none is left.
    int active_ = 0;
    std::jthread timer_;
};

// The process-wide exit manager.
FinishProgramManager& finishProgramManager();

}  // namespace quorral
