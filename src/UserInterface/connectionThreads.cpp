#include "UserInterface/connectionThreads.h"

#include "common/threadName.h"
#include "logger.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace quorral {

ConnectionThreads::ConnectionThreads(std::size_t maxThreads, std::chrono::milliseconds idleLifetime,
                                     std::string threadName)
    : maxThreads(maxThreads), idleLifetime(idleLifetime), threadName(std::move(threadName)) {}

ConnectionThreads::~ConnectionThreads() { stop(); }

void ConnectionThreads::start() {
    std::lock_guard lock(mutex);
    Job none;
    if (maxThreads == 0 || !spawn(none)) throw std::runtime_error("No thread could be started to serve clients");
}

// Called with the lock held; the new thread runs `job` first, if any. The
// job stays with the caller when no thread could be started.
bool ConnectionThreads::spawn(Job& job) {
    try {
        auto self = workers.emplace(workers.end());
        self->job = std::move(job);
        try {
            self->thread = std::thread([this, self] { work(self); });
        } catch (...) {
            job = std::move(self->job);
            workers.erase(self);
            throw;
        }
    } catch (const std::exception& e) {
        logger().error("Error handling request:", e.what());
        return false;
    }
    ++alive;
    return true;
}

void ConnectionThreads::submit(Job job) {
    std::unique_lock lock(mutex);
    if (stopping) {
        lock.unlock();
        return;  // the job goes with its function object
    }
    if (!finished.empty()) joinFinished(lock);
    if (!waiting.empty() && !stopping) {
        Worker* worker = waiting.back();
        waiting.pop_back();
        worker->job = std::move(job);
        lock.unlock();
        worker->woken.notify_one();
        return;
    }
    if (stopping || (alive < maxThreads && spawn(job))) return;
    jobs.push_back(std::move(job));
}

bool ConnectionThreads::leaveWaiting(Worker& self) {
    const auto at = std::find(waiting.begin(), waiting.end(), &self);
    if (at == waiting.end()) return false;
    waiting.erase(at);
    return true;
}

void ConnectionThreads::work(Workers::iterator self) {
    nameThisThread(threadName);
    std::unique_lock lock(mutex);
    Job job = std::move(self->job);
    self->job = nullptr;
    lock.unlock();
    while (true) {
        if (job) {
            try {
                job();
            } catch (const std::exception& e) {
                logger().error("Error handling request:", e.what());
            } catch (...) {
                logger().error("Error handling request:", "unknown failure");
            }
            job = nullptr;
        }
        lock.lock();
        if (stopping) break;
        if (!jobs.empty()) {
            job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            continue;
        }
        // In the waiting ones exactly once while it waits: submit() takes it
        // out as it hands it a job. The last one waits on, where it stands,
        // once its lifetime is over; were it put in again, a later job could
        // go to it while it serves another, or replace a job not yet taken.
        waiting.push_back(&*self);
        bool leaving = false;
        while (true) {
            const bool given = self->woken.wait_for(lock, idleLifetime, [&] { return self->job || stopping; });
            if (given) break;
            // Idle for the whole lifetime: one waiting thread is enough.
            if (waiting.size() > 1 && leaveWaiting(*self)) {
                leaving = true;
                break;
            }
        }
        if (leaving || !self->job) break;  // else a job came (stopping or not)
        job = std::move(self->job);
        self->job = nullptr;
        lock.unlock();
    }
    leaveWaiting(*self);
    --alive;
    finished.push_back(self);
    changed.notify_all();
}

void ConnectionThreads::joinFinished(std::unique_lock<std::mutex>& lock) {
    while (!finished.empty()) {
        Workers done;
        for (auto it : finished) done.splice(done.end(), workers, it);
        finished.clear();
        lock.unlock();
        for (auto& worker : done) worker.thread.join();
        done.clear();
        lock.lock();
    }
}

void ConnectionThreads::stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    std::deque<Job> dropped;
    dropped.swap(jobs);
    for (Worker* worker : waiting) worker->woken.notify_all();
    lock.unlock();
    dropped.clear();
    lock.lock();
    while (true) {
        joinFinished(lock);
        if (workers.empty()) return;
        changed.wait(lock, [this] { return !finished.empty(); });
    }
}

std::size_t ConnectionThreads::threadCount() const {
    std::lock_guard lock(mutex);
    return alive;
}

}  // namespace quorral
