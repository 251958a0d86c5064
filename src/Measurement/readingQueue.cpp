#include "Measurement/readingQueue.h"

namespace quorral {

void ReadingQueue::put(Reading reading) {
    if (!reading) return;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        items_.push_back(std::move(reading));
    }
    ready_.notify_one();
}

std::optional<ReadingQueue::Reading> ReadingQueue::take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Reading next = std::move(items_.front());
    items_.pop_front();
    return next;
}

void ReadingQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::size_t ReadingQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace quorral
