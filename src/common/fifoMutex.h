#pragma once
// A mutex that hands itself on in the order of asking: each locker takes a
// ticket and waits until its number comes up. A thread that gives the lock
// back and asks again at once queues behind those already waiting, where a
// plain std::mutex would let it take the lock again before any of them
// woke. Not re-entrant. Meets BasicLockable, so std::lock_guard and
// std::unique_lock work with it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quorral {

class FifoMutex {
public:
    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    void lock();
    void unlock();

    // How many threads wait for the lock now.
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace quorral
