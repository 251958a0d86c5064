#pragma once
// A bound on how long an instrument being identified may take to give its
// serial. An instrument that keeps answering "?" (or nothing) to "#1,N?;"
// would otherwise hold the identifying thread for ever.
#include <chrono>
#include <optional>
#include <stdexcept>

namespace quorral {

// How long identification waits for an instrument's serial.
inline constexpr std::chrono::seconds serialWaitLimit{15};

class SerialNotGiven : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// While one lives, the serial reads of the thread that made it give up
// once `limit` has passed since it was made. Scopes nest; the inner one holds.
class SerialWait {
public:
    explicit SerialWait(std::chrono::steady_clock::duration limit = serialWaitLimit);
    ~SerialWait();
    SerialWait(const SerialWait&) = delete;
    SerialWait& operator=(const SerialWait&) = delete;

    // Throws SerialNotGiven ("no serial within <n> s") when the wait of
    // the calling thread has run out; nothing on a thread without one.
    static void check();

private:
    struct Bound {
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::duration limit;
    };
    std::optional<Bound> previous_;
    static thread_local std::optional<Bound> current_;
};

}  // namespace quorral
