#include "Measurement/readingQueue.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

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

std::vector<ReadingQueue::Reading> ReadingQueue::takeAll(std::size_t most) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || closed_; });
    const auto count = static_cast<std::ptrdiff_t>(std::min(most, items_.size()));
    std::vector<Reading> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.begin() + count));
    items_.erase(items_.begin(), items_.begin() + count);
    return out;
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
