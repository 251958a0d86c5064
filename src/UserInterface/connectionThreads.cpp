/*
 * Runs jobs on a bounded set of threads kept between jobs. submit() gives a job to the thread that
 * began to wait last, else starts one through spawn(), else queues it; work() is the loop each
 * thread runs, taking queued jobs before it lists itself as waiting. One mutex guards the queue,
 * the lists, the count and the stop flag. A thread cannot join itself, so on its way out it leaves
 * its entry in finished, and a later submit() or stop() joins it through joinFinished().
 */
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
    // An empty job sends the first thread straight to waiting. spawn() only logs a failure and
    // returns false, so it is turned into an exception here.
    Job none;
    if (maxThreads == 0 || !spawn(none)) throw std::runtime_error("No thread could be started to serve clients");
}

// Called with the lock held; the new thread runs `job` first, if any. The
// job stays with the caller when no thread could be started.
bool ConnectionThreads::spawn(Job& job) {
    try {
        // Iterators of a list stay valid while other workers come and go, so the thread can keep
        // self as its handle.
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
    // The new thread needs the mutex before it does anything else, so it cannot lower the count
    // before it is raised here.
    ++alive;
    return true;
}

void ConnectionThreads::submit(Job job) {
    std::unique_lock lock(mutex);
    if (stopping) {
        lock.unlock();
        return;  // the job goes with its function object
    }
    // joinFinished() lets go of the lock while it joins, so stopping and waiting have to be looked
    // at after it, not before.
    if (!finished.empty()) joinFinished(lock);
    if (!waiting.empty() && !stopping) {
        Worker* worker = waiting.back();
        // Taken off the list under the lock, so that a second submit() cannot overwrite the job
        // before this worker wakes.
        waiting.pop_back();
        worker->job = std::move(job);
        lock.unlock();
        worker->woken.notify_one();
        return;
    }
    // A failed spawn() leaves the job intact, and it falls through to the queue for a thread
    // already running.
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
            // Frees what the job captured now, without the lock, and not only when the next job
            // arrives.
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
        // Listed once while it waits, however many lifetimes it idles.
        waiting.push_back(&*self);
        bool idle = false;
        while (!self->job && !stopping) {
            const bool given = self->woken.wait_for(lock, idleLifetime, [&] { return self->job || stopping; });
            // Idle for the whole lifetime: one waiting thread is enough.
            if (!given && waiting.size() > 1) {
                idle = true;
                break;
            }
        }
        // Looked at before stopping: a job already handed to this worker is still run when stop()
        // comes in between.
        if (self->job) {
            job = std::move(self->job);
            self->job = nullptr;
            lock.unlock();
            continue;
        }
        if (stopping || idle) break;
    }
    // After a break at the top of the loop the worker is not listed, and the false returned is of
    // no interest.
    leaveWaiting(*self);
    --alive;
    finished.push_back(self);
    changed.notify_all();
}

void ConnectionThreads::joinFinished(std::unique_lock<std::mutex>& lock) {
    while (!finished.empty()) {
        Workers done;
        // Splicing moves the entries themselves, so they can be joined and destroyed without the
        // lock while other threads go on using workers.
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
    // Destroyed without the lock, since what a job captured may run code of its own that needs
    // this mutex.
    dropped.clear();
    lock.lock();
    while (true) {
        joinFinished(lock);
        if (workers.empty()) return;
        // Busy threads notice stopping when their job returns; each one that ends wakes this wait,
        // until workers is empty.
        changed.wait(lock, [this] { return !finished.empty(); });
    }
}

std::size_t ConnectionThreads::threadCount() const {
    std::lock_guard lock(mutex);
    return alive;
}

}  // namespace quorral
