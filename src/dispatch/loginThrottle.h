#pragma once
// Slows password guessing per client address. Once an address has failed
// `freeFailures` times with less than `window` between one failure and the
// next, it must wait before its next attempt is looked at: 1 s after the
// fifth failure, doubling with each further failure up to `longestWait`.
// An attempt made during the wait is refused at once without checking the
// password (no thread waits for it) and does not count as a failure. A
// right password, or a whole window without failure, resets the address.
// Other addresses are never affected.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorral {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::size_t freeFailures = 5;
    static constexpr std::chrono::seconds window{60};
    static constexpr std::chrono::seconds firstWait{1};
    static constexpr std::chrono::seconds longestWait{30};

    explicit LoginThrottle(Now now = [] { return Clock::now(); });

    // How long the address must still wait; zero when its attempt may be checked.
    Clock::duration waitFor(const std::string& address);
    void failed(const std::string& address);
    void succeeded(const std::string& address);

private:
    struct Failures {
        std::size_t count = 0;
        Clock::time_point last{};
        Clock::time_point waitUntil{};
    };
    void pruneAddresses(Clock::time_point now);

    const Now now;
    std::mutex mutex;
    std::unordered_map<std::string, Failures> addresses;
};

}  // namespace quorral
