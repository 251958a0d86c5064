#pragma once
// An event loop on a thread of its own: an io_context that any thread may
// hand work to, plus periodic tasks that can be cancelled from any thread.
// Periodic tasks run on the monotonic clock: a step of the wall clock
// neither fires a burst of ticks nor silences them. A periodic tick may end
// later than it returns, on another thread (its work done there): the next
// tick is due no sooner than the end of the one before.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorral {

// Cancels one submitted task. Safe from any thread, any number of times;
// a tick already running finishes, no later tick starts.
class LoopTaskHandle {
public:
    virtual ~LoopTaskHandle() = default;
    virtual void cancel() = 0;
};

// Ends one tick of a periodic task, from any thread; only the first call
// counts. `last`, when given, runs on the loop's thread (also when the task
// was cancelled meanwhile: a tick under way finishes); then, unless the task
// was cancelled, the next tick is armed. A tick whose end is dropped
// uncalled is the task's last.
class TickEnd {
public:
    using Finish = std::function<void(std::function<void()> last)>;
    TickEnd() = default;
    explicit TickEnd(Finish finish);
    void operator()(std::function<void()> last = {}) const;

private:
    struct State {
        std::atomic<bool> ended{false};
        Finish finish;
    };
    std::shared_ptr<State> state_;
};

class AsyncLoop {
public:
    // Starts the loop's thread at once, named `threadName` (at most 15
    // characters).
    explicit AsyncLoop(std::string threadName = "event-loop");
    // stop().
    ~AsyncLoop();
    AsyncLoop(const AsyncLoop&) = delete;
    AsyncLoop& operator=(const AsyncLoop&) = delete;

    boost::asio::io_context& context() { return context_; }

    // Runs `work` on the loop's thread.
    void submit(std::function<void()> work);

    // Runs `tick` on the loop's thread at once and then every `period`:
    // tick n is due at start + n * period, so there is no drift, and not
    // before tick n - 1 has ended (through the TickEnd it was handed; a tick
    // that throws is ended then). A tick that overran makes the missed ones
    // run back to back, none is dropped.
    std::shared_ptr<LoopTaskHandle> every(std::chrono::steady_clock::duration period, std::function<void(TickEnd)> tick);

    // Runs `work` once on the loop's thread after `delay`.
    std::shared_ptr<LoopTaskHandle> after(std::chrono::steady_clock::duration delay, std::function<void()> work);

    // Whether the calling thread is the loop's own.
    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Stops the loop and waits for its thread; pending work is dropped.
    // Safe to call twice; not on the loop's own thread (its owner never
    // goes there: the loop's tasks hold no owner of it).
    void stop();

private:
    boost::asio::io_context context_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::jthread thread_;
};

}  // namespace quorral
