/*
 * Keeps a map from token text to issue time: generate_token adds entries, validate_token checks
 * their age, and the removal methods and clear() take them out. No sweep looks for expired
 * entries, so one stays, and counts in size(), until it is validated, removed or cleared. _lock
 * guards only the making of the shared instance, while mutex_ guards the map of each instance.
 */
#include "dispatch/TokenManager.h"

#include "common/randomHex.h"

#include <chrono>
#include <stdexcept>

namespace quorral {

std::atomic<TokenManager*> TokenManager::_instance{nullptr};
std::mutex TokenManager::_lock;

namespace {

constexpr std::size_t tokenBytes = 32;

}  // namespace

double TokenManager::wallClockSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

TokenManager& TokenManager::instance() {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished object, and skips the lock.
    if (TokenManager* existing = _instance.load(std::memory_order_acquire)) return *existing;
    std::lock_guard lock(_lock);
    // Looks again under the lock, since another thread may have made the instance after the first
    // load.
    TokenManager* existing = _instance.load(std::memory_order_relaxed);
    if (!existing) {
        // Lives until the process ends.
        existing = new TokenManager();
        _instance.store(existing, std::memory_order_release);
    }
    return *existing;
}

TokenManager::TokenManager(Clock clock) : clock_(std::move(clock)) {}

std::string TokenManager::generate_token() {
    std::string token = randomHex(tokenBytes);
    const double now = clock_();
    std::lock_guard lock(mutex_);
    active_tokens.insert_or_assign(token, TokenRecord{now});
    return token;
}

bool TokenManager::validate_token(std::string_view token) {
    const double now = clock_();
    std::lock_guard lock(mutex_);
    auto it = active_tokens.find(token);
    if (it == active_tokens.end()) return false;
    // With created_at 1000, a check at 87400 still passes (age exactly 86400), while one at
    // 87400.5 erases the entry.
    if (now - it->second.created_at > tokenLifetimeSeconds) {
        active_tokens.erase(it);
        return false;
    }
    return true;
}

void TokenManager::remove_token(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = active_tokens.find(token);
    // The token itself stays out of the text: failures end up in logs.
    if (it == active_tokens.end()) throw std::out_of_range("The token is not active");
    active_tokens.erase(it);
}

bool TokenManager::removeIfActive(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = active_tokens.find(token);
    if (it == active_tokens.end()) return false;
    active_tokens.erase(it);
    return true;
}

void TokenManager::clear() {
    std::lock_guard lock(mutex_);
    active_tokens.clear();
}

std::size_t TokenManager::size() const {
    std::lock_guard lock(mutex_);
    return active_tokens.size();
}

}  // namespace quorral
