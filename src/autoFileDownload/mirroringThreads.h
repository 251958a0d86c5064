#pragma once
// The threads of the automatic downloader: per instrument its mirroring
// thread ("afd <serial>") and its daily old-file check ("afd-old <serial>").
// An instrument handed in again (unplugged and plugged in, docked again)
// gets a new mirroring thread, which starts once the one before it has
// stopped; the old-file check runs once per instrument. Each thread gets a
// stop token, and every wait in it is cut short by the token; stop() (and
// the destructor) stops and joins them all. The bodies must not hold the
// owner: it is never stopped on one of its own threads.
//
// Safe to call from any thread but the set's own.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace quorral {

class MirroringThreads {
public:
    using Body = std::function<void(std::stop_token)>;

    MirroringThreads() = default;
    ~MirroringThreads();
    MirroringThreads(const MirroringThreads&) = delete;
    MirroringThreads& operator=(const MirroringThreads&) = delete;

    // Starts the instrument's mirroring thread; the one it had is asked to
    // stop, and the new body runs once it has ended.
    void startMirroring(const std::string& serial, Body body);
    // Asks the instrument's mirroring thread to stop (its instrument has
    // gone); it is joined by the next start or by stop().
    void stopMirroring(const std::string& serial);
    // Starts the instrument's old-file check unless it has one running.
    // False when it has.
    bool startOldFileCheck(const std::string& serial, Body body);
    // Stops and joins every thread; later starts do nothing.
    void stop();

    // Threads started and not yet ended.
    std::size_t running() const;

private:
    struct Threads {
        std::jthread mirroring;
        std::jthread oldFiles;
    };

    std::jthread launch(std::string name, Body body, std::jthread before);

    mutable std::mutex mutex_;
    std::map<std::string, Threads> threads_;
    bool stopped_ = false;
    // Shared with the threads, which count themselves out as they end.
    std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace quorral
