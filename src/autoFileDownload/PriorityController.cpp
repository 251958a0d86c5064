/*
 * Hands one running slot per controller to waiting downloads by setting and clearing their
 * handles. Adding or finishing a download changes the queues and the HIGH count under one lock and
 * then lets the scheduler choose the next holder. The slot's holder is kept in current and is in
 * neither queue; a paused one is cleared and put back in its queue. Setting a handle wakes the
 * download's thread, which blocks on the handle's own mutex and not on the controller's lock.
 */
#include "autoFileDownload/PriorityController.h"

#include <algorithm>
#include <stdexcept>

namespace quorral {

void TaskHandle::set() {
    {
        // The flag changes under the mutex so that a waiter cannot miss the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard guard(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void TaskHandle::clear() {
    std::lock_guard guard(mutex_);
    set_ = false;
}

void TaskHandle::wait() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return set_; });
}

bool TaskHandle::wait(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    // The result is the flag, so a handle that is already set gives true even after a stop
    // request.
    return changed_.wait(guard, stop, [&] { return set_; });
}

bool TaskHandle::isSet() const {
    std::lock_guard guard(mutex_);
    return set_;
}

PriorityController::PriorityController() {
    // Both queues must exist from the start: queue() throws for a priority without an entry, and
    // snapshot() reads them with at().
    queues[Priority::MEDIUM];
    queues[Priority::LOW];
}

std::deque<TaskHandlePtr>& PriorityController::queue(Priority priority) {
    const auto it = queues.find(priority);
    if (it == queues.end()) throw std::invalid_argument("HIGH downloads have no queue");
    return it->second;
}

TaskHandlePtr PriorityController::add_task(Priority priority) {
    if (priority == Priority::HIGH) {
        _high_started();
        return nullptr;
    }
    auto handle = std::make_shared<TaskHandle>();
    std::lock_guard guard(lock);
    queue(priority).push_back(handle);
    _schedule_next_locked();
    return handle;
}

void PriorityController::finish_task(Priority priority, const TaskHandlePtr& handle) {
    std::lock_guard guard(lock);
    if (priority == Priority::HIGH) {
        // Runs with the lock already held, unlike _high_started, which takes it itself; the mutex
        // is not recursive.
        _high_finished();
        return;
    }
    if (!handle) throw std::invalid_argument("a MEDIUM or LOW download ends with the handle add_task gave it");
    if (current == handle) {
        current.reset();
        current_priority.reset();
    } else {
        // Paused after its last wait: it must not be resumed later.
        auto& waiting = queue(priority);
        waiting.erase(std::remove(waiting.begin(), waiting.end(), handle), waiting.end());
    }
    _schedule_next_locked();
}

void PriorityController::_high_started() {
    std::lock_guard guard(lock);
    ++high_active;
    if (current) {
        current->clear();
        // The slot is emptied as well as paused, so that the scheduler, once the last HIGH
        // download ends, picks a holder from the queues again.
        queue(*current_priority).push_front(current);
        current.reset();
        current_priority.reset();
    }
}

void PriorityController::_high_finished() {
    --high_active;
    if (high_active == 0) _schedule_next_locked();
}

void PriorityController::_schedule_next_locked() {
    if (high_active > 0) return;
    // A MEDIUM holder keeps the slot until it finishes or a HIGH download starts; further MEDIUM
    // downloads queue behind it.
    if (current_priority == Priority::MEDIUM) return;
    auto& medium = queues[Priority::MEDIUM];
    auto& low = queues[Priority::LOW];
    if (!medium.empty()) {
        // With LOW a running and LOW b waiting, a new MEDIUM m clears a, makes the low queue a, b
        // and sets m; when m finishes, a resumes before b.
        if (current_priority == Priority::LOW) {
            current->clear();
            low.push_front(current);
        }
        current = medium.front();
        medium.pop_front();
        current_priority = Priority::MEDIUM;
        current->set();
        return;
    }
    if (current_priority == Priority::LOW) return;
    if (!low.empty()) {
        current = low.front();
        low.pop_front();
        current_priority = Priority::LOW;
        current->set();
        return;
    }
    current.reset();
    current_priority.reset();
}

PriorityController::Snapshot PriorityController::snapshot() const {
    std::lock_guard guard(lock);
    Snapshot out;
    out.high_active = high_active;
    out.current = current;
    out.current_priority = current_priority;
    out.medium = queues.at(Priority::MEDIUM);
    out.low = queues.at(Priority::LOW);
    return out;
}

}  // namespace quorral
