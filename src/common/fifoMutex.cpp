#include "common/fifoMutex.h"

namespace quorral {

void FifoMutex::lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
    {
        std::lock_guard guard(mutex_);
        ++serving_;
    }
    // Every waiter checks its own ticket; only the next one goes on.
    turn_.notify_all();
}

std::size_t FifoMutex::waiting() const {
    std::lock_guard guard(mutex_);
    // The holder's ticket is the one being served.
    const std::uint64_t taken = nextTicket_ - serving_;
    return taken == 0 ? 0 : static_cast<std::size_t>(taken - 1);
}

}  // namespace quorral
