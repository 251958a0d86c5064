#pragma once
// Which download of one instrument may read its next block. HIGH downloads
// (files streamed to a client) never wait and pause every other download of
// the instrument while at least one runs. Of the MEDIUM (files a user asked
// to store) and LOW (automatic mirroring) downloads at most one holds the
// running slot; a waiting MEDIUM takes it from a running LOW, and a paused
// download goes back to the front of its queue so that it resumes first.
// A pause takes effect between blocks: the download waits on its handle
// before every block.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quorral {

enum class Priority : int { HIGH = 1, MEDIUM = 2, LOW = 3 };

// A manual-reset event: set wakes every waiter and lets later waits pass,
// clear makes later waits block. A new handle is cleared. Only the
// controller sets and clears it; its download only waits on it.
class TaskHandle {
public:
    void set();
    void clear();
    void wait();
    // Waits until set or `stop` fires; false when it fired first.
    bool wait(std::stop_token stop);
    bool isSet() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool set_ = false;
};

using TaskHandlePtr = std::shared_ptr<TaskHandle>;

class PriorityController {
public:
    // The controller's fields at one moment, for inspection.
    struct Snapshot {
        int high_active = 0;
        TaskHandlePtr current;
        std::optional<Priority> current_priority;
        std::deque<TaskHandlePtr> medium;
        std::deque<TaskHandlePtr> low;
    };

    PriorityController();
    PriorityController(const PriorityController&) = delete;
    PriorityController& operator=(const PriorityController&) = delete;

    // HIGH: counts the download, pauses the running one and returns null.
    // MEDIUM or LOW: queues a new handle and schedules; the handle comes
    // back already set when the download may start at once.
    TaskHandlePtr add_task(Priority priority);

    // Ends the download that add_task gave `handle` (null for HIGH). A
    // MEDIUM or LOW download gives up the slot when it holds it; when it was
    // paused and never resumed, its handle leaves its queue. Ending one
    // download never takes the slot from another.
    void finish_task(Priority priority, const TaskHandlePtr& handle = nullptr);

    Snapshot snapshot() const;

private:
    void _high_started();
    void _high_finished();
    void _schedule_next_locked();
    std::deque<TaskHandlePtr>& queue(Priority priority);

    mutable std::mutex lock;
    int high_active = 0;
    TaskHandlePtr current;
    std::optional<Priority> current_priority;
    std::map<Priority, std::deque<TaskHandlePtr>> queues;
};

}  // namespace quorral
