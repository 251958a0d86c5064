#pragma once
// The threads that serve the complete requests of an HTTP server (the API's,
// the web UI's: httpServerCore.h). A job handed in goes
// straight to a thread that waits for work (the one that waited least), and
// only that thread is woken; when none waits, another is started, up to the
// most allowed, and beyond that the job waits its turn. Threads are kept
// for the next jobs instead of being started for each; one that has had
// nothing to do for the idle lifetime ends, unless it is the last one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorral {

class ConnectionThreads {
public:
    using Job = std::function<void()>;

    // The threads are named `threadName` (at most 15 characters).
    ConnectionThreads(std::size_t maxThreads, std::chrono::milliseconds idleLifetime,
                      std::string threadName = "http-serve");
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Starts the first thread. Throws when it cannot be started.
    void start();

    // Runs the job on a serving thread. Jobs handed in after stop() are
    // dropped (destroyed unrun).
    void submit(Job job);

    // Drops the jobs that wait, lets the running ones end (it is up to the
    // caller to make them end) and joins every thread.
    void stop();

    // Threads alive at the moment, serving or waiting.
    std::size_t threadCount() const;

private:
    struct Worker {
        std::thread thread;
        std::condition_variable woken;  // waited on with the shared mutex
        Job job;                        // handed in while the worker waits
    };
    using Workers = std::list<Worker>;

    void work(Workers::iterator self);
    bool spawn(Job& job);
    void joinFinished(std::unique_lock<std::mutex>& lock);
    // Takes the worker out of the waiting ones; false when it was not there.
    bool leaveWaiting(Worker& self);

    const std::size_t maxThreads;
    const std::chrono::milliseconds idleLifetime;
    const std::string threadName;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    Workers workers;
    std::vector<Worker*> waiting;  // the last one waited least
    std::list<Workers::iterator> finished;
    std::size_t alive = 0;
    bool stopping = false;
};

}  // namespace quorral
