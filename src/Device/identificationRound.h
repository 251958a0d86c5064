#pragma once
// The identification of the devices one USB scan found: each device is
// identified on a thread of its own, so that a slow or silent device holds
// up no other, and the devices are registered in the order the scan found
// them, except that none waits for the devices before it longer than
// `orderWait` after the round began (it is registered as soon as it is
// ready then).
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorral {

class IdentificationRound {
public:
    // Identifies a device and returns the step that registers it. Either
    // may throw.
    using Identify = std::function<std::function<void()>()>;
    // Called with the error that ended a device's identification or
    // registration.
    using Failed = std::function<void(const std::exception&)>;

    explicit IdentificationRound(std::chrono::steady_clock::duration orderWait);
    // finish().
    ~IdentificationRound();
    IdentificationRound(const IdentificationRound&) = delete;
    IdentificationRound& operator=(const IdentificationRound&) = delete;

    // Starts the identification of the next device found.
    void add(Identify identify, Failed failed);
    // Waits until every device of the round is registered or given up.
    void finish();

private:
    void run(std::size_t index, const Identify& identify, const Failed& failed);

    const std::chrono::steady_clock::time_point orderDeadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> done_;
    std::vector<std::thread> threads_;
};

}  // namespace quorral
