/*
 * Hands readings from producer threads to one consumer under a single mutex. Producers change
 * state under the lock and notify after releasing it. takeAll() sleeps until there is a reading, a
 * wake-up or a close, then moves the oldest batch out.
 */
#include "Measurement/readingQueue.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace quorral {

void ReadingQueue::put(Reading reading) {
    if (!reading) return;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        first = items_.empty();
        items_.push_back(std::move(reading));
    }
    // Only the first reading wakes the consumer: one waiting for more to
    // join wakes at its own time, and one at work finds the rest queued.
    if (first) ready_.notify_one();
}

std::vector<ReadingQueue::Reading> ReadingQueue::takeAll(std::size_t most, std::chrono::milliseconds gather) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || closed_ || woken_; });
    // With `most` at 100 and 3 readings queued the gather time is waited out; with 100 already
    // queued it is skipped. Reaching `most` during the wait does not end it.
    if (gather.count() > 0 && !closed_ && !urgent_ && items_.size() < most) {
        ready_.wait_for(lock, gather, [this] { return closed_ || urgent_; });
    }
    // Cleared under the same lock as the take, so a wake-up that came during the gathering is used
    // up here.
    woken_ = false;
    urgent_ = false;
    const auto count = static_cast<std::ptrdiff_t>(std::min(most, items_.size()));
    std::vector<Reading> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.begin() + count));
    items_.erase(items_.begin(), items_.begin() + count);
    return out;
}

void ReadingQueue::wake(bool gather) {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
        urgent_ = urgent_ || !gather;
    }
    ready_.notify_one();
}

void ReadingQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool ReadingQueue::drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
}

std::size_t ReadingQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace quorral
