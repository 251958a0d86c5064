#include "channels/asyncloop.h"

#include "common/threadName.h"
#include "logger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorral {

namespace asio = boost::asio;

namespace {

// One scheduled task. Only the handler chain on the loop (and the end of a
// tick under way) owns it; handles reach it weakly, so a task never outlives
// its loop's context.
class ScheduledTask : public std::enable_shared_from_this<ScheduledTask> {
public:
    using Tick = std::function<void(TickEnd)>;

    ScheduledTask(asio::io_context& context, std::chrono::steady_clock::duration period, bool repeat, Tick tick)
        : timer_(context), period_(period), repeat_(repeat), tick_(std::move(tick)) {}

    void start(std::chrono::steady_clock::time_point first) {
        start_ = first;
        arm();
    }
    void cancel() {
        cancelled_ = true;
        timer_.cancel();
    }

private:
    void arm() {
        timer_.expires_at(start_ + period_ * next_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->cancelled_) return;
            self->runTick();
        });
    }

    void runTick() {
        // The end of the tick comes back to the loop, where the next one is
        // armed; the end itself lets go of the task once called.
        const TickEnd end([self = shared_from_this(), executor = timer_.get_executor()](
                              std::function<void()> last) mutable {
            asio::post(executor, [self = std::move(self), last = std::move(last)] { self->ended(last); });
        });
        try {
            tick_(end);
        } catch (const std::exception& e) {
            logger().error("Error in scheduled task", e.what());
            end();
        }
    }

    void ended(const std::function<void()>& last) {
        // A tick under way finishes, cancelled or not; none follows a cancel.
        if (last) {
            try {
                last();
            } catch (const std::exception& e) {
                logger().error("Error in scheduled task", e.what());
            }
        }
        if (!repeat_ || cancelled_) return;
        ++next_;
        arm();
    }

    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point start_;
    const std::chrono::steady_clock::duration period_;
    const bool repeat_;
    Tick tick_;
    long long next_ = 0;
    bool cancelled_ = false;
};

class ScheduledHandle : public LoopTaskHandle {
public:
    ScheduledHandle(asio::io_context& context, std::weak_ptr<ScheduledTask> task)
        : context_(context), task_(std::move(task)) {}
    void cancel() override {
        asio::post(context_, [task = task_] {
            if (auto alive = task.lock()) alive->cancel();
        });
    }

private:
    asio::io_context& context_;
    std::weak_ptr<ScheduledTask> task_;
};

std::shared_ptr<LoopTaskHandle> schedule(asio::io_context& context, std::chrono::steady_clock::duration period,
                                         std::chrono::steady_clock::duration firstDelay, bool repeat,
                                         ScheduledTask::Tick tick) {
    auto task = std::make_shared<ScheduledTask>(context, period, repeat, std::move(tick));
    auto handle = std::make_shared<ScheduledHandle>(context, task);
    const auto first = std::chrono::steady_clock::now() + firstDelay;
    asio::post(context, [task, first] { task->start(first); });
    return handle;
}

}  // namespace

TickEnd::TickEnd(Finish finish) : state_(std::make_shared<State>()) { state_->finish = std::move(finish); }

void TickEnd::operator()(std::function<void()> last) const {
    if (!state_ || state_->ended.exchange(true)) return;
    // Only the first call gets here: the state lets go of what it holds.
    Finish finish = std::move(state_->finish);
    state_->finish = nullptr;
    if (finish) finish(std::move(last));
}

AsyncLoop::AsyncLoop(std::string threadName)
    : work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(context_.get_executor())),
      thread_([this, name = std::move(threadName)] {
          nameThisThread(name);
          for (;;) {
              try {
                  context_.run();
                  return;
              } catch (const std::exception& e) {
                  logger().error("Error in event loop", e.what());
              }
          }
      }) {}

AsyncLoop::~AsyncLoop() { stop(); }

void AsyncLoop::submit(std::function<void()> work) { asio::post(context_, std::move(work)); }

std::shared_ptr<LoopTaskHandle> AsyncLoop::every(std::chrono::steady_clock::duration period,
                                                 std::function<void(TickEnd)> tick) {
    return schedule(context_, period, {}, true, std::move(tick));
}

std::shared_ptr<LoopTaskHandle> AsyncLoop::after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
    // Runs once; nothing follows, so it needs no end.
    return schedule(context_, {}, delay, false, [work = std::move(work)](const TickEnd&) { work(); });
}

void AsyncLoop::stop() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quorral
