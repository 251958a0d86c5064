#pragma once
// Memory the API may spend at once on one kind of thing (request bodies,
// replies waiting for their clients): a share is taken before the memory is
// spent and given back once it is free again. A share that does not fit
// waits, in arrival order, until enough is given back.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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

// One thread's wait for a share of a budget, which another thread may call
// off (the connection the share is for ends). A share granted after the
// wait is over goes back at once. One wait at a time.
class BudgetWait {
public:
    // Takes `amount` of `budget`: at once when it fits, else once it is
    // granted within `timeout`. False when the time ran out or cancel() came
    // first (before or during the wait).
    bool take(ByteBudget& budget, std::size_t amount, std::chrono::milliseconds timeout);
    // Ends the wait under way and every later one (any thread).
    void cancel();

private:
    // What a late grant still finds when the wait and its owner are gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };
    // One take's own: a grant that comes late finds it over.
    struct Take {
        bool granted = false;
        bool over = false;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

}  // namespace quorral
