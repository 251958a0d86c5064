/*
 * Ends the program, at once or after a delay, and for a restart first launches a detached helper.
 * A request passes claim() or schedule(), which let one exit or restart hold the manager at a
 * time, then run(), which starts the helper if needed, waits a moment and calls the finish
 * callbacks. The claim, the pending mark, the count of active runs and the closed mark share one
 * mutex, and wake_ wakes those waiting on them. close() cancels a pending timer and waits until no
 * run is active.
 */
#include "FinishProgramManager.h"
#include "common/threadName.h"

#include "common/detachedStart.h"
#include "common/elevationQuoting.h"
#include "common/exitFlag.h"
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

}  // namespace

FinishProgramManager::FinishProgramManager(RestartPlatform platform, Sleeper sleep)
    : platform_(std::move(platform)), sleep_(std::move(sleep)) {}

FinishProgramManager::~FinishProgramManager() { close(); }

const char* FinishProgramManager::nameOf(Kind kind) { return kind == Kind::exit ? "exit" : "restart"; }

std::vector<std::string> FinishProgramManager::build_command() const {
    const auto& base = platform_.baseFolder;
    if (platform_.system == "darwin" && platform_.packaged) {
        const auto bundle = platform_.executedPath;
        // With the bundle at /Applications/X.app the helper is
        // /Applications/X.app/Contents/MacOS/restart and its argument is /Applications.
        const auto helper = bundle / "Contents" / "MacOS" / "restart";
        std::vector<std::string> cmd{"osascript", "-e",
                                     adminShellScript({helper.string(), bundle.parent_path().string()})};
        logger().info("Restarting program with AppleScript", joined(cmd));
        return cmd;
    }
    std::vector<std::string> cmd;
    if (platform_.packaged) {
        logger().info("Restarting program");
        cmd.push_back((base / (platform_.system == "windows" ? "restart.exe" : "restart")).string());
        // The process to wait for: the program file may have been replaced
        // since this process started, so the helper cannot find it by its path.
        cmd.push_back(std::to_string(::getpid()));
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
    // A failed launch is logged and not passed on, so run() still goes on to the exit.
    try {
        startDetached(cmd, how);
    } catch (const std::exception& e) {
        logger().error(std::string("failed to launch restart helper: ") + e.what());
    }
}

// Call with mutex_ held. claimed_ is read only when closed_ is false, and both callers then come
// here only with a claim set.
void FinishProgramManager::ignored(Kind kind) const {
    std::string why = closed_ ? "the program is ending"
                              : std::string("the ") + nameOf(*claimed_) + " is already " + (pending_ ? "pending" : "under way");
    std::string what = nameOf(kind);
    what[0] = static_cast<char>(what[0] - 'a' + 'A');
    logger().info(what + " request ignored: " + why);
}

bool FinishProgramManager::claim(Kind kind) {
    std::lock_guard lock(mutex_);
    if (closed_ || (claimed_ && !pending_)) {
        ignored(kind);
        return false;
    }
    if (pending_) {
        // A delayed request gives way to one made now.
        timer_.request_stop();
        wake_.notify_all();
        pending_ = false;
    }
    claimed_ = kind;
    // Counted before the mutex is released, so that close() cannot find nothing active between the
    // claim and run().
    ++active_;
    return true;
}

// Unlike claim(), this gives way to any claim, even a pending one: the first delayed request keeps
// its time.
void FinishProgramManager::schedule(Kind kind, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (closed_ || claimed_) {
        ignored(kind);
        return;
    }
    claimed_ = kind;
    pending_ = true;
    timer_ = std::jthread([this, kind, delay](std::stop_token stop) {
        nameThisThread("exit-timer");
        {
            std::unique_lock wait(mutex_);
            wake_.wait_for(wait, stop, delay, [this] { return closed_; });
            if (stop.stop_requested() || closed_) return;
            pending_ = false;
            ++active_;
        }
        // An exception leaving the thread function would end the process through std::terminate,
        // so it is logged here; the direct requests pass theirs to the caller.
        try {
            run(kind);
        } catch (const std::exception& e) {
            logger().error(std::string("The delayed ") + nameOf(kind) + " failed:", e.what());
        }
    });
}

void FinishProgramManager::run(Kind kind) {
    // Takes back the caller's increment of active_ on every way out, exceptions included.
    struct Done {
        FinishProgramManager& self;
        ~Done() {
            {
                std::lock_guard lock(self.mutex_);
                --self.active_;
            }
            self.wake_.notify_all();
        }
    } done{*this};
    if (kind == Kind::exit) return runExit();
    logger().info("Restart requested");
    std::vector<std::string> cmd;
    try {
        cmd = build_command();
    } catch (...) {
        // Nothing was started or ended: the exit is free again.
        std::lock_guard lock(mutex_);
        claimed_.reset();
        throw;
    }
    run_restart_helper(cmd);
    pause(helperLead);
    runExit();
}

void FinishProgramManager::runExit() {
    logger().info("Exit requested");
    if (this == processWide) setExitRequested();
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the callbacks run without the mutex, which addFinishCallback() and
        // endsForRestart() need. As exitRan_ is set in the same locked step, a callback is either
        // in this copy or called by addFinishCallback(), never both.
        callbacks = exitCallbacks;
        exitRan_ = true;
    }
    for (const auto& cb : callbacks) cb();
}

void FinishProgramManager::pause(std::chrono::milliseconds d) {
    if (sleep_) return sleep_(d);
    std::unique_lock lock(mutex_);
    // close() cuts this wait short, and the exit still follows. A sleeper given to the constructor
    // replaces the wait.
    wake_.wait_for(lock, d, [this] { return closed_; });
}

void FinishProgramManager::request_exit() {
    if (claim(Kind::exit)) run(Kind::exit);
}

void FinishProgramManager::request_restart() {
    if (claim(Kind::restart)) run(Kind::restart);
}

void FinishProgramManager::restartAfter(std::chrono::milliseconds delay) { schedule(Kind::restart, delay); }

void FinishProgramManager::exitAfter(std::chrono::milliseconds delay) { schedule(Kind::exit, delay); }

void FinishProgramManager::addFinishCallback(std::function<void()> cb) {
    {
        std::lock_guard lock(mutex_);
        exitCallbacks.push_back(cb);
        if (!exitRan_) return;
    }
    // The exit ran before this callback was there: it catches up.
    cb();
}

// Still false during the helper's lead time, because only runExit() sets exitRan_; claimed_ keeps
// its kind afterwards.
bool FinishProgramManager::endsForRestart() const {
    std::lock_guard lock(mutex_);
    return exitRan_ && claimed_ == Kind::restart;
}

void FinishProgramManager::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (this == processWide) setExitRequested();
    }
    // With closed_ set, claim() and schedule() leave timer_ alone, so it is used below without the
    // mutex. The mutex has to be free during the join, since the timer thread takes it to wake up.
    wake_.notify_all();
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) {
        timer_.request_stop();
        timer_.join();
    }
    std::unique_lock lock(mutex_);
    // Covers the runs claimed on other threads, which the join does not wait for.
    wake_.wait(lock, [this] { return active_ == 0; });
}

// The instance is built on the first call and not deleted, so no destructor closes it: close() has
// to be called explicitly.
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
