#include "UserInterface/connectionThreads.h"

#include "logger.h"

#include <exception>
#include <stdexcept>

namespace quorral {

ConnectionThreads::ConnectionThreads(std::size_t maxThreads, std::chrono::milliseconds idleLifetime)
    : maxThreads(maxThreads), idleLifetime(idleLifetime) {}

ConnectionThreads::~ConnectionThreads() { stop(); }

void ConnectionThreads::start() {
    std::lock_guard lock(mutex);
    if (maxThreads == 0 || !spawn()) throw std::runtime_error("No thread could be started to serve clients");
}

// Called with the lock held.
bool ConnectionThreads::spawn() {
    try {
        auto self = threads.emplace(threads.end());
        try {
            *self = std::thread([this, self] { work(self); });
        } catch (...) {
            threads.erase(self);
            throw;
        }
    } catch (const std::exception& e) {
        logger().error("Error handling request:", e.what());
        return false;
    }
    ++alive;
    ++idle;
    return true;
}

void ConnectionThreads::submit(Job job) {
    std::unique_lock lock(mutex);
    if (stopping) {
        lock.unlock();
        return;  // the job goes with its function object
    }
    jobs.push_back(std::move(job));
    joinFinished(lock);
    if (idle < jobs.size() && alive < maxThreads && !stopping) spawn();
    jobsWaiting.notify_one();
}

void ConnectionThreads::work(Threads::iterator self) {
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (jobs.empty()) {
            const bool woken =
                jobsWaiting.wait_for(lock, idleLifetime, [this] { return stopping || !jobs.empty(); });
            // Idle for the whole lifetime: one waiting thread is enough.
            if (!woken && idle > 1) break;
            continue;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        --idle;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            logger().error("Error handling request:", e.what());
        }
        job = nullptr;
        lock.lock();
        ++idle;
    }
    --idle;
    --alive;
    finished.push_back(self);
    changed.notify_all();
}

void ConnectionThreads::joinFinished(std::unique_lock<std::mutex>& lock) {
    while (!finished.empty()) {
        Threads done;
        for (auto it : finished) done.splice(done.end(), threads, it);
        finished.clear();
        lock.unlock();
        for (auto& thread : done) thread.join();
        lock.lock();
    }
}

void ConnectionThreads::stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    std::deque<Job> dropped;
    dropped.swap(jobs);
    jobsWaiting.notify_all();
    lock.unlock();
    dropped.clear();
    lock.lock();
    while (true) {
        joinFinished(lock);
        if (threads.empty()) return;
        changed.wait(lock, [this] { return !finished.empty(); });
    }
}

std::size_t ConnectionThreads::threadCount() const {
    std::lock_guard lock(mutex);
    return alive;
}

}  // namespace quorral
