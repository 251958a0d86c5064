/*
 * Counts free bytes under one mutex and queues the shares that do not fit. A client's shares wait
 * in its own queue, and only the first of them, once the client's bound allows it, enters the
 * common line ordered by arrival. Giving bytes back moves that line on: callbacks of shares that
 * now fit are collected under the mutex and run after it is released. The blocking wait builds on
 * such a callback, with flags that settle who returns a share granted too late.
 */
#include "UserInterface/byteBudget.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

namespace quorral {

namespace {

constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

}  // namespace

ByteBudget::ByteBudget(std::size_t capacity, Sharing sharing)
    : capacity(capacity), clientCapacity(sharing == Sharing::perClient ? capacity / 4 : unbounded), left(capacity) {}

bool ByteBudget::withinClientBound(const Client& client, std::size_t amount) const {
    // The inner minimum keeps the unsigned subtraction from wrapping when one large share has put
    // the client over its bound. With a capacity of 160 the bound is 40: a client holding 30 may
    // take 10 more but not 11, and one holding 100 no further byte.
    return client.held == 0 || amount <= clientCapacity - std::min(client.held, clientCapacity);
}

void ByteBudget::line(const std::string& key, Client& client) {
    if (client.waiting.empty() || !withinClientBound(client, client.waiting.front().amount)) return;
    // Keyed by arrival, so lining up a share that is already in line changes nothing.
    inLine.emplace(client.waiting.front().arrival, key);
}

void ByteBudget::forgetIfIdle(const std::string& key) {
    const auto found = clients.find(key);
    if (found != clients.end() && found->second.held == 0 && found->second.waiting.empty()) clients.erase(found);
}

bool ByteBudget::take(std::size_t amount, std::function<void()> granted, const std::string& client) {
    amount = std::min(amount, capacity);
    std::lock_guard lock(mutex);
    Client& own = clients[client];
    // Shares held back by another client's bound are not in line and can be passed; one in line
    // cannot, even by a share small enough to fit.
    if (inLine.empty() && own.waiting.empty() && withinClientBound(own, amount) && amount <= left) {
        left -= amount;
        own.held += amount;
        return true;
    }
    own.waiting.push_back({arrivals++, amount, std::move(granted)});
    line(client, own);
    return false;
}

bool ByteBudget::tryTake(std::size_t amount, const std::string& client) {
    amount = std::min(amount, capacity);
    std::lock_guard lock(mutex);
    Client& own = clients[client];
    if (!inLine.empty() || !own.waiting.empty() || !withinClientBound(own, amount) || amount > left) {
        // The lookup above may have just created this entry.
        forgetIfIdle(client);
        return false;
    }
    left -= amount;
    own.held += amount;
    return true;
}

void ByteBudget::give(std::size_t amount, const std::string& client) {
    std::vector<std::function<void()>> granted;
    {
        std::lock_guard lock(mutex);
        left = std::min(capacity, left + amount);
        if (const auto found = clients.find(client); found != clients.end()) {
            Client& own = found->second;
            own.held -= std::min(own.held, amount);
            line(client, own);
            forgetIfIdle(client);
        }
        while (!inLine.empty()) {
            const auto next = inLine.begin();
            // A copy, because the erase below destroys the string while the key is still needed.
            const std::string key = next->second;
            Client& waiter = clients.at(key);
            // With 10 left, a first share of 20 also holds back a later 5, so small shares cannot
            // starve a large one.
            if (waiter.waiting.front().amount > left) break;
            left -= waiter.waiting.front().amount;
            waiter.held += waiter.waiting.front().amount;
            granted.push_back(std::move(waiter.waiting.front().granted));
            waiter.waiting.pop_front();
            inLine.erase(next);
            line(key, waiter);
        }
    }
    // A callback may call give() itself, which would deadlock under the mutex.
    for (auto& grant : granted) grant();
}

std::size_t ByteBudget::available() const {
    std::lock_guard lock(mutex);
    return left;
}

void ByteBudget::dropWaiting() {
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex);
        inLine.clear();
        for (auto it = clients.begin(); it != clients.end();) {
            for (auto& waiter : it->second.waiting) dropped.push_back(std::move(waiter.granted));
            it->second.waiting.clear();
            it = it->second.held == 0 ? clients.erase(it) : std::next(it);
        }
    }
}

bool BudgetWait::take(ByteBudget& budget, std::size_t amount, std::chrono::milliseconds timeout,
                      const std::function<bool()>& giveUp, std::chrono::milliseconds lookEvery) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    amount = std::min(amount, budget.capacity);
    {
        std::lock_guard lock(shared->mutex);
        if (shared->cancelled) return false;
    }
    auto own = std::make_shared<Take>();
    // The flags are co-owned and outlive the wait, but the budget is held by reference and must
    // outlive the callback.
    auto granted = [shared = shared, own, &budget, amount] {
        std::unique_lock lock(shared->mutex);
        if (own->over) {
            lock.unlock();
            return budget.give(amount);
        }
        own->granted = true;
        lock.unlock();
        shared->changed.notify_all();
    };
    if (budget.take(amount, std::move(granted))) return true;
    std::unique_lock lock(shared->mutex);
    // Tested before sleeping, so a grant that arrived before the lock was taken is not missed.
    const auto done = [&] { return own->granted || shared->cancelled; };
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        const Clock::duration left = deadline - now;
        if (shared->changed.wait_for(lock, giveUp ? std::min<Clock::duration>(left, lookEvery) : left, done)) break;
        if (giveUp) {
            // Asked without the lock: a grant may come meanwhile.
            lock.unlock();
            const bool stop = giveUp();
            lock.lock();
            if (stop && !done()) break;
        }
    }
    if (own->granted && !shared->cancelled) return true;
    // Set under the lock, so exactly one side gives the share back: this thread if it was already
    // granted, otherwise the callback.
    own->over = true;
    if (own->granted) {
        lock.unlock();
        budget.give(amount);
    }
    return false;
}

void BudgetWait::cancel() {
    {
        std::lock_guard lock(shared->mutex);
        shared->cancelled = true;
    }
    shared->changed.notify_all();
}

}  // namespace quorral
