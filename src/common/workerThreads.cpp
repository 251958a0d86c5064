/*
 * Runs each job on a thread of its own and keeps a list of those threads, each paired with a
 * shared flag that the thread sets as its last step. start() reads the flags to join finished
 * threads, and running() counts the ones still unset. stop() closes the set for good, asks the
 * threads to end and joins them. One mutex guards the list and the stopped flag.
 */
#include "common/workerThreads.h"

#include "common/threadName.h"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace quorral {

WorkerThreads::~WorkerThreads() { stop(); }

bool WorkerThreads::start(std::string name, Job job) {
    // Joined once the lock is let go: they are past their jobs, so the
    // joins do not wait.
    std::list<Worker> done;
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    for (auto it = workers_.begin(); it != workers_.end();) {
        const auto next = std::next(it);
        if (it->finished->load()) done.splice(done.end(), workers_, it);
        it = next;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{
        std::jthread([name = std::move(name), job = std::move(job), finished](std::stop_token stop) mutable {
            nameThisThread(name);
            try {
                job(stop);
            } catch (const std::exception& e) {
                std::cerr << name << " ended: " << e.what() << std::endl;
            } catch (...) {
                std::cerr << name << " ended" << std::endl;
            }
            // What the job held goes here, on its own thread.
            job = nullptr;
            finished->store(true);
        }),
        finished});
    return true;
}

void WorkerThreads::stop() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (const auto& worker : workers_) {
            if (worker.thread.get_id() == std::this_thread::get_id()) {
                throw std::logic_error("a worker set stopped on one of its own threads");
            }
        }
        // Taken out under the lock and joined after it, so a job that calls running() or start()
        // while ending does not block the stop.
        all.swap(workers_);
    }
    // All are asked before the first join, so the jobs wind down side by side.
    for (auto& worker : all) worker.thread.request_stop();
    for (auto& worker : all) worker.thread.join();
}

std::size_t WorkerThreads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& worker : workers_) count += worker.finished->load() ? 0 : 1;
    return count;
}

}  // namespace quorral
