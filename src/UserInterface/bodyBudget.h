#pragma once
// The memory the API may spend on request bodies at once: a body's share
// is taken before it is read and given back once its request has been
// handled. A share that does not fit waits, in arrival order, until enough
// is given back.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace quorral {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t capacity) : capacity(capacity), left(capacity) {}

    // Takes `amount` (at most the capacity) at once and returns true, or
    // keeps `granted` to be called, with the amount taken, once it fits
    // and returns false. `granted` runs on the thread that gives back.
    bool take(std::size_t amount, std::function<void()> granted);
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
