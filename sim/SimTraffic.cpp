/*
 * Collects the traffic entries of a link under one mutex, so that one thread can add while another
 * reads. Readers get copies, or take the whole list and leave the record empty.
 */
#include "SimTraffic.h"

namespace quorral::sim {

void SimTraffic::add(SimTrafficEntry entry) {
    std::lock_guard guard(mutex_);
    entries_.push_back(std::move(entry));
}

void SimTraffic::clear() {
    std::lock_guard guard(mutex_);
    entries_.clear();
}

std::vector<SimTrafficEntry> SimTraffic::take() {
    std::lock_guard guard(mutex_);
    std::vector<SimTrafficEntry> out;
    // Swapping under the lock moves the whole list out without copying, and no entry can slip in
    // between reading and emptying.
    out.swap(entries_);
    return out;
}

void SimTraffic::takeInto(std::vector<SimTrafficEntry>& out) {
    // Clearing keeps the vector's capacity, which the swap then hands to the record.
    out.clear();
    std::lock_guard guard(mutex_);
    out.swap(entries_);
}

std::vector<SimTrafficEntry> SimTraffic::entries() const {
    std::lock_guard guard(mutex_);
    return entries_;
}

std::vector<std::string> SimTraffic::commands() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
        if (entry.kind == SimTrafficEntry::Kind::Command) out.push_back(entry.text);
    }
    return out;
}

std::vector<Bytes> SimTraffic::replies() const {
    std::lock_guard guard(mutex_);
    std::vector<Bytes> out;
    for (const auto& entry : entries_) {
        if (entry.kind == SimTrafficEntry::Kind::Reply) out.push_back(entry.text);
    }
    return out;
}

std::size_t SimTraffic::size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

}  // namespace quorral::sim
