/*
 * Runs each instrument's bodies on std::jthread objects kept in a map by serial; mutex_ guards the
 * map and the stopped flag. A replacement mirroring thread takes over its predecessor and joins it
 * before running its own body, so the caller of a start does not wait for the old body and two
 * mirroring bodies of one instrument do not overlap. stop() closes the set to later starts, then
 * joins outside the lock.
 */
#include "autoFileDownload/mirroringThreads.h"

#include "logger.h"
#include "common/threadName.h"

#include <utility>
#include <vector>

namespace quorral {

namespace {

void finish(std::jthread& thread) {
    if (thread.joinable()) thread.join();
}

}  // namespace

MirroringThreads::~MirroringThreads() { stop(); }

// Counts the thread before it exists, so running() does not miss one that is starting. The thread
// counts itself out at its end, even when the body threw or was skipped because the stop came
// first.
std::jthread MirroringThreads::launch(std::string name, Body body, std::jthread before) {
    ++*running_;
    return std::jthread([running = running_, name = std::move(name), body = std::move(body),
                         before = std::move(before)](std::stop_token stop) mutable {
        nameThisThread(name);
        finish(before);
        try {
            if (!stop.stop_requested()) body(stop);
        } catch (const std::exception& e) {
            logger().error(name + " ended: " + e.what());
        } catch (...) {
            logger().error(name + " ended");
        }
        --*running;
    });
}

void MirroringThreads::startMirroring(const std::string& serial, Body body) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto& slot = threads_[serial].mirroring;
    std::jthread before = std::move(slot);
    before.request_stop();
    slot = launch("afd " + serial, std::move(body), std::move(before));
}

void MirroringThreads::stopMirroring(const std::string& serial) {
    std::lock_guard lock(mutex_);
    const auto it = threads_.find(serial);
    if (it != threads_.end()) it->second.mirroring.request_stop();
}

bool MirroringThreads::startOldFileCheck(const std::string& serial, Body body) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    auto& slot = threads_[serial].oldFiles;
    // A thread that has ended stays joinable until it is joined, so a second call returns false
    // even after the first body has returned.
    if (slot.joinable()) return false;
    slot = launch("afd-old " + serial, std::move(body), {});
    return true;
}

void MirroringThreads::stop() {
    std::vector<std::jthread> all;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (auto& [serial, threads] : threads_) {
            threads.mirroring.request_stop();
            threads.oldFiles.request_stop();
            all.push_back(std::move(threads.mirroring));
            all.push_back(std::move(threads.oldFiles));
        }
        threads_.clear();
    }
    for (auto& thread : all) finish(thread);
}

std::size_t MirroringThreads::running() const { return *running_; }

}  // namespace quorral
