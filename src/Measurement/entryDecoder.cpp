/*
 * Collects entries into batches, decodes each batch in a task of its own and reports results
 * through the two callbacks. Order holds because batches queue in inFlight_ and are taken from its
 * front, even if a later one is ready first. finish() must be called at the end, or the last
 * partial batch is never decoded.
 */
#include "Measurement/entryDecoder.h"

#include "Measurement/storedMeasurement.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace quorral {

OrderedEntryDecoder::OrderedEntryDecoder(Done done, Failed failed, unsigned workers)
    : done_(std::move(done)), failed_(std::move(failed)), maxInFlight_(std::max(1u, workers)) {
    batch_.reserve(batchSize);
}

OrderedEntryDecoder::~OrderedEntryDecoder() {
    for (auto& pending : inFlight_) pending.wait();
}

void OrderedEntryDecoder::add(std::size_t tag, double timestamp, std::string_view stored) {
    batch_.push_back({tag, timestamp, std::string(stored)});
    if (batch_.size() >= batchSize) send();
}

void OrderedEntryDecoder::finish() {
    send();
    while (!inFlight_.empty()) {
        auto results = inFlight_.front().get();
        inFlight_.pop_front();
        deliver(std::move(results));
    }
}

void OrderedEntryDecoder::send() {
    if (batch_.empty()) return;
    // The task owns its items and its layout cache, so batches share no data and need no lock.
    auto work = [items = std::move(batch_)]() {
        std::vector<Result> results;
        results.reserve(items.size());
        LayoutCache layouts;
        for (const auto& item : items) {
            try {
                // A bad entry becomes a failed result in its place, and the rest of the batch is
                // still decoded.
                results.push_back({item.tag, item.timestamp, decodeStored(item.stored, &layouts), true, {}});
            } catch (const std::exception& e) {
                results.push_back({item.tag, item.timestamp, nullptr, false, e.what()});
            }
        }
        return results;
    };
    batch_ = {};
    batch_.reserve(batchSize);
    // Decoded on the calling thread when no thread can be started.
    inFlight_.push_back(std::async(std::launch::async | std::launch::deferred, std::move(work)));
    // Waiting for the oldest batch here slows add() down, which bounds the memory held by
    // undelivered results.
    while (inFlight_.size() > maxInFlight_) {
        auto results = inFlight_.front().get();
        inFlight_.pop_front();
        deliver(std::move(results));
    }
}

void OrderedEntryDecoder::deliver(std::vector<Result> results) {
    for (auto& r : results) {
        if (r.decoded) {
            done_(r.tag, r.timestamp, std::move(r.entry));
        } else {
            failed_(r.tag, r.problem);
        }
    }
}

}  // namespace quorral
