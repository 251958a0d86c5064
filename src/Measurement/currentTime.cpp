/*
 * Asks the configured time servers in parallel and combines their answers with the computer's
 * clock. ntpTimePoint() does the querying; the other time methods build on it and turn "no answer"
 * into a value that loses every comparison with a real time. Calls register in a shared counter,
 * which lets stop() wake their queries through one descriptor and then wait until the last has
 * left. The destructor goes through stop() as well.
 */
#include "Measurement/currentTime.h"

#include "constants.h"
#include "common/fileDescriptor.h"
#include "common/threadName.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quorral {

// What the calls under way share with stop(): the descriptor that wakes
// their queries and the count of calls still running.
struct CurrentTime::Shared {
    FileDescriptor cancel;
    std::mutex mutex;
    std::condition_variable idle;
    // Guarded by mutex, like stopped: both are tested and changed under one lock, so no call can
    // slip in after stop() has seen zero.
    int running = 0;
    bool stopped = false;

    Shared() : cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!cancel) throw std::runtime_error("cannot create the clock source's stop signal");
    }
};

CurrentTime::CurrentTime() : CurrentTime(configuredServers()) {}

CurrentTime::CurrentTime(std::vector<std::string> servers, std::chrono::milliseconds timeout, std::uint16_t port)
    : servers_(std::move(servers)), timeout_(timeout), port_(port), shared_(std::make_unique<Shared>()) {}

CurrentTime::~CurrentTime() { stop(); }

std::vector<std::string> CurrentTime::configuredServers() { return serversOf(constants().installation); }

std::vector<std::string> CurrentTime::serversOf(const Json& installation) {
    std::vector<std::string> out;
    if (!installation.is_object()) return out;
    const auto it = installation.find("ntpServers");
    if (it == installation.end() || !it->is_array()) return out;
    for (const auto& entry : *it) {
        if (entry.is_string()) out.push_back(entry.get<std::string>());
    }
    return out;
}

CurrentTime::TimePoint CurrentTime::ntpTimePoint() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return TimePoint::min();
        ++shared_->running;
    }
    std::vector<std::optional<TimePoint>> answers(servers_.size());
    {
        // client and answers are declared before pool and so outlive its threads, which use them
        // by reference. Each thread writes only its own slot of answers, which therefore needs no
        // lock, and the slots are read after the join.
        const SntpClient client;
        std::vector<std::jthread> pool;
        pool.reserve(servers_.size());
        try {
            for (std::size_t i = 0; i < servers_.size(); ++i) {
                pool.emplace_back([this, &client, &answers, i] {
                    nameThisThread("ntp " + std::to_string(i + 1));
                    answers[i] = client.getTime(servers_[i], port_, timeout_, shared_->cancel.get());
                });
            }
        } catch (...) {
            // A thread that cannot be started is a server without an answer.
        }
    }  // the pool's threads are joined here
    // Starts at the "no answer" value, so it is returned unchanged when every slot is empty.
    TimePoint latest = TimePoint::min();
    for (const auto& answer : answers) {
        if (answer) latest = std::max(latest, *answer);
    }
    {
        std::lock_guard lock(shared_->mutex);
        --shared_->running;
    }
    shared_->idle.notify_all();
    return latest;
}

CurrentTime::TimePoint CurrentTime::currentTimePoint() {
    const TimePoint ntp = ntpTimePoint();
    return std::max(ntp, std::chrono::system_clock::now());
}

DateTime CurrentTime::get_ntp_time() {
    const TimePoint ntp = ntpTimePoint();
    // Tested before the conversion, because TimePoint::min() is a marker and not a time to show as
    // a date.
    if (ntp == TimePoint::min()) return earliestDateTime;
    try {
        return localDateTime(ntp);
    } catch (...) {
        return earliestDateTime;
    }
}

DateTime CurrentTime::getCurrentTime() {
    const DateTime ntp = get_ntp_time();
    return std::max(ntp, nowLocal());
}

void CurrentTime::stop() {
    std::unique_lock lock(shared_->mutex);
    // The signal is written once; a repeated stop() goes straight to the wait.
    if (!shared_->stopped) {
        shared_->stopped = true;
        const std::uint64_t one = 1;
        // The counter stays non-zero, so every wait on it ends at once.
        [[maybe_unused]] const auto written = ::write(shared_->cancel.get(), &one, sizeof one);
    }
    // The wait releases the mutex while it sleeps, which the running calls need in order to count
    // themselves down.
    shared_->idle.wait(lock, [this] { return shared_->running == 0; });
}

}  // namespace quorral
