#include "channels/asyncloop.h"

#include "common/threadName.h"
#include "logger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorral {

namespace asio = boost::asio;

namespace {

// One scheduled task. Only the handler chain on the loop owns it; handles
// reach it weakly, so a task never outlives its loop's context.
class ScheduledTask : public std::enable_shared_from_this<ScheduledTask> {
public:
    ScheduledTask(asio::io_context& context, std::chrono::steady_clock::duration period, bool repeat,
                  std::function<void()> work)
        : timer_(context), period_(period), repeat_(repeat), work_(std::move(work)) {}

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
            try {
                self->work_();
            } catch (const std::exception& e) {
                logger().error("Error in scheduled task", e.what());
            }
            if (!self->repeat_ || self->cancelled_) return;
            ++self->next_;
            self->arm();
        });
    }

    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point start_;
    const std::chrono::steady_clock::duration period_;
    const bool repeat_;
    std::function<void()> work_;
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
                                     std::function<void()> work) {
    auto task = std::make_shared<ScheduledTask>(context, period, repeat, std::move(work));
    auto handle = std::make_shared<ScheduledHandle>(context, task);
    const auto first = std::chrono::steady_clock::now() + firstDelay;
    asio::post(context, [task, first] { task->start(first); });
    return handle;
}

}  // namespace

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

std::shared_ptr<LoopTaskHandle> AsyncLoop::every(std::chrono::steady_clock::duration period, std::function<void()> tick) {
    return schedule(context_, period, {}, true, std::move(tick));
}

std::shared_ptr<LoopTaskHandle> AsyncLoop::after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
    return schedule(context_, {}, delay, false, std::move(work));
}

void AsyncLoop::stop() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quorral
