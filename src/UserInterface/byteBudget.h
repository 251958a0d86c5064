#pragma once
// Memory a server may spend at once on one kind of thing (request bodies,
// replies waiting for their clients): a share is taken before the memory is
// spent and given back once it is free again. A share that does not fit
// waits, in arrival order, until enough is given back.
//
// Shares are taken for a client (its address). A budget shared by clients
// bounds what one client holds at once to a quarter of it, so that one
// client can never hold all of it: beyond that a client's further shares
// wait for its own to come back, while those of other clients are taken
// past them. A client that holds nothing still takes one share of any size
// (at most the capacity), so that its largest request can be served.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quorral {

class ByteBudget {
public:
    enum class Sharing {
        pooled,     // clients share it without a bound of their own
        perClient,  // a client holds at most a quarter of it (see above)
    };

    explicit ByteBudget(std::size_t capacity, Sharing sharing = Sharing::pooled);

    // Takes `amount` (at most the capacity) for `client` at once and
    // returns true, or keeps `granted` to be called, with the amount taken,
    // once it fits and returns false. `granted` runs on the thread that
    // gives back.
    bool take(std::size_t amount, std::function<void()> granted, const std::string& client = {});
    // Takes `amount` (at most the capacity) when it fits now and nothing
    // waits before it; else takes nothing.
    bool tryTake(std::size_t amount, const std::string& client = {});
    // Gives back what was taken for `client`.
    void give(std::size_t amount, const std::string& client = {});
    // Forgets the shares that wait: their callbacks are destroyed uncalled.
    void dropWaiting();

    std::size_t available() const;

    const std::size_t capacity;
    // The most one client holds at once, unless one share is more.
    const std::size_t clientCapacity;

private:
    struct Waiter {
        std::uint64_t arrival;
        std::size_t amount;
        std::function<void()> granted;
    };
    struct Client {
        std::size_t held = 0;
        std::deque<Waiter> waiting;
    };

    bool withinClientBound(const Client& client, std::size_t amount) const;
    // Puts the client's first waiting share in line when its own bound
    // lets it be taken.
    void line(const std::string& key, Client& client);
    void forgetIfIdle(const std::string& key);

    mutable std::mutex mutex;
    std::size_t left;
    std::map<std::string, Client> clients;  // those that hold or wait
    // The first waiting shares that only wait for room, by arrival: they
    // are granted in this order.
    std::map<std::uint64_t, std::string> inLine;
    std::uint64_t arrivals = 0;
};

// One thread's wait for a share of a budget, which another thread may call
// off (the connection the share is for ends). A share granted after the
// wait is over goes back at once. One wait at a time.
class BudgetWait {
public:
    // Takes `amount` of `budget`: at once when it fits, else once it is
    // granted within `timeout`. False when the time ran out or cancel() came
    // first (before or during the wait), or `giveUp`, asked every
    // `lookEvery` while it waits (its place in line kept), said so.
    bool take(ByteBudget& budget, std::size_t amount, std::chrono::milliseconds timeout,
              const std::function<bool()>& giveUp = {},
              std::chrono::milliseconds lookEvery = std::chrono::seconds(1));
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
