/*
 * Runs each device's identification on its own thread and then its registration in the order of
 * the add() calls, as far as the deadline allows. Errors go to the failed callback, and finish(),
 * also called by the destructor, joins the threads.
 */
#include "Device/identificationRound.h"

#include "common/threadName.h"
#include "logger.h"

#include <algorithm>

namespace quorral {

namespace {

// An exception leaving a thread function would end the program, so a std::exception from the
// callback is only logged.
void report(const IdentificationRound::Failed& failed, const std::exception& error) {
    try {
        failed(error);
    } catch (const std::exception& e) {
        logger().error("Reporting a failed identification failed:", e.what());
    }
}

template <class Step>
void guarded(Step&& step, const IdentificationRound::Failed& failed) {
    try {
        step();
    } catch (const std::exception& e) {
        report(failed, e);
    } catch (...) {
        report(failed, std::runtime_error("unknown error"));
    }
}

}  // namespace

IdentificationRound::IdentificationRound(std::chrono::steady_clock::duration orderWait)
    : orderDeadline_(std::chrono::steady_clock::now() + orderWait) {}

IdentificationRound::~IdentificationRound() { finish(); }

void IdentificationRound::add(Identify identify, Failed failed) {
    std::lock_guard guard(mutex_);
    const std::size_t index = done_.size();
    done_.push_back(false);
    threads_.emplace_back([this, index, identify = std::move(identify), failed = std::move(failed)] {
        nameThisThread("identify " + std::to_string(index));
        run(index, identify, failed);
    });
}

void IdentificationRound::run(std::size_t index, const Identify& identify, const Failed& failed) {
    std::function<void()> registration;
    guarded([&] { registration = identify(); }, failed);
    {
        std::unique_lock lock(mutex_);
        // Index 2 waits for slots 0 and 1, index 0 for none. The result is ignored: past the
        // deadline, registration goes ahead out of turn.
        changed_.wait_until(lock, orderDeadline_, [&] {
            return std::all_of(done_.begin(), done_.begin() + static_cast<std::ptrdiff_t>(index),
                               [](bool d) { return d; });
        });
    }
    if (registration) guarded(registration, failed);
    {
        std::lock_guard guard(mutex_);
        // Set even after a failure, or later devices would wait until the deadline.
        done_[index] = true;
    }
    changed_.notify_all();
}

void IdentificationRound::finish() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(mutex_);
        // Joining happens without the lock, because run() needs it to mark its slot.
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace quorral
