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

}  // namespace quorral
