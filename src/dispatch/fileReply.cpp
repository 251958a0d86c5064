#include "dispatch/fileReply.h"

#include "dispatch/Request.h"
#include "logger.h"
#include "common/workerThreads.h"
#include "common/threadName.h"

#include <utility>

namespace quorral {

void FileReplyChannel::append(std::string chunk) {
    auto shared = std::make_shared<const std::string>(std::move(chunk));
    {
        std::lock_guard lock(mutex_);
        // Nobody sends it any more; its place is still counted.
        if (abandoned_) shared = nullptr;
        chunks_.push_back(std::move(shared));
    }
    changed_.notify_all();
}

std::size_t FileReplyChannel::count() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
}

std::shared_ptr<const std::string> FileReplyChannel::chunk(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return chunks_.at(index);
}

std::shared_ptr<const std::string> FileReplyChannel::take(std::size_t index) {
    std::lock_guard lock(mutex_);
    return std::exchange(chunks_.at(index), nullptr);
}

void FileReplyChannel::setReady() {
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    changed_.notify_all();
}

bool FileReplyChannel::isReady() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

void FileReplyChannel::waitForBytes(std::size_t known, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return chunks_.size() > known || ready_ || abandoned_; });
}

void FileReplyChannel::abandon() {
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;
        abandoned_ = true;
        for (auto& held : chunks_) held = nullptr;
    }
    changed_.notify_all();
    stop_.request_stop();
}

bool FileReplyChannel::abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

FileReplyGuard::FileReplyGuard(std::shared_ptr<Request> request) : state_(std::make_shared<State>()) {
    state_->request = std::move(request);
}

FileReplyGuard::State::~State() {
    if (request) request->setReady();
}

FileReplySending::~FileReplySending() {
    if (!sent_) request_.abandonFile();
}

bool startFileProducer(WorkerThreads& workers, std::shared_ptr<Request> request,
                       std::function<void(Request&)> produce) {
    return workers.start("file reply", [guard = FileReplyGuard(std::move(request)),
                                        produce = std::move(produce)](std::stop_token stop) {
        // The owner's stop abandons the reply, which stops the producer.
        const std::stop_callback abandon(stop, [&guard] { guard.request().abandonFile(); });
        try {
            produce(guard.request());
        } catch (const std::exception& e) {
            if (!guard.request().fileAbandoned()) logger().error("Error producing file reply:", e.what());
        } catch (...) {
            if (!guard.request().fileAbandoned()) logger().error("Error producing file reply: unknown failure");
        }
    });
}

}  // namespace quorral
