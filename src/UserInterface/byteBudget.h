#pragma once
// Memory the API may spend at once on one kind of thing (request bodies,
// replies waiting for their clients): a share is taken before the memory is
// spent and given back once it is free again. A share that does not fit
// waits, in arrival order, until enough is given back.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace quorral {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t capacity) : capacity(capacity), left(capacity) {}

    // Takes `amount` (at most the capacity) at once and returns true, or
    // keeps `granted` to be called, with the amount taken, once it fits
    // and returns false. `granted` runs on the thread that gives back.
    bool take(std::size_t amount, std::function<void()> granted);
    // Takes `amount` (at most the capacity) when it fits now and nothing
    // waits before it; else takes nothing.
    bool tryTake(std::size_t amount);
    void give(std::size_t amount);
    // Forgets the shares that wait: their callbacks are destroyed uncalled.
    void dropWaiting();

    std::size_t available() const;

    const std::size_t capacity;

private:
    mutable std::mutex mutex;
    std::size_t left;
    std::deque<std::pair<std::size_t, std::function<void()>>> waiting;
};

}  // namespace quorral
