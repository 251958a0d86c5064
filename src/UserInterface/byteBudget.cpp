#include "UserInterface/byteBudget.h"

#include <algorithm>
#include <vector>

namespace quorral {

bool ByteBudget::take(std::size_t amount, std::function<void()> granted) {
    amount = std::min(amount, capacity);
    std::lock_guard lock(mutex);
    if (waiting.empty() && amount <= left) {
        left -= amount;
        return true;
    }
    waiting.emplace_back(amount, std::move(granted));
    return false;
}

bool ByteBudget::tryTake(std::size_t amount) {
    amount = std::min(amount, capacity);
    std::lock_guard lock(mutex);
    if (!waiting.empty() || amount > left) return false;
    left -= amount;
    return true;
}

void ByteBudget::give(std::size_t amount) {
    std::vector<std::function<void()>> granted;
    {
        std::lock_guard lock(mutex);
        left = std::min(capacity, left + amount);
        while (!waiting.empty() && waiting.front().first <= left) {
            left -= waiting.front().first;
            granted.push_back(std::move(waiting.front().second));
            waiting.pop_front();
        }
    }
    for (auto& grant : granted) grant();
}

std::size_t ByteBudget::available() const {
    std::lock_guard lock(mutex);
    return left;
}

void ByteBudget::dropWaiting() {
    std::deque<std::pair<std::size_t, std::function<void()>>> dropped;
    {
        std::lock_guard lock(mutex);
        dropped.swap(waiting);
    }
}

bool BudgetWait::take(ByteBudget& budget, std::size_t amount, std::chrono::milliseconds timeout) {
    amount = std::min(amount, budget.capacity);
    {
        std::lock_guard lock(shared->mutex);
        if (shared->cancelled) return false;
    }
    auto own = std::make_shared<Take>();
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
    shared->changed.wait_for(lock, timeout, [&] { return own->granted || shared->cancelled; });
    if (own->granted && !shared->cancelled) return true;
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
