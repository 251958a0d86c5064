#pragma once
// A set of named worker threads that belongs to one owner: the owner starts
// short jobs on it (a download, an archive, a wait for a child process) and
// stops it before anything the jobs reach goes. stop() (and the destructor)
// fires every job's stop token and joins every thread, so that a stop is as
// prompt as the jobs' waits and no job outlives its owner.
//
// Threads that have finished are joined at the next start, so the set holds
// no more than the jobs running and the ones that ended since.
//
// Jobs must not hold their owner alive: an owner that went on one of its own
// jobs' threads could not join that thread. Such a stop is reported
// (std::logic_error), as it is a fault of the owner.
//
// Safe to call from any thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace quorral {

class WorkerThreads {
public:
    using Job = std::function<void(std::stop_token)>;

    WorkerThreads() = default;
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Runs `job` on a new thread named `name` (at most 15 characters). Jobs
    // report their own failures; one that escapes is written to standard
    // error ("<name> ended: <text>"), so that the set stays free of the
    // program's log and serves its helper programs too. What the job
    // holds is released on its thread before it counts as finished. False,
    // and the job is dropped unrun, once the set is stopped. Throws when no
    // thread can be started.
    bool start(std::string name, Job job);

    // Fires every job's stop token and joins every thread; later starts are
    // refused. Safe to call twice. Throws std::logic_error on one of the
    // set's own threads.
    void stop();

    // Jobs started and not yet finished.
    std::size_t running() const;

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    mutable std::mutex mutex_;
    std::list<Worker> workers_;
    bool stopped_ = false;
};

}  // namespace quorral
